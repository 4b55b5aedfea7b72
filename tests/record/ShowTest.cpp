// robot-record show: a recording as text, line by line, on a recording written by hand and on
// recorded robot-path sessions (clean, with noise, dropped), and its filters.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <sstream>

#include "E2e.h"
#include "Record.h"
#include "testsupport/BuildPaths.h"
#include "testsupport/Bytes.h"

using namespace e2e;
using rec::Recorder;
using testsupport::fromHex;
using testsupport::isEvent;
using testsupport::Json;
using testsupport::Sim;
using testsupport::TempDir;

namespace {

// std::getline drops the newlines and adds no empty line after the last one. Empty text gives an
// empty vector, so the size is the number of lines printed.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// "   0.302130  c2r  NAME ...": a time with six decimals, a direction (blank for an event), a
// name.
bool wellFormed(const std::string& line) {
  // strtod skips the blanks in front, and end is left just behind the number. In "    0.510000
  // c2r  SYNC0" that is position 12, with the dot at 5, the direction at 14 and the name at 19.
  char* end = nullptr;
  std::strtod(line.c_str(), &end);
  const std::size_t at = static_cast<std::size_t>(end - line.c_str());
  // The size checks come first in each pair of needs: at least 8 characters before the end of the
  // number keep at - 7 from going below zero, and at + 8 characters in all make sure the name's
  // first letter exists.
  if (at < 8 || line[at - 7] != '.' || line.size() < at + 8) return false;
  const std::string dir = line.substr(at + 2, 3);
  return line.compare(at, 2, "  ") == 0 && (dir == "c2r" || dir == "r2c" || dir == "   ") &&
         line.compare(at + 5, 2, "  ") == 0 &&
         std::isalpha(static_cast<unsigned char>(line[at + 7])) != 0;
}

testsupport::Result show(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {testsupport::kRobotRecordPath, "show"};
  argv.insert(argv.end(), args.begin(), args.end());
  const auto r = testsupport::run(argv);
  // ASSERT cannot be used in a function that returns a value. If the program could not be run, the
  // test is marked as failed here and the caller goes on with an empty result.
  EXPECT_TRUE(r);
  return r.value_or(testsupport::Result{});
}

std::string packet(double t, const char* dir, const proto::Bytes& bytes, const char* kind) {
  return Json{{"t", t}, {"dir", dir}, {"kind", kind}, {"hex", testsupport::toHex(bytes)}}.dump() +
         "\n";
}

// Every kind of line once: the handshake, commands with and without arguments, a status
// packet with sonar, stall and bumpers, noise, and the robot going.
TEST(Show, ALineForEachPacketChunkAndEventWithItsFieldsAndUnits) {
  proto::StatusPacket s;
  // Each value is chosen to show a conversion: 1024 becomes 90.0 degrees and 130 becomes 13.0 V.
  s.type = proto::kTypeStatusMoving;
  s.xPos = 1500;
  s.yPos = 0x7FFF;  // -1: the 15-bit odometry read as signed
  s.thPos = 1024;
  s.leftVel = 300;
  s.rightVel = 250;
  s.battery = 130;
  // Bit 0 is read as the left wheel's stall, and the bits from 9 up as the front bumpers, here
  // 0x03.
  s.stallAndBumpers = 0x0001 | (0x03 << 9);
  // The first flag is shown as "motors on", the second as "sonar on".
  s.flags = proto::kFlagMotorsEnabled | 0x0002;
  s.sonar = {{3, 2130}, {4, 480}};
  const auto c2r = [](double t, const proto::Bytes& frame) {
    return packet(t, "c2r", frame, "packet");
  };
  TempDir dir;
  // The bodies 0, 1 and 2 occur twice or more with different meanings, so show has to follow the
  // handshake. First they are SYNC0, SYNC1 and SYNC2; after that 1 is OPEN, 0 is PULSE and 2 is
  // CLOSE. SYNC1 has no answer in this recording, and the session still reads as opened.
  const std::string file = dir.write(
      "session.jsonl",
      std::string(R"({"format":"robot-record","version":1})") + "\n" +
          R"({"t":0.5,"event":"connect","peer":"127.0.0.1:4000"})" + "\n" +
          c2r(0.51, proto::frame(proto::Bytes{0})) +
          packet(0.511, "r2c", proto::frame(proto::Bytes{0}), "packet") +
          c2r(0.52, proto::frame(proto::Bytes{1})) + c2r(0.53, proto::frame(proto::Bytes{2})) +
          packet(0.531, "r2c", proto::encodeSync2Reply({"field-bot", "Wheeled", "p3dx"}),
                 "packet") +
          c2r(0.54, proto::frame(proto::Bytes{1})) +
          c2r(0.55, proto::encodeIntCommand(proto::cmd::ENABLE, 1)) +
          c2r(0.56, proto::encodeIntCommand(proto::cmd::VEL, -200)) +
          c2r(0.57, proto::encodeIntCommand(proto::cmd::HEAD, 90)) +
          c2r(0.58, proto::encodeStringCommand(proto::cmd::SAY, "ab")) +
          packet(0.6, "r2c", proto::frame(proto::encodeStatusBody(s)), "packet") +
          packet(0.61, "r2c", fromHex("13 FA 37"), "raw") +
          c2r(0.62, proto::frame(proto::Bytes{0})) + c2r(0.63, proto::frame(proto::Bytes{2})) +
          R"({"t":0.7,"event":"upstream-lost","reason":"robot closed"})" + "\n");
  const auto r = show({file});
  EXPECT_EQ(r.status, testsupport::ExitStatus::exitedWith(0)) << r.err;
  EXPECT_EQ(r.err, "");
  // One line for each entry, in the order of the file. The header gives none.
  EXPECT_EQ(lines(r.out),
            (std::vector<std::string>{
                "    0.500000       event connect",
                "    0.510000  c2r  SYNC0",
                "    0.511000  r2c  SYNC0 answer",
                "    0.520000  c2r  SYNC1",
                "    0.530000  c2r  SYNC2",
                std::string("    0.531000  r2c  SYNC2 answer: name \"field-bot\" class ") +
                    "\"Wheeled\" subclass \"p3dx\"",
                "    0.540000  c2r  OPEN",
                "    0.550000  c2r  ENABLE on",
                "    0.560000  c2r  VEL -200 mm/s",
                "    0.570000  c2r  HEAD 90 deg",
                "    0.580000  c2r  SAY \"ab\"",
                std::string("    0.600000  r2c  STATUS moving x 1500 mm y -1 mm th 90.0 deg ") +
                    "vel left 300 right 250 mm/s battery 13.0 V motors on sonar on stall left " +
                    "front bumpers 0x03 sonar 3:2130 4:480 mm",
                "    0.610000  r2c  RAW 3 bytes, not a packet: 13 FA 37",
                "    0.620000  c2r  PULSE",
                "    0.630000  c2r  CLOSE",
                "    0.700000       event upstream-lost (robot closed)",
            }));
  // Filters: a direction, kinds.
  EXPECT_EQ(lines(show({file, "--dir", "r2c", "--kind", "status", "--kind", "raw"}).out).size(),
            2u);
  for (const std::string& l : lines(show({file, "--dir", "c2r"}).out)) {
    EXPECT_EQ(l.find("r2c"), std::string::npos) << l;
  }
  // The two are connect and upstream-lost.
  EXPECT_EQ(lines(show({file, "--kind", "event"}).out).size(), 2u);
}

TEST(Show, BadFilesAndOptionsAreOneLineAndStatus2) {
  TempDir dir;
  const std::string notJson =
      dir.write("bad.jsonl", "{\"format\":\"robot-record\",\"version\":1}\nx\n");
  for (const auto& args : std::vector<std::vector<std::string>>{
           {},
           {dir.file("missing.jsonl")},
           {notJson},
           {notJson, "--kind", "bogus"},
           {notJson, "--dir", "both"},
       }) {
    const auto r = show(args);
    EXPECT_EQ(r.status, testsupport::ExitStatus::exitedWith(2)) << r.err;
    // Nothing may be printed before the error, even for the file whose first line is good.
    EXPECT_EQ(r.out, "");
    // rfind with position 0 matches at the start of the text alone, so the message has to begin
    // with the program's name.
    EXPECT_EQ(r.err.rfind("robot-record show: ", 0), 0u) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  }
}

struct Session {
  const char* name;
  std::vector<std::string> sim;
  std::vector<std::string> mustShow;  // each found in some line
  bool dropped = false;               // the robot goes in the middle of a long path
};

// The clean session must show the client closing. The dropped one ends with the robot's side
// going, so it asks for upstream-lost and not for a CLOSE.
const Session kSessions[] = {
    {"Clean",
     {},
     {"  c2r  SYNC0", "  r2c  SYNC2 answer: name \"robot-sim\"", "  c2r  OPEN", "  r2c  STATUS ",
      "  c2r  CLOSE", "event close (client closed)"}},
    {"Garbage", {"--garbage", "--seed", "7"}, {"  r2c  RAW ", "  r2c  STATUS "}},
    {"Dropped",
     {"--period", "10", "--drop-after", "5"},
     {"  r2c  STATUS ", "event upstream-lost (robot closed)"},
     true},
};

class ShowSession : public ::testing::TestWithParam<Session> {};

// robot-path recorded against robot-sim: a line for each line of the recording, in the same
// order, each with a time and a name.
TEST_P(ShowSession, EveryRecordedLineReadsAsOneLine) {
  TempDir dir;
  const std::string file = dir.file("run.jsonl");
  {
    // The order matters: the recorder needs the simulator's port, and the program runs against the
    // recorder. The block ends all three before the file is read.
    Sim sim(GetParam().sim);
    Recorder recorder({"--to", "127.0.0.1:" + std::to_string(sim.port())}, file, kPort);
    // The long path keeps the program busy, so that the link is lost while the robot is still on
    // its way.
    RobotPath program(GetParam().dropped ? longPath(20000) : kExamplePath);
    if (GetParam().dropped) {
      ASSERT_TRUE(recorder.recording().waitFor(isEvent("upstream-lost")));
    }
    program.wait();
    // Waits for the recording's end before stopping the recorder. Otherwise the file could still
    // lack its last lines when show reads it.
    ASSERT_TRUE(recorder.recording().waitFor(rec::isEnd)) << testsupport::readFile(file);
    recorder.stop();
  }
  const auto r = show({file});
  // The checks below make sense only if show succeeded, so the test stops here when it did not.
  ASSERT_EQ(r.status, testsupport::ExitStatus::exitedWith(0)) << r.err;
  const auto shown = lines(r.out);
  // This count catches a line that was dropped or split, which the check of each line's form would
  // miss.
  EXPECT_EQ(shown.size(), lines(testsupport::readFile(file)).size() - 1);  // all but the header
  for (const std::string& l : shown) EXPECT_TRUE(wellFormed(l)) << l;
  for (const std::string& want : GetParam().mustShow) {
    EXPECT_TRUE(
        std::any_of(shown.begin(), shown.end(),
                    [&](const std::string& l) { return l.find(want) != std::string::npos; }))
        << want << "\n"
        << r.out;
  }
  // The filter has to find something first, since the loop below would also pass on no output.
  const auto statuses = lines(show({file, "--kind", "status"}).out);
  EXPECT_FALSE(statuses.empty());
  for (const std::string& l : statuses) EXPECT_NE(l.find("  r2c  STATUS "), std::string::npos) << l;
}

INSTANTIATE_TEST_SUITE_P(Recorded, ShowSession, ::testing::ValuesIn(kSessions),
                         [](const auto& p) { return std::string(p.param.name); });

}  // namespace
