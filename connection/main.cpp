// robot-path: connects the robot, reports the world state and the planned path's headings.
//
// Fixed output: the trace lines (the argument count, "0" to "5") and the failure texts below,
// odd wording included ("asyncConnect failed because ..."), are what callers' scripts and
// tests/e2e/golden/normal.txt compare against, byte for byte. Do not reword, reorder or drop
// them; ConnectionEventHandler's "Connected", "Failed to connect." and "Lost connection" too.
#include <cstdio>

#include "Aria.h"
#include "ConnectionEventHandler.h"
#include "WorldState.h"

namespace {
const char* const kHost = "127.0.0.1";
const int kPort = 8101;
}  // namespace

int main(int argc, char** /*argv*/) {
  std::printf("%d\n", argc);
  std::printf("0\n");
  std::printf("1\n");
  ArTcpConnection connection;
  std::printf("2\n");
  std::printf("3\n");
  // Never released: the library may still refer to it while the process ends. Held by a
  // static so that leak checkers see it as still reachable.
  static ArRobot* const robot = new ArRobot(nullptr, true, true, true, true);
  ConnectionEventHandler handler(robot);
  std::printf("4\n");
  Aria::init(Aria::SIGHANDLE_THREAD, true, true);
  std::printf("5\n");

  const int status = connection.open(kHost, kPort);
  if (status != 0) {
    std::printf("Open failed: %s\n", connection.getOpenMessage(status));
    Aria::shutdown();
    return 1;
  }
  robot->setDeviceConnection(&connection);
  if (!robot->blockingConnect()) {
    std::printf("asyncConnect failed because robot is not running in its own thread.\n");
    Aria::shutdown();
    return 1;
  }
  robot->runAsync(false);
  const int worldStatus = runWorld();
  Aria::shutdown();
  return worldStatus == 0 ? 0 : 1;
}
