// robot-record between a client and a robot: every byte passed on and recorded, the link
// closed on both sides when one side goes, and robot-path's run recorded and replayed.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "E2e.h"
#include "Record.h"
#include "testsupport/BuildPaths.h"
#include "testsupport/Bytes.h"
#include "testsupport/PtyLine.h"

using namespace e2e;
using rec::Peer;
using rec::Recorder;
using testsupport::after;
using testsupport::fromHex;
using testsupport::isEvent;
using testsupport::Json;
using testsupport::LogFile;
using testsupport::Sim;
using testsupport::TcpClient;
using testsupport::TempDir;

namespace {

proto::Bytes allByteValues() {
  proto::Bytes b;
  for (int v = 0; v < 256; ++v) b.push_back(static_cast<std::uint8_t>(v));
  return b;
}

proto::Bytes largestFrame() {
  proto::Bytes body;
  for (int v = 0; v < 253; ++v) body.push_back(static_cast<std::uint8_t>(255 - v));
  return proto::frame(body);
}

const proto::Bytes kStatus = fromHex(
    "FA FB 21 32 00 00 00 00 00 00 00 00 00 00 90 FE FE 00 00 00 00 00 02 04 00 7D 07 00 7D 05 "
    "00 59 30 F0 11 B4");
const proto::Bytes kEnable = fromHex("FA FB 06 04 3B 01 00 05 3B");
const proto::Bytes kHeaderInside = proto::encodeStringCommand(42, "\xFA\xFB\x03\xFA\xFB");

struct Payload {
  const char* name;
  proto::Bytes toRobot, toClient;
  std::size_t robotPackets, clientPackets;  // whole frames in each
};

const Payload kPayloads[] = {
    {"AllByteValues", allByteValues(), allByteValues(), 0, 0},
    {"HeaderBytesInsidePayloads", kHeaderInside, proto::frame(fromHex("32 FA FB FA FB 03 FA")), 1,
     1},
    {"LargestFrame", largestFrame(), largestFrame(), 1, 1},
    {"GarbageBetweenFrames",
     testsupport::concat({fromHex("00 FA 01"), kEnable, fromHex("FA FB 03 00 00 07 42"), kEnable}),
     testsupport::concat({kStatus, fromHex("FA FA FB 02"), kStatus, fromHex("13 37")}), 2, 2},
    {"FrameCutOffAtTheEnd", testsupport::concat({kEnable, fromHex("FA FB 06 04 3B")}),
     testsupport::concat({kStatus, fromHex("FA FB 21 32 00")}), 1, 1},
};

class PassesBytes : public ::testing::TestWithParam<Payload> {};

TEST_P(PassesBytes, UnchangedBothWaysAndRecordedWhole) {
  const Payload& p = GetParam();
  TempDir dir;
  Peer robot;
  Recorder recorder({"--to", "127.0.0.1:" + std::to_string(robot.port())}, dir.file("r.jsonl"));
  auto client = TcpClient::connect(static_cast<std::uint16_t>(recorder.port()));
  ASSERT_TRUE(client);
  auto upstream = robot.accept(after());
  ASSERT_TRUE(upstream);
  ASSERT_TRUE(client->send(p.toRobot));
  EXPECT_EQ(upstream->readExactly(p.toRobot.size(), after()), p.toRobot);
  ASSERT_TRUE(upstream->send(p.toClient));
  EXPECT_EQ(client->readExactly(p.toClient.size(), after()), p.toClient);
  client.reset();
  ASSERT_TRUE(recorder.recording().waitFor(rec::isEnd));
  EXPECT_EQ(recorder.stop(), testsupport::ExitStatus::exitedWith(0)) << recorder.process().err();

  const std::vector<Json> lines = recorder.recording().lines();
  EXPECT_EQ(rec::recordedBytes(lines, "c2r"), p.toRobot);
  EXPECT_EQ(rec::recordedBytes(lines, "r2c"), p.toClient);
  EXPECT_EQ(rec::recordedPackets(lines, "c2r"), p.robotPackets);
  EXPECT_EQ(rec::recordedPackets(lines, "r2c"), p.clientPackets);
}

INSTANTIATE_TEST_SUITE_P(Payloads, PassesBytes, ::testing::ValuesIn(kPayloads),
                         [](const auto& p) { return std::string(p.param.name); });

// One side goes; the other is closed at once and the recording says which and why.
struct Loss {
  const char* name;
  bool robotGoes;
  const char* event;
  const char* reason;
};

class WhenOneSideGoes : public ::testing::TestWithParam<Loss> {};

TEST_P(WhenOneSideGoes, TheOtherIsClosedAtOnce) {
  const Loss& loss = GetParam();
  TempDir dir;
  Peer robot;
  Recorder recorder({"--to", "127.0.0.1:" + std::to_string(robot.port())}, dir.file("r.jsonl"));
  auto client = TcpClient::connect(static_cast<std::uint16_t>(recorder.port()));
  ASSERT_TRUE(client);
  auto upstream = robot.accept(after());
  ASSERT_TRUE(upstream);
  // Each side reads what it was sent (unread bytes would turn a close into a reset).
  ASSERT_TRUE(upstream->send(kStatus));
  ASSERT_EQ(client->readExactly(kStatus.size(), after()), kStatus);
  ASSERT_TRUE(client->send(kEnable));
  ASSERT_EQ(upstream->readExactly(kEnable.size(), after()), kEnable);
  // What the leaving side sent last still arrives, then the end of the stream.
  TcpClient& leaving = loss.robotGoes ? *upstream : *client;
  TcpClient& staying = loss.robotGoes ? *client : *upstream;
  ASSERT_TRUE(leaving.send(loss.robotGoes ? kStatus : kEnable));
  leaving.shutdownWrite();
  const auto got = staying.readPacketsUntilEnd(after());
  ASSERT_TRUE(got) << "the other side stayed open";
  EXPECT_EQ(got->size(), 1u);
  const auto end = recorder.recording().waitFor(rec::isEnd);
  ASSERT_TRUE(end);
  EXPECT_EQ(end->value("event", ""), loss.event);
  EXPECT_EQ(end->value("reason", ""), loss.reason);
}

INSTANTIATE_TEST_SUITE_P(Sides, WhenOneSideGoes,
                         ::testing::Values(Loss{"Robot", true, "upstream-lost", "robot closed"},
                                           Loss{"Client", false, "close", "client closed"}),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(Recorder, ARobotThatCannotBeReachedClosesTheClient) {
  TempDir dir;
  int port = 0;
  {
    Peer gone;  // a port that nothing listens on any more
    port = gone.port();
  }
  Recorder recorder({"--to", "127.0.0.1:" + std::to_string(port)}, dir.file("r.jsonl"));
  auto client = TcpClient::connect(static_cast<std::uint16_t>(recorder.port()));
  ASSERT_TRUE(client);
  EXPECT_TRUE(client->readPacketsUntilEnd(after()));
  const auto end = recorder.recording().waitFor(isEvent("upstream-failed"));
  ASSERT_TRUE(end);
  EXPECT_NE(end->value("reason", "").find("refused"), std::string::npos) << *end;
}

TEST(Recorder, ASecondClientIsRefusedAndTheFirstCarriesOn) {
  TempDir dir;
  Peer robot;
  Recorder recorder({"--to", "127.0.0.1:" + std::to_string(robot.port())}, dir.file("r.jsonl"));
  auto first = TcpClient::connect(static_cast<std::uint16_t>(recorder.port()));
  ASSERT_TRUE(first);
  auto upstream = robot.accept(after());
  ASSERT_TRUE(upstream);
  auto second = TcpClient::connect(static_cast<std::uint16_t>(recorder.port()));
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->readPacketsUntilEnd(after())) << "the second client was kept waiting";
  EXPECT_TRUE(recorder.recording().waitFor(isEvent("refused")));
  ASSERT_TRUE(first->send(kEnable));
  EXPECT_EQ(upstream->readExactly(kEnable.size(), after()), kEnable);
}

// robot-sim behind a pseudo-terminal stands in for a robot's serial port.
TEST(Recorder, RecordsARobotOnASerialLine) {
  Sim sim;
  TempDir dir;
  testsupport::Process line({testsupport::kSocatPath, "-d", "-d",
                             "pty,raw,echo=0,link=" + dir.file("ttyRobot"),
                             "tcp:127.0.0.1:" + std::to_string(sim.port())});
  ASSERT_TRUE(line.waitForError("starting data transfer loop")) << line.err();
  Recorder recorder({"--device", dir.file("ttyRobot"), "--baud", "115200"}, dir.file("r.jsonl"),
                    kPort);
  RobotPath program(kExamplePath);
  EXPECT_EQ(program.wait(), testsupport::ExitStatus::exitedWith(0)) << program.err();
  EXPECT_EQ(program.out(),
            testsupport::readFile(std::string(testsupport::kGoldenDir) + "/normal.txt"));
  ASSERT_TRUE(recorder.recording().waitFor(rec::isEnd));
  EXPECT_EQ(recorder.stop(), testsupport::ExitStatus::exitedWith(0)) << recorder.process().err();
  const auto lines = recorder.recording().lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0]["upstream"], "device " + dir.file("ttyRobot") + " 115200");
  // The whole session went through: the handshake, the commands, CLOSE, and the robot's
  // status packets.
  EXPECT_EQ(lines.back()["event"], "stop");
  EXPECT_GE(rec::recordedPackets(lines, "c2r"), 8u);
  EXPECT_GE(rec::recordedPackets(lines, "r2c"), 4u);
}

TEST(Recorder, BadOptionsExitWithStatus2AndOneLine) {
  TempDir scratch;
  const std::string out = scratch.file("r.jsonl");
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"--listen", "0", "--out", out},
      {"--listen", "0", "--to", "127.0.0.1:1"},
      {"--listen", "0", "--to", "nohost", "--out", out},
      {"--listen", "0", "--to", "127.0.0.1:70000", "--out", out},
      {"--listen", "0", "--to", "127.0.0.1:1", "--device", "/dev/null", "--out", out},
      {"--listen", "0", "--to", "127.0.0.1:1", "--baud", "9600", "--out", out},
      {"--listen", "0", "--device", "/dev/null", "--baud", "1234", "--out", out},
      {"--listen", "-1", "--to", "127.0.0.1:1", "--out", out},
      {"--listen", "0", "--host", "no.such.host.invalid", "--to", "127.0.0.1:1", "--out", out},
      // Resolved at the start: a name that never resolves would fail every client.
      {"--listen", "0", "--to", "nohost.invalid:8102", "--out", out},
      {"--listen", "0", "--to", "127.0.0.1:1", "--out", out, "--max-bytes", "100"},
  };
  for (const auto& args : cases) {
    std::vector<std::string> argv = {testsupport::kRobotRecordPath};
    argv.insert(argv.end(), args.begin(), args.end());
    const auto r = testsupport::run(argv);
    ASSERT_TRUE(r);
    std::string shown;
    for (const auto& a : args) shown += a + " ";
    EXPECT_EQ(r->status, testsupport::ExitStatus::exitedWith(2)) << shown << r->err;
    EXPECT_EQ(std::count(r->err.begin(), r->err.end(), '\n'), 1) << shown << r->err;
    EXPECT_EQ(r->err.rfind("robot-record: ", 0), 0u) << shown << r->err;
  }
}

// robot-path recorded against robot-sim with a fault, then run again against the replay.
struct Fault {
  const char* name;
  std::vector<std::string> sim;
  // The fault strikes while robot-path prints: where its output stops varies from run to
  // run, as it does against robot-sim itself.
  bool midRun;
  // The client's packets are those of the recorded run. Not where the robot closes at a
  // moment of its own: whether the client's first SYNC0 got in before varies.
  bool sameCommands;
};

const Fault kFaults[] = {
    {"Clean", {}, false, true},
    {"Garbage", {"--garbage", "--seed", "7"}, false, true},
    {"Trickle", {"--trickle"}, false, true},
    {"DropAtConnect", {"--drop-after", "0"}, false, false},
    {"StallAfterOpen", {"--stall-after", "0"}, false, true},
    {"NoIdentity", {"--no-answer", "sync2"}, false, true},
    {"DropMidRun", {"--period", "10", "--drop-after", "5"}, true, false},
};

struct Outcome {
  testsupport::ExitStatus status;
  std::string out;
};

std::string withoutLastLine(const std::string& out) {
  const auto nl = out.rfind('\n', out.size() >= 2 ? out.size() - 2 : 0);
  return nl == std::string::npos ? std::string() : out.substr(0, nl + 1);
}

class RecordReplay : public ::testing::TestWithParam<Fault> {};

TEST_P(RecordReplay, TheReplayedRunPrintsAndEndsAsTheRecordedOne) {
  const Fault& fault = GetParam();
  const std::string path = fault.midRun ? longPath(20000) : kExamplePath;
  TempDir dir;
  const std::string file = dir.file("run.jsonl");
  Outcome recorded, replayed;
  {
    Sim sim(fault.sim);
    Recorder recorder({"--to", "127.0.0.1:" + std::to_string(sim.port())}, file, kPort);
    RobotPath program(path);
    // robot-path is held on its full output pipe until the link is gone, so the loss lands
    // in the middle of its output.
    if (fault.midRun) {
      ASSERT_TRUE(recorder.recording().waitFor(isEvent("upstream-lost")));
    }
    recorded = {program.wait(), program.out()};
    ASSERT_TRUE(recorder.recording().waitFor(rec::isEnd)) << testsupport::readFile(file);
    EXPECT_EQ(recorder.stop(), testsupport::ExitStatus::exitedWith(0));
  }
  Json report;
  {
    Sim replay({"--replay", file}, kPort);
    RobotPath program(path);
    if (fault.midRun) {
      const auto drop = replay.log().waitFor(isEvent("drop"));
      ASSERT_TRUE(drop);
      EXPECT_EQ((*drop)["reason"], "replay: the recorded robot closed the link");
    }
    replayed = {program.wait(), program.out()};
    const auto r = replay.log().waitFor(isEvent("replay"));
    ASSERT_TRUE(r) << replay.process().err();
    report = *r;
  }
  if (!fault.midRun) {
    EXPECT_EQ(replayed.status, recorded.status);
    EXPECT_EQ(replayed.out, recorded.out);
  } else {
    // robot-path itself may finish its output before its lost-link callback gets standard
    // output (a race of its own, also against robot-sim): either way both runs print the
    // same path, cut at about the same place.
    const std::string lost = "Lost connection\n";
    for (const Outcome* o : {&recorded, &replayed}) {
      const bool cut = o->out.ends_with(lost);
      EXPECT_EQ(o->status, testsupport::ExitStatus::exitedWith(cut ? 1 : 0))
          << (o == &recorded ? "recorded" : "replayed");
    }
    const auto body = [&lost](const std::string& out) {
      return out.ends_with(lost) ? withoutLastLine(out) : out;
    };
    const std::string a = body(recorded.out), b = body(replayed.out);
    EXPECT_TRUE(a.starts_with(b) || b.starts_with(a));
  }
  if (fault.sameCommands) {
    EXPECT_GT(report["matched"].get<int>(), 0) << report;
    EXPECT_EQ(report["missing"], 0) << report;
    EXPECT_EQ(report["extra"], 0) << report;
  }
}

INSTANTIATE_TEST_SUITE_P(Faults, RecordReplay, ::testing::ValuesIn(kFaults),
                         [](const auto& p) { return std::string(p.param.name); });

}  // namespace

namespace {

// Every regular file in `dir` (links not followed) with its bytes.
std::map<std::string, std::string> contents(const TempDir& dir) {
  std::map<std::string, std::string> files;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir.path())) {
    if (e.is_regular_file() && !e.is_symlink()) {
      files[e.path().lexically_relative(dir.path()).string()] = testsupport::readFile(e.path());
    }
  }
  return files;
}

// An --out that is a link, a directory or the robot's line: one line, status 2, nothing
// touched (the line gets no header written into it).
struct BadOut {
  const char* name;
  // Given the scratch directory with other.txt and the line: the options.
  std::function<std::vector<std::string>(const TempDir&, const testsupport::PtyLine&)> args;
  std::string says;  // after "robot-record: --out PATH: "
};

const BadOut kBadOuts[] = {
    {"SymlinkToAnotherFile",
     [](const auto& d, const auto&) {
       std::filesystem::create_symlink(d.file("other.txt"), d.file("link"));
       return std::vector<std::string>{"--to", "127.0.0.1:1", "--out", d.file("link")};
     },
     "is a symbolic link"},
    {"DanglingSymlink",  // would create its target
     [](const auto& d, const auto&) {
       std::filesystem::create_symlink(d.file("created"), d.file("link"));
       return std::vector<std::string>{"--to", "127.0.0.1:1", "--out", d.file("link")};
     },
     "is a symbolic link"},
    {"HardLinkToAnotherFile",
     [](const auto& d, const auto&) {
       std::filesystem::create_hard_link(d.file("other.txt"), d.file("hard"));
       return std::vector<std::string>{"--to", "127.0.0.1:1", "--out", d.file("hard")};
     },
     "has 1 other hard link(s)"},
    {"Directory",
     [](const auto& d, const auto&) {
       std::filesystem::create_directory(d.file("dir"));
       return std::vector<std::string>{"--to", "127.0.0.1:1", "--out", d.file("dir")};
     },
     "is a directory"},
    {"TheDevice",
     [](const auto&, const auto& line) {
       return std::vector<std::string>{"--device", line.robotEnd(), "--out", line.robotEnd()};
     },
     "is the --device file"},
    {"SymlinkToTheDevice",
     [](const auto& d, const auto& line) {
       std::filesystem::create_symlink(line.robotEnd(), d.file("tty"));
       return std::vector<std::string>{"--device", line.robotEnd(), "--out", d.file("tty")};
     },
     "is a symbolic link"},
};

class BadOutFile : public ::testing::TestWithParam<BadOut> {};

TEST_P(BadOutFile, IsRefusedWithStatus2AndEveryFileKeepsItsBytes) {
  TempDir dir;
  testsupport::PtyLine line;
  dir.write("other.txt", "not a recording\n");
  std::vector<std::string> argv{testsupport::kRobotRecordPath, "--listen", "0"};
  const auto args = GetParam().args(dir, line);
  argv.insert(argv.end(), args.begin(), args.end());
  const auto before = contents(dir);
  const auto r = testsupport::run(argv);
  ASSERT_TRUE(r) << "robot-record ran on";
  EXPECT_EQ(r->status, testsupport::ExitStatus::exitedWith(2)) << r->err;
  EXPECT_EQ(r->err.rfind("robot-record: --out " + args.back() + ": " + GetParam().says, 0), 0u)
      << r->err;
  EXPECT_EQ(std::count(r->err.begin(), r->err.end(), '\n'), 1) << r->err;
  EXPECT_EQ(contents(dir), before);
  EXPECT_EQ(line.relayed(), 0u);  // nothing was written into the line
}

INSTANTIATE_TEST_SUITE_P(Rows, BadOutFile, ::testing::ValuesIn(kBadOuts),
                         [](const auto& p) { return std::string(p.param.name); });

// Raw bytes from the client until robot-record stops taking them (it ended).
void flood(TcpClient& client) {
  const proto::Bytes chunk(4096, 0x42);
  for (int i = 0; i < 1024 && client.send(chunk); ++i) {
  }
}

// Every line of `text` is whole JSON; the last ends with its newline.
void expectWholeLines(const std::string& text) {
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  std::size_t from = 0;
  for (std::size_t end; (end = text.find('\n', from)) != std::string::npos; from = end + 1) {
    EXPECT_FALSE(Json::parse(text.substr(from, end - from), nullptr, false).is_discarded())
        << text.substr(from, end - from);
  }
}

// The disk fills up (a file size limit stands in for it) mid-line: the recording is cut back
// to its last whole line, robot-record says so and exits 1, and the file still replays.
TEST(Recorder, AFullDiskLeavesTheRecordingEndingInAWholeLine) {
  TempDir dir;
  Peer robot;
  const std::string file = dir.file("r.jsonl");
  testsupport::Process recorder({"/usr/bin/prlimit", "--fsize=20000", testsupport::kRobotRecordPath,
                                 "--listen", "0", "--to",
                                 "127.0.0.1:" + std::to_string(robot.port()), "--out", file});
  const auto port = recorder.readLine(after());
  ASSERT_TRUE(port) << recorder.err();
  auto client = TcpClient::connect(static_cast<std::uint16_t>(std::stoi(*port)), after());
  ASSERT_TRUE(client);
  auto upstream = robot.accept(after());
  ASSERT_TRUE(upstream);
  flood(*client);
  EXPECT_EQ(recorder.wait(), testsupport::ExitStatus::exitedWith(1)) << recorder.err();
  EXPECT_NE(recorder.err().find("robot-record: cannot write the recording " + file +
                                ": File too large; cut back to its last whole line\n"),
            std::string::npos)
      << recorder.err();
  const std::string text = testsupport::readFile(file);
  EXPECT_LE(text.size(), 20000u);
  expectWholeLines(text);
  Sim replay({"--replay", file});  // it serves: no refusal
  EXPECT_EQ(replay.process().err().find("cut off"), std::string::npos) << replay.process().err();
}

// A client that floods the robot: the recording stops at --max-bytes with a "limit" event.
TEST(Recorder, RecordingGrowthStopsAtItsLimit) {
  TempDir dir;
  Peer robot;
  const std::string file = dir.file("r.jsonl");
  Recorder recorder({"--to", "127.0.0.1:" + std::to_string(robot.port()), "--max-bytes", "8192"},
                    file);
  auto client = TcpClient::connect(static_cast<std::uint16_t>(recorder.port()), after());
  ASSERT_TRUE(client);
  auto upstream = robot.accept(after());
  ASSERT_TRUE(upstream);
  flood(*client);
  EXPECT_EQ(recorder.process().wait(), testsupport::ExitStatus::exitedWith(1))
      << recorder.process().err();
  const std::string& err = recorder.process().err();
  EXPECT_NE(err.find("robot-record: the recording " + file +
                     " reached its limit of 8192 bytes (--max-bytes)\n"),
            std::string::npos)
      << err;
  const std::string text = testsupport::readFile(file);
  EXPECT_LE(text.size(), 8192u);
  expectWholeLines(text);
  const auto lines = recorder.recording().lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back().value("event", ""), "limit");
  EXPECT_EQ(lines.back().value("bytes", 0), 8192);
}

}  // namespace
