// robot-path reaching a robot on a serial line through a serial-to-TCP bridge: robot-sim
// serves one end of a pseudo-terminal pair (--device) and socat carries TCP 8101 to the
// other end through scripts/serial-bridge.sh, as it would to a real robot's serial port.
#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "E2e.h"
#include "testsupport/BuildPaths.h"

using namespace e2e;
using testsupport::commandsAfterOpen;
using testsupport::isEvent;
using testsupport::LogFile;
using testsupport::Process;
using testsupport::readFile;

namespace {

// Debian's socat; the test command installs it.
const std::string kSocat = testsupport::kSocatPath;

// The line (two joined pseudo-terminals), robot-sim on one end, the bridge on the other,
// each started once the one before is ready. Throws when one does not come up.
class SerialBridge {
 public:
  SerialBridge() {
    line_.emplace(std::vector<std::string>{kSocat, "-d", "-d",
                                           "pty,raw,echo=0,link=" + dir_.file("robot"),
                                           "pty,raw,echo=0,link=" + dir_.file("port")});
    if (!line_->waitForError("starting data transfer loop")) {
      throw std::runtime_error("no pseudo-terminal pair: " + line_->err());
    }
    sim_.emplace(std::vector<std::string>{testsupport::kRobotSimPath, "--device",
                                          dir_.file("robot"), "--log", log_.path()});
    if (!sim_->waitForError(" connected\n")) {
      throw std::runtime_error("robot-sim does not serve the line: " + sim_->err());
    }
    bridge_.emplace(std::vector<std::string>{"/bin/bash", testsupport::kSerialBridgeScript,
                                             dir_.file("port"), "115200", std::to_string(kPort)});
    if (!bridge_->waitForError("listening on")) {
      throw std::runtime_error("the bridge does not listen: " + bridge_->err());
    }
  }
  const LogFile& log() const { return log_; }

 private:
  testsupport::TempDir dir_;
  LogFile log_{dir_.file("sim.log")};
  // Stopped in reverse order: the bridge first, the line last.
  std::optional<Process> line_, sim_, bridge_;
};

TEST(Serial, RobotPathRunsThroughTheBridgeTwice) {
  SerialBridge bridge;
  for (std::size_t run = 1; run <= 2; ++run) {
    SCOPED_TRACE(run);
    RobotPath program(kExamplePath);
    const auto status = program.wait();
    EXPECT_TRUE(status.exited);
    EXPECT_EQ(status.code, 0);
    EXPECT_EQ(program.out(), readFile(std::string(testsupport::kGoldenDir) + "/normal.txt"));
    EXPECT_EQ(program.err(), "");
    EXPECT_EQ(bridge.log().waitForCount(isEvent("close"), run).size(), run);
  }
  // One session per run over the one line that never closed.
  const auto lines = bridge.log().lines();
  EXPECT_EQ(bridge.log().count(isEvent("connect")), 1u);
  std::vector<std::string> commands = withoutPulses(commandsAfterOpen(lines));
  EXPECT_EQ(commands, (std::vector<std::string>{"SONAR 0", "ENABLE 1", "SOUNDTOG 0", "CLOSE",
                                                "SYNC0", "SYNC1", "SYNC2", "OPEN", "SONAR 0",
                                                "ENABLE 1", "SOUNDTOG 0", "CLOSE"}));
}

}  // namespace
