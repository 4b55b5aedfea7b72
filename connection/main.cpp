// robot-path: connects the robot, reports the world state and the planned path's headings.
//
// The trace lines, the failure texts and the exit statuses here are fixed output that callers
// and tests/e2e/golden/normal.txt rely on; do not reword them.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

#include "Aria.h"
#include "ConnectionEventHandler.h"
#include "TextOutput.h"
#include "WorldState.h"

namespace {
const char* const kHost = "127.0.0.1";
const int kPort = 8101;

void print(const std::string& line) { world::writeText(stdout, line); }

// Every way main ends: output that did not reach standard output makes the run incomplete.
// The robot is closed before the reason is given.
int finish(int status) {
  const bool written = world::flushText(stdout);
  Aria::shutdown();
  if (written) return status;
  std::fprintf(stderr, "robot-path: cannot write standard output: %s\n",
               std::strerror(world::writeError(stdout)));
  return 1;
}
}  // namespace

int main(int argc, char** /*argv*/) {
  // A reader that went away (robot-path | head) must not kill the process before the robot
  // got CLOSE: the write fails with EPIPE instead and the run ends like any failed output.
  std::signal(SIGPIPE, SIG_IGN);
  print(std::to_string(argc) + "\n");
  print("0\n");
  print("1\n");
  ArTcpConnection connection;
  print("2\n");
  print("3\n");
  // Never released: the library may still refer to it while the process ends. Held by a
  // static so that leak checkers see it as still reachable.
  static ArRobot* const robot = new ArRobot(nullptr, true, true, true, true);
  ConnectionEventHandler handler(robot);
  print("4\n");
  Aria::init(Aria::SIGHANDLE_THREAD, true, true);
  print("5\n");

  const int status = connection.open(kHost, kPort);
  if (status != 0) {
    print(std::string("Open failed: ") + connection.getOpenMessage(status) + "\n");
    return finish(1);
  }
  robot->setDeviceConnection(&connection);
  if (!robot->blockingConnect()) {
    print("asyncConnect failed because robot is not running in its own thread.\n");
    return finish(1);
  }
  robot->runAsync(false);
  const int worldStatus = runWorld();
  return finish(worldStatus == 0 ? 0 : 1);
}
