// robot-path reaching a robot on a serial line through the README's TCP bridge: robot-sim
// behind a pseudo-terminal stands in for the robot's controller (its session lives as long
// as the line, not the TCP client), scripts/serial-bridge.sh puts the line on 8101.
#include <signal.h>

#include <filesystem>
#include <ostream>

#include <gtest/gtest.h>

#include "E2e.h"
#include "testsupport/BuildPaths.h"

using namespace e2e;
using testsupport::isEvent;
using testsupport::isPacket;
using testsupport::Process;
using testsupport::readFile;
using testsupport::Sim;
using testsupport::TempDir;
using namespace std::chrono_literals;

namespace {

class SerialRobot {
 public:
  SerialRobot()
      : line_({testsupport::kSocatPath, "-d", "-d", "pty,raw,echo=0,link=" + dir_.file("ttyRobot"),
               "tcp:127.0.0.1:" + std::to_string(sim_.port())}) {
    if (!line_.waitForError("starting data transfer loop")) {
      ADD_FAILURE() << "the pty line did not come up: " << line_.err();
      return;
    }
    bridge_.emplace(std::vector<std::string>{"/bin/bash", testsupport::kSerialBridgeScript,
                                             dir_.file("ttyRobot"), "115200",
                                             std::to_string(kPort)});
    if (!bridge_->waitForError("listening on")) {
      ADD_FAILURE() << "the bridge did not listen: " << bridge_->err();
    }
  }

  const testsupport::LogFile& log() const { return sim_.log(); }

 private:
  Sim sim_;  // on a port of its own; only the line talks to it
  TempDir dir_;
  Process line_;
  std::optional<Process> bridge_;
};

void expectNormalRun(RobotPath& program, int run) {
  const auto status = program.wait();
  EXPECT_EQ(status, testsupport::ExitStatus::exitedWith(0))
      << "run " << run << ": " << program.err();
  EXPECT_EQ(program.out(), readFile(std::string(testsupport::kGoldenDir) + "/normal.txt"))
      << "run " << run;
  EXPECT_EQ(program.err(), "") << "run " << run;
}

TEST(SerialBridge, RunsBackToBack) {
  SerialRobot robot;
  constexpr int kRuns = 6;
  for (int run = 1; run <= kRuns; ++run) {
    RobotPath program(kExamplePath);
    expectNormalRun(program, run);
    if (HasFailure()) return;
  }
  // Every run ended its session with CLOSE.
  EXPECT_EQ(robot.log().waitForCount(isEvent("close"), kRuns).size(), std::size_t{kRuns});
}

TEST(SerialBridge, RunAfterAClientWasKilledInSession) {
  SerialRobot robot;
  {
    // Blocks on a full pipe in the middle of a long path, connected, until killed.
    RobotPath killed(longPath(20000));
    ASSERT_TRUE(robot.log().waitFor(isPacket("SOUNDTOG")));
    killed.signal(SIGKILL);
    killed.wait();
  }
  EXPECT_EQ(robot.log().count(isEvent("close")), 0u);  // the robot is still in session
  RobotPath next(kExamplePath);
  expectNormalRun(next, 2);
  // The stale session was closed before the new handshake, and the new one closed at the end.
  EXPECT_EQ(robot.log().waitForCount(isEvent("close"), 2).size(), 2u);
  EXPECT_EQ(robot.log().count(isEvent("open")), 2u);
}

// socat parses the device path as an address: a "," adds options, "!!" a second address.
// Every row must be refused with one line before socat starts, leaving the files alone.
struct RefusedBridge {
  const char* name;
  const char* device;  // DIR stands for a scratch directory holding `victim` and `decoy`
  const char* port;
  int status;
  const char* line;  // the whole of standard error, DIR substituted
};

void PrintTo(const RefusedBridge& row, std::ostream* os) { *os << row.name; }

class BridgeRefuses : public ::testing::TestWithParam<RefusedBridge> {};

std::string substitute(std::string text, const std::string& dir) {
  for (std::size_t at; (at = text.find("DIR")) != std::string::npos;) text.replace(at, 3, dir);
  return text;
}

TEST_P(BridgeRefuses, WithOneLineAndTouchesNothing) {
  const RefusedBridge& row = GetParam();
  TempDir dir;
  const std::string victim = dir.write("victim", "keep me\n");
  // Names that exist, so that only the check of the path's characters stops them.
  dir.write("victim,unlink-early", "");
  std::filesystem::create_symlink(dir.file("victim,unlink-early"), dir.file("clean-name"));
  std::filesystem::create_directory(dir.file("a-directory"));
  const std::string device = substitute(row.device, dir.path().string());
  const auto result =
      testsupport::run({"/bin/bash", testsupport::kSerialBridgeScript, device, "9600", row.port},
                       testsupport::after(5s));
  ASSERT_TRUE(result) << "still running: socat was started";
  EXPECT_EQ(result->status, testsupport::ExitStatus::exitedWith(row.status));
  EXPECT_EQ(result->err, "serial-bridge: " + substitute(row.line, dir.path().string()) + "\n");
  EXPECT_EQ(result->out, "");
  EXPECT_EQ(readFile(victim), "keep me\n");
  EXPECT_FALSE(std::filesystem::exists(dir.file("ran")));
}

INSTANTIATE_TEST_SUITE_P(
    SerialBridge, BridgeRefuses,
    ::testing::Values(
        RefusedBridge{"UnlinkEarlyOption", "DIR/victim,unlink-early", "8101", 2,
                      "DIR/victim,unlink-early: the device path (DIR/victim,unlink-early) may "
                      "hold only letters, digits and / _ . + -"},
        RefusedBridge{"OptionBehindASymlink", "DIR/clean-name", "8101", 2,
                      "DIR/clean-name: the device path (DIR/victim,unlink-early) may hold only "
                      "letters, digits and / _ . + -"},
        RefusedBridge{"SecondAddressRunningACommand", "DIR/victim!!exec:touch DIR/ran,pty", "8101",
                      2,
                      "DIR/victim!!exec:touch DIR/ran,pty: the device path (DIR/victim!!exec:touch "
                      "DIR/ran,pty) may hold only letters, digits and / _ . + -"},
        RefusedBridge{"ColonAndSpace", "DIR/a b:c", "8101", 2,
                      "DIR/a b:c: the device path (DIR/a b:c) may hold only letters, digits and / "
                      "_ . + -"},
        RefusedBridge{"Directory", "DIR/a-directory", "8101", 2,
                      "DIR/a-directory is a directory, not a serial device"},
        RefusedBridge{"RegularFile", "DIR/victim", "8101", 2,
                      "DIR/victim is not a serial device (not a character device)"},
        RefusedBridge{"Missing", "DIR/missing", "8101", 1, "DIR/missing does not exist"},
        RefusedBridge{"PortAbove65535", "/dev/null", "70000", 2,
                      "port 70000: expected a number from 1 to 65535"},
        RefusedBridge{"PortZero", "/dev/null", "0", 2, "port 0: expected a number from 1 to 65535"},
        RefusedBridge{"PortNegative", "/dev/null", "-1", 2,
                      "port -1: expected a number from 1 to 65535"},
        RefusedBridge{"PortNotANumber", "/dev/null", "abc", 2,
                      "port abc: expected a number from 1 to 65535"},
        RefusedBridge{"PortWithAnOption", "/dev/null", "8101,fork", 2,
                      "port 8101,fork: expected a number from 1 to 65535"}),
    [](const ::testing::TestParamInfo<RefusedBridge>& row) { return row.param.name; });

}  // namespace
