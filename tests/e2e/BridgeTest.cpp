// robot-path reaching a robot on a serial line through the README's TCP bridge: robot-sim
// behind a pseudo-terminal stands in for the robot's controller (its session lives as long
// as the line, not the TCP client), scripts/serial-bridge.sh puts the line on 8101.
#include <signal.h>

#include <gtest/gtest.h>

#include "E2e.h"

#ifndef SOCAT_PATH
#error "SOCAT_PATH must name the socat binary"
#endif
#ifndef SERIAL_BRIDGE_SCRIPT
#error "SERIAL_BRIDGE_SCRIPT must name scripts/serial-bridge.sh"
#endif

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
      : line_({SOCAT_PATH, "-d", "-d", "pty,raw,echo=0,link=" + dir_.file("ttyRobot"),
               "tcp:127.0.0.1:" + std::to_string(sim_.port())}) {
    if (!line_.waitForError("starting data transfer loop")) {
      ADD_FAILURE() << "the pty line did not come up: " << line_.err();
      return;
    }
    bridge_.emplace(std::vector<std::string>{
        "/bin/bash", SERIAL_BRIDGE_SCRIPT, dir_.file("ttyRobot"), "115200", std::to_string(kPort)});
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
  EXPECT_EQ(program.out(), readFile(GOLDEN_DIR "/normal.txt")) << "run " << run;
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

}  // namespace
