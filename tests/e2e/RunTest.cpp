// robot-path end to end: start-up, connection, world report, path and the ways a run ends.
#include <signal.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <map>

#include "E2e.h"
#include "testsupport/BuildPaths.h"
#include "testsupport/TcpClient.h"

using namespace e2e;
using testsupport::commandsAfterOpen;
using testsupport::isEvent;
using testsupport::isPacket;
using testsupport::Json;
using testsupport::readFile;
using testsupport::Sim;
using namespace std::chrono_literals;

namespace {

TEST(Run, NormalRunMatchesTheGoldenOutput) {
  Sim sim({}, kPort);
  RobotPath program(kExamplePath);
  const auto status = program.wait();
  EXPECT_TRUE(status.exited);
  EXPECT_EQ(status.code, 0);
  EXPECT_EQ(program.out(), readFile(std::string(testsupport::kGoldenDir) + "/normal.txt"));
  EXPECT_EQ(program.err(), "");

  ASSERT_TRUE(sim.log().waitFor(isEvent("close")));
  std::vector<std::string> handshake;
  for (const auto& p : sim.log().packets()) {
    if (p.value("name", "") == "OPEN") break;
    handshake.push_back(p.value("name", ""));
  }
  EXPECT_EQ(handshake, (std::vector<std::string>{"SYNC0", "SYNC1", "SYNC2"}));
  EXPECT_EQ(withoutPulses(commandsAfterOpen(sim.log().lines())),
            (std::vector<std::string>{"SONAR 0", "ENABLE 1", "SOUNDTOG 0", "CLOSE"}));
}

TEST(Run, ArgumentCountIsTheFirstLine) {
  Sim sim({}, kPort);
  RobotPath program(kExamplePath, {"one", "two"});
  EXPECT_EQ(program.wait().code, 0);
  EXPECT_EQ(lines(program.out()).at(0), "3");
}

TEST(Run, NothingListening) {
  RobotPath program(std::nullopt);
  const auto status = program.wait();
  EXPECT_TRUE(status.exited);
  EXPECT_EQ(status.code, 1);
  EXPECT_EQ(program.out(), kTrace + "Open failed: Connection refused by 127.0.0.1 port 8101\n");
}

class HandshakeFails : public ::testing::TestWithParam<const char*> {};

TEST_P(HandshakeFails, ReportsBothLinesAndStatus1) {
  Sim sim({"--no-answer", GetParam()}, kPort);
  RobotPath program(kExamplePath);
  const auto status = program.wait();
  EXPECT_TRUE(status.exited);
  EXPECT_EQ(status.code, 1);
  EXPECT_EQ(program.out(),
            kTrace +
                "Failed to connect.\n"
                "asyncConnect failed because robot is not running in its own thread.\n");
  // The library says why on standard error, in one line.
  EXPECT_EQ(std::count(program.err().begin(), program.err().end(), '\n'), 1) << program.err();
  EXPECT_NE(program.err().find("127.0.0.1 port 8101"), std::string::npos) << program.err();
}

INSTANTIATE_TEST_SUITE_P(AtEachStep, HandshakeFails,
                         ::testing::Values("sync0", "sync1", "sync2", "open"));

TEST(Run, SilentServer) {
  Sim sim({"--silent"}, kPort);
  RobotPath program(std::nullopt);
  EXPECT_EQ(program.wait().code, 1);
  EXPECT_EQ(lines(program.out()).back(),
            "asyncConnect failed because robot is not running in its own thread.");
  EXPECT_EQ(program.out().find("posicion"), std::string::npos);
}

// A client that connects and says nothing is dropped by the emulator before robot-path's
// handshake gives up on SYNC0.
TEST(Run, ASilentClientDoesNotKeepTheProgramOut) {
  Sim sim({}, kPort);
  auto silent = testsupport::TcpClient::connect(kPort, testsupport::after());
  ASSERT_TRUE(silent);
  ASSERT_TRUE(sim.log().waitFor(isEvent("connect")));
  RobotPath program(kExamplePath);
  EXPECT_EQ(program.wait(), testsupport::ExitStatus::exitedWith(0));
  EXPECT_EQ(program.out(), readFile(std::string(testsupport::kGoldenDir) + "/normal.txt"));
  EXPECT_EQ(sim.log().count(isEvent("idle")), 1u);
  EXPECT_TRUE(sim.log().waitFor(isEvent("close")));
}

// Three robots in one room: robot-path drives the one on 8101 while two raw clients drive
// the others; every session is logged under its own port.
TEST(Run, ThreeRobotsServeThreeClientsAtOnce) {
  Sim sim({"--robots", "3", "--period", "20"}, kPort);
  std::vector<testsupport::TcpClient> others;
  for (const int port : {kPort + 1, kPort + 2}) {
    auto c =
        testsupport::TcpClient::connect(static_cast<std::uint16_t>(port), testsupport::after());
    ASSERT_TRUE(c && c->handshake()) << port;
    ASSERT_TRUE(c->send(proto::encodeIntCommand(proto::cmd::ENABLE, 1)));
    ASSERT_TRUE(c->send(proto::encodeIntCommand(proto::cmd::RVEL, 30)));
    others.push_back(std::move(*c));
  }
  RobotPath program(kExamplePath);
  // Meanwhile the others keep driving and get their status packets.
  for (auto& c : others) {
    ASSERT_TRUE(c.readStatusUntil(
        [](const proto::StatusPacket& s) { return s.type == proto::kTypeStatusMoving; },
        testsupport::after()));
  }
  EXPECT_EQ(program.wait(), testsupport::ExitStatus::exitedWith(0));
  EXPECT_EQ(program.out(), readFile(std::string(testsupport::kGoldenDir) + "/normal.txt"));
  for (auto& c : others) {
    ASSERT_TRUE(c.readStatus(testsupport::after()));  // still served after robot-path left
    ASSERT_TRUE(c.send(proto::encodeCommand(proto::cmd::CLOSE)));
  }
  ASSERT_EQ(sim.log().waitForCount(isEvent("close"), 3).size(), 3u);
  std::map<int, std::vector<std::string>> commands;
  std::map<int, std::vector<std::string>> events;
  for (const Json& j : sim.log().lines()) {
    const int port = j.value("port", 0);
    if (j.value("event", "") == "packet") {
      const std::string name = j.value("name", "?");
      if (name != "PULSE") commands[port].push_back(name);
    } else {
      events[port].push_back(j.value("event", "?"));
    }
  }
  const std::vector<std::string> handshake{"SYNC0", "SYNC1", "SYNC2", "OPEN"};
  const auto withHandshake = [&](std::vector<std::string> rest) {
    rest.insert(rest.begin(), handshake.begin(), handshake.end());
    return rest;
  };
  EXPECT_EQ(commands, (std::map<int, std::vector<std::string>>{
                          {kPort, withHandshake({"SONAR", "ENABLE", "SOUNDTOG", "CLOSE"})},
                          {kPort + 1, withHandshake({"ENABLE", "RVEL", "CLOSE"})},
                          {kPort + 2, withHandshake({"ENABLE", "RVEL", "CLOSE"})}}));
  const std::vector<std::string> session{"connect", "open", "close"};
  EXPECT_EQ(events[kPort + 1], session);
  EXPECT_EQ(events[kPort + 2], session);
  EXPECT_EQ(events[kPort], (std::vector<std::string>{"connect", "open", "close", "drop"}));
}

// The program blocks on a full pipe in the middle of a long path until the test reads.
TEST(Run, LostConnectionIsTheLastLine) {
  Sim sim({"--period", "10", "--drop-after", "5"}, kPort);
  RobotPath program(longPath(20000));
  ASSERT_TRUE(sim.log().waitFor(isEvent("drop")));
  const auto status = program.wait();
  EXPECT_TRUE(status.exited);
  EXPECT_EQ(status.code, 1);
  const std::string& out = program.out();
  const std::string lost = "Lost connection\n";
  ASSERT_GE(out.size(), lost.size());
  EXPECT_EQ(out.substr(out.size() - lost.size()), lost);
  EXPECT_EQ(out.find(lost), out.size() - lost.size());
  EXPECT_NE(out.find("estado world \n"), std::string::npos);
  EXPECT_EQ(sim.log().count(isPacket("CLOSE")), 0u);
}

TEST(Run, InterruptClosesTheRobot) {
  Sim sim({}, kPort);
  RobotPath program(longPath(20000));
  ASSERT_TRUE(sim.log().waitFor(isPacket("SOUNDTOG")));
  program.signal(SIGINT);
  const auto status = program.wait();
  EXPECT_TRUE(status.exited);
  EXPECT_EQ(status.code, 130);
  EXPECT_TRUE(sim.log().waitFor(isEvent("close")));
  EXPECT_NE(program.err().find("SIGINT"), std::string::npos) << program.err();
}

// A signal in each phase where robot-path waits: in the handshake (the caller's thread waits
// for an answer, no cycle thread yet) and in the path with standard output full (main is
// blocked in a write, the cycle thread waits for packets). Each ends with CLOSE to the robot,
// the line and 128 + N.
struct SignalCase {
  const char* name;
  std::vector<std::string> simArgs;
  const char* waitForPacket;  // sent by robot-path once it is in the phase
  const char* closeName;      // CLOSE as robot-sim names it there (command 2 before OPEN: SYNC2)
  int sig;
  const char* sigName;
};

void PrintTo(const SignalCase& c, std::ostream* os) { *os << c.name; }

class SignalInPhase : public ::testing::TestWithParam<SignalCase> {};

TEST_P(SignalInPhase, ClosesTheRobotAndEndsWithItsStatus) {
  const SignalCase& c = GetParam();
  Sim sim(c.simArgs, kPort);
  RobotPath program(longPath(20000));
  ASSERT_TRUE(sim.log().waitFor(isPacket(c.waitForPacket)));
  program.signal(c.sig);
  const auto status = program.wait();
  EXPECT_EQ(status, testsupport::ExitStatus::exitedWith(128 + c.sig));
  EXPECT_TRUE(sim.log().waitFor(isPacket(c.closeName)));
  EXPECT_EQ(program.err(), std::string("aria: caught ") + c.sigName +
                               ": closed the robot connection, exiting with status " +
                               std::to_string(128 + c.sig) + "\n");
}

INSTANTIATE_TEST_SUITE_P(
    Phases, SignalInPhase,
    ::testing::Values(
        SignalCase{"HandshakeSighup", {"--no-answer", "sync0"}, "SYNC0", "SYNC2", SIGHUP, "SIGHUP"},
        SignalCase{
            "HandshakeSigterm", {"--no-answer", "sync1"}, "SYNC1", "SYNC2", SIGTERM, "SIGTERM"},
        SignalCase{"FirstStatusSigint", {"--no-answer", "open"}, "OPEN", "CLOSE", SIGINT, "SIGINT"},
        SignalCase{"FullStdoutSigint", {}, "SOUNDTOG", "CLOSE", SIGINT, "SIGINT"},
        SignalCase{"FullStdoutSigterm", {}, "SOUNDTOG", "CLOSE", SIGTERM, "SIGTERM"},
        SignalCase{"FullStdoutSighup", {}, "SOUNDTOG", "CLOSE", SIGHUP, "SIGHUP"}),
    [](const auto& p) { return std::string(p.param.name); });

struct Segment {
  const char* to;
  const char* heading;
};

class SingleSegment : public ::testing::TestWithParam<Segment> {};

TEST_P(SingleSegment, HeadingFromTheOrigin) {
  Sim sim({}, kPort);
  RobotPath program(std::string("1\n0 0\n") + GetParam().to + "\n");
  EXPECT_EQ(program.wait().code, 0);
  const auto all = lines(program.out());
  EXPECT_EQ(all.back(), std::string("theta = ") + GetParam().heading + " ");
  EXPECT_EQ(countHeadings(all), 1);
}

INSTANTIATE_TEST_SUITE_P(Quadrants, SingleSegment,
                         ::testing::Values(Segment{"1 1", "0.785398"}, Segment{"-1 1", "2.356194"},
                                           Segment{"-1 -1", "-2.356194"},
                                           Segment{"1 -1", "-0.785398"}, Segment{"0 1", "1.570796"},
                                           Segment{"0 -1", "-1.570796"},
                                           Segment{"-1 0", "-3.141593"}, Segment{"1 0", "0.000000"},
                                           Segment{"0 0", "nan"}));

struct BadPath {
  const char* name;
  const char* content;  // nullptr: no file at all
  const char* lastLine;
};

class BadPathFile : public ::testing::TestWithParam<BadPath> {};

TEST_P(BadPathFile, ReportedWithStatus1AndTheRobotClosed) {
  Sim sim({}, kPort);
  RobotPath program(GetParam().content ? std::optional<std::string>(GetParam().content)
                                       : std::nullopt);
  const auto status = program.wait();
  EXPECT_TRUE(status.exited);
  EXPECT_EQ(status.code, 1);
  const auto all = lines(program.out());
  EXPECT_EQ(all.back(), GetParam().lastLine);
  EXPECT_EQ(program.out().find("theta ="), std::string::npos);
  EXPECT_TRUE(sim.log().waitFor(isEvent("close")));
}

INSTANTIATE_TEST_SUITE_P(
    EachFault, BadPathFile,
    ::testing::Values(
        BadPath{"missing", nullptr, "Cannot read path file datos.txt: No such file or directory"},
        BadPath{"no_section", "  \n",
                "datos.txt:2: expected the section length, found the end of the file"},
        BadPath{"text", "1\n0 0\n1 abc\n", "datos.txt:3: expected a number, found 'abc'"},
        BadPath{"lone_x", "1\n0 0\n5\n", "datos.txt:3: way-point 2 has an x value but no y value"}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(Run, LongPathIsEchoedWhole) {
  Sim sim({}, kPort);
  RobotPath program(longPath(2500));
  EXPECT_EQ(program.wait().code, 0);
  const auto all = lines(program.out());
  EXPECT_EQ(countHeadings(all), 2499);
  // An echo line is "X Y " with both in six-decimal fixed notation.
  const auto isEcho = [](const std::string& l) {
    float x, y;
    char a[32], b[32];
    int used = 0;
    return std::sscanf(l.c_str(), "%31s %31s %n", a, b, &used) == 2 &&
           used == static_cast<int>(l.size()) && l.back() == ' ' && std::sscanf(a, "%f", &x) == 1 &&
           std::sscanf(b, "%f", &y) == 1 && std::string(a).find('.') == std::string(a).size() - 7 &&
           std::string(b).find('.') == std::string(b).size() - 7;
  };
  const auto echoes = std::count_if(all.begin(), all.end(), isEcho);
  EXPECT_EQ(echoes, 2500);
  // The last way-point, (2499 % 97, 2499 * 7 % 89), comes right before the two empty lines.
  EXPECT_EQ(all.at(all.size() - 2499 - 3), "74.000000 49.000000 ");
}

// Standard output that cannot take the output: a full device, a closed descriptor (with
// standard input closed too, so that nothing of the library may take 0 or 1), a reader that
// leaves after three lines. The run is incomplete, the robot still gets CLOSE and standard
// error says why in one line.
struct BrokenOutput {
  const char* name;
  const char* shell;  // runs robot-path as "$0"
  const char* reason;
};

class BrokenStdout : public ::testing::TestWithParam<BrokenOutput> {};

TEST_P(BrokenStdout, EndsWithStatus1AfterClosingTheRobot) {
  Sim sim({}, kPort);
  testsupport::TempDir dir;
  dir.write("datos.txt", longPath(20000));
  testsupport::Process program({"/bin/bash", "-c", GetParam().shell, testsupport::kRobotPathBin},
                               dir.path());
  const auto status = program.wait();
  EXPECT_TRUE(status.exited) << status;
  EXPECT_EQ(status.code, 1);
  EXPECT_EQ(program.err(),
            std::string("robot-path: cannot write standard output: ") + GetParam().reason + "\n");
  ASSERT_TRUE(sim.log().waitFor(isEvent("close")));
  // Nothing meant for standard output went to the robot.
  EXPECT_EQ(sim.log().count(isPacket("unknown")), 0u);
  EXPECT_EQ(sim.log().count([](const Json& l) { return l.value("checksum_ok", true) == false; }),
            0u);
}

INSTANTIATE_TEST_SUITE_P(
    ByCause, BrokenStdout,
    ::testing::Values(
        BrokenOutput{"full_device", "exec \"$0\" >/dev/full", "No space left on device"},
        BrokenOutput{"closed", "exec \"$0\" <&- >&-", "Bad file descriptor"},
        BrokenOutput{"pipe_closed_early", "set -o pipefail; \"$0\" | head -n 3 >/dev/null",
                     "Broken pipe"}),
    [](const auto& p) { return std::string(p.param.name); });

}  // namespace
