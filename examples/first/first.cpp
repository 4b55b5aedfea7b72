// first: drives a 500 mm square with the named calls, one command per status packet, and
// stops at once if the robot stalls.   first [HOST PORT]   (default 127.0.0.1 8101)
#include <Aria.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>

int main(int argc, char** argv) {
  Aria::init();  // Ctrl-C, SIGTERM: CLOSE to the robot (it stops), then exit
  std::unique_ptr<ArRobot> connected;
  try {  // connected, running, and stopped by the dead-man should this program hang for 1 s
    connected =
        argc > 2 ? aria::connect(argv[1], std::atoi(argv[2])) : aria::connect("127.0.0.1", 8101);
  } catch (const aria::ConnectError& e) {
    return std::fprintf(stderr, "first: %s\n", e.what()), 1;
  }
  ArRobot& robot = *connected;
  std::atomic<bool> stalled{false};
  robot.addStatusCB([&](const ArRobotStatus& s) {  // each packet, on the robot's thread
    if ((s.stallLeft || s.stallRight) && !stalled.exchange(true)) robot.stop();
  });
  robot.enableMotors(true);
  // With each new status packet, `step` sends one more command or says it is done.
  const auto until = [&](auto step) {
    ArRobotStatus s{};
    while (!stalled && robot.waitForStatus(2000, s) && step(s)) {
    }
    return robot.stop() && !stalled;
  };
  bool ok = true;
  for (int side = 0; side < 4 && ok; ++side) {
    const ArRobotStatus a = robot.getStatus();
    ok = until([&](const ArRobotStatus& s) {
           const double mm = 500 - std::hypot(s.x - a.x, s.y - a.y);
           return mm > 2 && robot.setVelocity(std::clamp(4 * mm, 20.0, 300.0));  // mm/s
         }) &&
         until([&](const ArRobotStatus& s) {
           const double deg = 90 - std::remainder(s.headingDeg - a.headingDeg, 360.0);
           return deg > 0.5 && robot.setRotationalVelocity(std::clamp(2 * deg, 5.0, 60.0));
         });
  }
  const ArRobotStatus end = robot.getStatus();
  std::printf("%s at x %.0f mm, y %.0f mm\n", ok ? "done" : "stopped", end.x, end.y);
  robot.stopRunning(true);
  return ok ? 0 : 1;
}
