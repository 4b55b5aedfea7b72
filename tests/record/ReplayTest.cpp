// robot-sim --replay on recordings written by hand: what the client gets, the report of
// differences, and files that are refused.
#include <gtest/gtest.h>

#include "E2e.h"
#include "testsupport/Bytes.h"
#include "testsupport/TcpClient.h"

using testsupport::after;
using testsupport::fromHex;
using testsupport::isEvent;
using testsupport::Json;
using testsupport::Sim;
using testsupport::TcpClient;
using testsupport::TempDir;

namespace {

const std::string kHeader = R"({"format":"robot-record","version":1})"
                            "\n";
// The answer to SYNC2. The same bytes go into the recording and are expected back from the replay,
// so a change of identity changes both sides together.
const proto::Bytes kIdentity = proto::encodeSync2Reply({"field-bot", "Wheeled", "p3dx"});
// Only the body is written out. proto::frame wraps it, so the length and checksum need no working
// out by hand, and the result passes as a "packet" entry.
const proto::Bytes kStatus =
    proto::frame(fromHex("32 00 00 00 00 00 00 00 00 00 00 82 00 00 00 "
                         "00 00 00 00 00 00 00 00 00 00"));
// These bytes do not begin with FA FB, so they cannot be one frame. They have to be recorded as
// "raw", since a "packet" entry must hold exactly one valid frame.
const proto::Bytes kNoise = fromHex("13 FA 37 00");

// One entry of a recording. The newline is part of it: entries are joined by plain concatenation,
// and an entry without it would run into the next one.
std::string line(double t, const char* dir, const proto::Bytes& bytes, const char* kind) {
  return Json{{"t", t}, {"dir", dir}, {"kind", kind}, {"hex", testsupport::toHex(bytes)}}.dump() +
         "\n";
}

// An event has a time and a name but neither "dir" nor "hex", which is what sets it apart from an
// entry with bytes.
std::string event(double t, const char* name) {
  return Json{{"t", t}, {"event", name}}.dump() + "\n";
}

// A session with a handshake, ENABLE, two status packets with noise between, and then the
// robot closing the link or going silent.
std::string fieldFailure(bool robotCloses = true) {
  const auto c2r = [](double t, const char* hex) { return line(t, "c2r", fromHex(hex), "packet"); };
  return kHeader + event(0.5, "connect") + c2r(0.51, "FA FB 03 00 00 00") +
         line(0.511, "r2c", fromHex("FA FB 03 00 00 00"), "packet") +
         c2r(0.52, "FA FB 03 01 00 01") +
         line(0.521, "r2c", fromHex("FA FB 03 01 00 01"), "packet") +
         c2r(0.53, "FA FB 03 02 00 02") + line(0.531, "r2c", kIdentity, "packet") +
         c2r(0.54, "FA FB 03 01 00 01") + line(0.55, "r2c", kStatus, "packet") +
         c2r(0.56, "FA FB 06 04 3B 01 00 05 3B") + line(0.57, "r2c", kNoise, "raw") +
         line(0.65, "r2c", kStatus, "packet") + (robotCloses ? event(0.66, "upstream-lost") : "");
}

TEST(Replay, ServesTheRecordedRobotAndReportsTheDifferences) {
  TempDir dir;
  // dir is declared before the simulator, so it is destroyed after it and the recording outlives
  // the process that was given it.
  Sim replay({"--replay", dir.write("field.jsonl", fieldFailure())});
  auto client = TcpClient::connect(static_cast<std::uint16_t>(replay.port()));
  ASSERT_TRUE(client);
  // A failed ASSERT in here returns from the lambda, not from the test, so the test would go on to
  // its next read and fail there as well.
  const auto ask = [&](const char* hex) { ASSERT_TRUE(client->send(fromHex(hex))); };
  ask("FA FB 03 00 00 00");
  EXPECT_EQ(client->readExactly(6, after()), fromHex("FA FB 03 00 00 00"));
  ask("FA FB 03 01 00 01");
  EXPECT_EQ(client->readExactly(6, after()), fromHex("FA FB 03 01 00 01"));
  ask("FA FB 03 02 00 02");
  EXPECT_EQ(client->readExactly(kIdentity.size(), after()), kIdentity);
  // The same bytes as SYNC1 above, but after SYNC2 they mean OPEN. Nothing is read at once,
  // because the recording's next robot entry is the first status packet.
  ask("FA FB 03 01 00 01");
  // VEL 100 where the recorded client sent ENABLE 1.
  ask("FA FB 06 0B 3B 64 00 6F 3B");
  // Compared as raw bytes, so the noise must arrive unchanged and in its place between the two
  // packets. It comes even though the ENABLE recorded before it was never sent: a differing
  // command is reported, not waited for.
  const proto::Bytes rest = testsupport::concat({kStatus, kNoise, kStatus});
  EXPECT_EQ(client->readExactly(rest.size(), after()), rest);
  // The recorded robot closed the link: so does the replay.
  EXPECT_TRUE(client->readPacketsUntilEnd(after()));

  // The report is awaited once the connection has ended, since it is made for the whole session.
  const auto report = replay.log().waitFor(isEvent("replay"));
  ASSERT_TRUE(report);
  // The four matches are SYNC0, SYNC1, SYNC2 and OPEN. At the fifth place the client sent another
  // command, which counts twice: the recorded ENABLE is missing and the VEL is extra.
  EXPECT_EQ((*report)["matched"], 4) << *report;
  EXPECT_EQ((*report)["missing"], 1) << *report;
  EXPECT_EQ((*report)["extra"], 1) << *report;
  EXPECT_EQ((*report)["differences"], (Json{"missing #5 ENABLE 1", "extra #5 VEL 100"})) << *report;
  EXPECT_TRUE(replay.process().waitForError("1 missing, 1 extra"));
  // The client's packets are logged as robot-sim logs them.
  EXPECT_EQ(testsupport::commandsAfterOpen(replay.log().lines()),
            std::vector<std::string>{"VEL 100"});
}

TEST(Replay, ARecordingWithoutTheRobotsCloseStaysOpenAfterItsLastPacket) {
  TempDir dir;
  // Without "upstream-lost" the file just stops after the last status packet. The end of the file
  // must not be taken for the robot closing the link.
  Sim replay({"--replay", dir.write("stall.jsonl", fieldFailure(false))});
  auto client = TcpClient::connect(static_cast<std::uint16_t>(replay.port()));
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->handshake());
  ASSERT_TRUE(client->readStatus(after()));  // the second one, after the noise
  // Still open: the client ends it, and only then comes the report.
  EXPECT_EQ(replay.log().count(isEvent("replay")), 0u);
  // Ends the client's sending side, which robot-sim sees as the client closing.
  client->shutdownWrite();
  const auto drop = replay.log().waitFor(isEvent("drop"));
  ASSERT_TRUE(drop);
  EXPECT_EQ((*drop)["reason"], "client closed");
}

// A recording that must be refused, with the place and the words its error message has to contain.
struct Corrupt {
  const char* name;
  std::string text;
  int line;
  // A part of the message, not the whole of it, so the wording around it may change.
  const char* says;
};

// A valid entry, put before a bad one to show that the line number follows the file. At 0.5 and
// then 0.2 it also makes two entries that are valid alone but not in that order.
std::string good(double t) { return line(t, "r2c", fromHex("FA FB 03 00 00 00"), "packet"); }

const Corrupt kCorrupt[] = {
    {"Empty", "", 1, "no header line"},
    {"NotARecording",
     R"({"format":"pcap","version":1})"
     "\n",
     1, "not a robot-record recording"},
    {"FormatNotAString",
     R"({"format":5,"version":1})"
     "\n",
     1, "not a robot-record recording"},
    {"UnknownVersion",
     R"({"format":"robot-record","version":7})"
     "\n",
     1, "version 7"},
    {"NotJson", kHeader + good(0.1) + "{\"t\":0.2,\n", 3, "not JSON"},
    {"NotAnObject", kHeader + "[1,2]\n", 2, "not a JSON object"},
    {"NoTime",
     kHeader + R"({"dir":"r2c","hex":"00"})"
               "\n",
     2, "no time"},
    {"NegativeTime",
     kHeader + R"({"t":-1,"event":"connect"})"
               "\n",
     2, "not a time"},
    {"TimeBeyondAnySchedule",
     kHeader + R"({"t":1e300,"event":"connect"})"
               "\n",
     2, "not a time"},
    {"TimeGoesBackwards", kHeader + good(0.5) + good(0.2), 3, "time goes backwards"},
    {"BadHexDigit",
     kHeader + R"({"t":0,"dir":"r2c","hex":"FA FG"})"
               "\n",
     2, "bad \"hex\""},
    {"HalfAByte",
     kHeader + R"({"t":0,"dir":"r2c","hex":"FA F"})"
               "\n",
     2, "bad \"hex\""},
    {"NoBytes",
     kHeader + R"({"t":0,"dir":"r2c","hex":""})"
               "\n",
     2, "bad \"hex\""},
    {"BadDirection",
     kHeader + R"({"t":0,"dir":"up","hex":"00"})"
               "\n",
     2, "\"dir\""},
    {"BadKind",
     kHeader + R"({"t":0,"dir":"r2c","kind":"pkt","hex":"00"})"
               "\n",
     2, "\"kind\""},
    {"KindNotAString",
     kHeader + R"({"t":0,"dir":"r2c","kind":1,"hex":"00"})"
               "\n",
     2, "\"kind\""},
    {"PacketWithABadChecksum",
     kHeader + R"({"t":0,"dir":"r2c","kind":"packet","hex":"FA FB 03 00 00 01"})"
               "\n",
     2, "not one frame"},
    {"PacketWithBytesAfterIt",
     kHeader + R"({"t":0,"dir":"r2c","kind":"packet","hex":"FA FB 03 00 00 00 00"})"
               "\n",
     2, "not one frame"},
    {"HugeLine", kHeader + good(0) + "{\"t\":1,\"event\":\"" + std::string(1 << 20, 'x') + "\"}\n",
     3, "line longer than"},
};

class CorruptRecording : public ::testing::TestWithParam<Corrupt> {};

TEST_P(CorruptRecording, IsRefusedWithFileAndLineAndStatus2) {
  TempDir dir;
  const std::string file = dir.write("bad.jsonl", GetParam().text);
  const auto r = testsupport::run({testsupport::kRobotSimPath, "--port", "0", "--replay", file});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, testsupport::ExitStatus::exitedWith(2)) << r->err;
  // One newline means one line of error: the first bad line ends the reading, with no further
  // messages after it.
  EXPECT_EQ(std::count(r->err.begin(), r->err.end(), '\n'), 1) << r->err;
  EXPECT_NE(r->err.find(file + ":" + std::to_string(GetParam().line) + ": "), std::string::npos)
      << r->err;
  EXPECT_NE(r->err.find(GetParam().says), std::string::npos) << r->err;
  // Nothing may reach standard output, so a refused recording never looks like a simulator that
  // has started.
  EXPECT_EQ(r->out, "");
}

// The row's name becomes part of the test's name, so it has to be unique and made of letters and
// digits.
INSTANTIATE_TEST_SUITE_P(Files, CorruptRecording, ::testing::ValuesIn(kCorrupt),
                         [](const auto& p) { return std::string(p.param.name); });

// A recording whose last line was cut off (a killed recorder, a full disk before robot-record
// cut it back) replays what comes before it, with one warning.
TEST(Replay, ARecordingCutOffMidLineReplaysWithOneWarning) {
  TempDir dir;
  std::string text = fieldFailure();
  // The cut takes the newline as well as the closing brace. That sets it apart from the NotJson
  // row, whose broken last line still ends in a newline and is refused.
  text.resize(text.size() - 12);  // into the last line, "upstream-lost"
  const std::string file = dir.write("cut.jsonl", text);
  Sim replay({"--replay", file});
  const std::string err = replay.process().err();
  EXPECT_NE(err.find("robot-sim: --replay " + file +
                     ":14: the last line is cut off (not JSON), "
                     "replaying the lines before it\n"),
            std::string::npos)
      << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 3) << err;  // and "replaying", "listening"
  // The recorded run up to the cut: the handshake, ENABLE, the two status packets.
  auto client = TcpClient::connect(static_cast<std::uint16_t>(replay.port()));
  ASSERT_TRUE(client);
  // SYNC0 and SYNC1 are answered with their own bytes, so one string serves as both question and
  // expected answer.
  for (const char* hex : {"FA FB 03 00 00 00", "FA FB 03 01 00 01"}) {
    ASSERT_TRUE(client->send(fromHex(hex)));
    EXPECT_EQ(client->readExactly(6, after()), fromHex(hex));
  }
  ASSERT_TRUE(client->send(fromHex("FA FB 03 02 00 02")));
  EXPECT_EQ(client->readExactly(kIdentity.size(), after()), kIdentity);
  ASSERT_TRUE(client->send(fromHex("FA FB 03 01 00 01")));
  ASSERT_TRUE(client->send(fromHex("FA FB 06 04 3B 01 00 05 3B")));
  // The client sends what was recorded this time, and gets the same bytes as from the whole file:
  // the cut has cost nothing but the final event.
  const proto::Bytes rest = testsupport::concat({kStatus, kNoise, kStatus});
  EXPECT_EQ(client->readExactly(rest.size(), after()), rest);
  // A cut line that is not the last one is refused as before: one line, status 2.
  const std::string middle =
      dir.write("middle.jsonl", kHeader + "{\"t\":0.1,\"ev\n" + event(1, "x"));
  const auto r = testsupport::run({testsupport::kRobotSimPath, "--port", "0", "--replay", middle});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, testsupport::ExitStatus::exitedWith(2)) << r->err;
}

TEST(Replay, MissingFileAndOtherOptionsAreRefusedWithStatus2) {
  TempDir dir;
  const std::string file = dir.write("ok.jsonl", kHeader);
  // After the missing file, the rows join a readable recording with an option that shapes a
  // simulated robot. The recording already settles what the robot sends, so the two are refused
  // together.
  const std::vector<std::vector<std::string>> cases = {
      {"--replay", dir.file("none.jsonl")},
      {"--replay", file, "--garbage"},
      {"--replay", file, "--robots", "2"},
      {"--replay", file, "--name", "x"},
  };
  for (const auto& args : cases) {
    std::vector<std::string> argv = {testsupport::kRobotSimPath, "--port", "0"};
    argv.insert(argv.end(), args.begin(), args.end());
    const auto r = testsupport::run(argv);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, testsupport::ExitStatus::exitedWith(2)) << args.back() << r->err;
    EXPECT_EQ(std::count(r->err.begin(), r->err.end(), '\n'), 1) << args.back() << r->err;
  }
}

}  // namespace
