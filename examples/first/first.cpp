// first: drives a 500 mm square with the named calls, one command per status packet, and
// stops at once if the robot stalls.   first [HOST PORT]   (default 127.0.0.1 8101)
#include <Aria.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  constexpr double kPi = 3.14159265358979323846;
  ArTcpConnection connection;
  const int open =
      argc > 2 ? connection.open(argv[1], std::atoi(argv[2])) : connection.open("127.0.0.1", 8101);
  if (open != ArTcpConnection::OPEN_OK) {
    return std::fprintf(stderr, "first: %s\n", connection.getOpenMessage(open)), 1;
  }
  ArRobot robot("first");
  robot.setDeviceConnection(&connection);
  if (!robot.blockingConnect()) return 1;  // the library said why
  robot.setMotionTimeout(1000);            // should this program hang, the robot stops
  std::atomic<bool> stalled{false};
  robot.addStatusCB([&](const ArRobotStatus& s) {  // each packet, on the robot's thread
    if ((s.stallLeft || s.stallRight) && !stalled.exchange(true)) robot.stop();
  });
  robot.runAsync(true);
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
           const double deg = 90 - std::remainder(s.heading - a.heading, 2 * kPi) * 180 / kPi;
           return deg > 0.5 && robot.setRotationalVelocity(std::clamp(2 * deg, 5.0, 60.0));
         });
  }
  const ArRobotStatus end = robot.getStatus();
  std::printf("%s at x %.0f mm, y %.0f mm\n", ok ? "done" : "stopped", end.x, end.y);
  robot.stopRunning(true);
  return ok ? 0 : 1;
}
