// The replay's report without I/O: the client's commands against the recorded ones, with
// their arguments and the time between them, and where the client first differs.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "arproto/Packet.h"
#include "robotsim/Replay.h"

namespace {

using robotsim::ClientCommand;
namespace cmd = proto::cmd;

// Drops FA FB and the length in front and the two checksum bytes behind: FA FB 06 04 3B 01 00 05
// 3B becomes 04 3B 01 00. The frame must have at least those five bytes.
proto::Bytes bodyOf(const proto::Bytes& frame) { return {frame.begin() + 3, frame.end() - 2}; }

// Works for the five commands named here. Another number would leave a null name, from which no
// std::string may be built, so add the name before using a new command.
ClientCommand at(double seconds, std::uint8_t number, int argument) {
  const char* names[256] = {};
  names[cmd::ENABLE] = "ENABLE";
  names[cmd::MOVE] = "MOVE";
  names[cmd::DHEAD] = "DHEAD";
  names[cmd::VEL] = "VEL";
  names[cmd::RVEL] = "RVEL";
  const auto t = std::chrono::microseconds(static_cast<long long>(seconds * 1e6));
  return {bodyOf(proto::encodeIntCommand(number, static_cast<std::int16_t>(argument))),
          std::string(names[number]) + " " + std::to_string(argument), t};
}

// A square: a metre, a quarter turn, four times, a command each 1.5 s.
std::vector<ClientCommand> square(double late = 0, int firstMove = 1000) {
  // ENABLE is #1, and side n adds a MOVE and a DHEAD as #2n+2 and #2n+3, counting sides from 0.
  // That makes nine commands.
  std::vector<ClientCommand> c = {at(0.1, cmd::ENABLE, 1)};
  for (int side = 0; side < 4; ++side) {
    // The sides start at 0.2, 3.2, 6.2 and 9.2 s. Being late moves the last two sides together, so
    // a single gap grows, the one between #5 and #6.
    const double t = 0.2 + 3.0 * side + (side >= 2 ? late : 0);
    c.push_back(at(t, cmd::MOVE, side == 0 ? firstMove : 1000));
    c.push_back(at(t + 1.5, cmd::DHEAD, 90));
  }
  return c;
}

// n must not exceed the size, or resize would append empty commands.
std::vector<ClientCommand> firstOf(std::vector<ClientCommand> c, std::size_t n) {
  c.resize(n);
  return c;
}

// VEL and RVEL share one time. Only ENABLE also occurs in the square, hence 1 matched, 8 of 9
// missing and 3 of 4 extra.
std::vector<ClientCommand> arc() {
  return {at(0.1, cmd::ENABLE, 1), at(0.2, cmd::VEL, 300), at(0.2, cmd::RVEL, 30),
          at(12.2, cmd::VEL, 0)};
}

struct ReportRow {
  const char* name;
  std::vector<ClientCommand> recorded, replayed;
  std::size_t matched, missing, extra, timing;
  std::string firstDifference;
};

// A changed argument counts as one missing and one extra, while a changed time leaves the command
// matched and is counted under timing. Times are compared as gaps: with 1.0 s of delay #6 comes at
// 7.2 s, 2.5 s after #5 at 4.7 s. A delay of 0.15 s is let through.
const ReportRow kRows[] = {
    {"SameProgram", square(), square(), 9, 0, 0, 0, ""},
    {"ArcInsteadOfSquare", square(), arc(), 1, 8, 3, 0,
     "at 0.200 s, command #2: command: VEL 300, recorded MOVE 1000"},
    {"ChangedArgument", square(), square(0, 900), 8, 1, 1, 0,
     "at 0.200 s, command #2: argument: MOVE 900, recorded MOVE 1000"},
    // The third side a second late: one gap longer, the rest as recorded.
    {"ChangedTiming", square(), square(1.0), 9, 0, 0, 1,
     "at 7.200 s, command #6: timing: MOVE 1000 2.500 s after #5 DHEAD 90, recorded 1.500 s"},
    {"LateWithinTheSlack", square(), square(0.15), 9, 0, 0, 0, ""},
    {"ClientEndedEarly", square(), firstOf(square(), 7), 7, 2, 0, 0,
     "at 7.700 s, command #8: none (the client ended), recorded MOVE 1000"},
    {"NothingRecorded",
     {},
     {at(0.1, cmd::ENABLE, 1)},
     0,
     0,
     1,
     0,
     "at 0.100 s, command #1: command: ENABLE 1, recorded none (the recording ends)"},
};

class Report : public ::testing::TestWithParam<ReportRow> {};

TEST_P(Report, ComparesCommandsArgumentsAndTimes) {
  const ReportRow& row = GetParam();
  const robotsim::ReplayReport r = robotsim::compareCommands(row.recorded, row.replayed);
  EXPECT_EQ(r.matched, row.matched);
  EXPECT_EQ(r.missing, row.missing);
  EXPECT_EQ(r.extra, row.extra);
  EXPECT_EQ(r.timing, row.timing);
  EXPECT_EQ(r.firstDifference, row.firstDifference);
  // The summary has to mention a first difference exactly when there is one.
  EXPECT_EQ(r.summary().find("first differs") != std::string::npos, !row.firstDifference.empty())
      << r.summary();
}

INSTANTIATE_TEST_SUITE_P(Rows, Report, ::testing::ValuesIn(kRows),
                         [](const auto& p) { return std::string(p.param.name); });

}  // namespace
