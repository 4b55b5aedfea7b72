// square: connects a robot, enables its motors, drives a square of 200 mm sides with the
// named velocity calls (setVelocity, setRotationalVelocity, stop), one command per status
// packet, while printing the pose, and closes the session.
//
//   square [HOST [PORT]]      (default 127.0.0.1 8101)
#include <Aria.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>

namespace {

using Clock = std::chrono::steady_clock;

constexpr double kPi = 3.14159265358979323846;
constexpr double kSideMm = 200;

void printPose(const char* what, const ArRobotStatus& s) {
  std::printf("%-8s x %7.1f mm  y %7.1f mm  heading %6.1f deg  wheels %5.0f %5.0f mm/s\n", what,
              s.x, s.y, s.heading * 180 / kPi, s.leftVelocity, s.rightVelocity);
  std::fflush(stdout);
}

int clampSpeed(double v, int low, int high) {
  return static_cast<int>(std::fmax(low, std::fmin(high, v)));
}

// With each status packet, sends `speed` with a value from how far the robot still has to go
// (slowing down near the goal, so that it stops close to it) until `remaining` is used up,
// then stops and waits for the wheels to stand still. Prints the pose every 200 ms. False
// when the robot did not get there within 10 s or a command could not be sent.
bool drive(ArRobot& robot, const char* what, const std::function<bool(double)>& speed, int maxSpeed,
           const std::function<double(const ArRobotStatus&)>& remaining) {
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  auto nextPrint = Clock::now();
  ArRobotStatus s = robot.getStatus();
  for (;;) {
    const double left = remaining(s);
    if (left <= 0.5) break;
    if (!speed(clampSpeed(4 * left, 10, maxSpeed))) return false;
    if (Clock::now() >= nextPrint) {
      printPose(what, s);
      nextPrint += std::chrono::milliseconds(200);
    }
    if (Clock::now() >= deadline || !robot.waitForStatus(1000, s)) {
      std::fprintf(stderr, "square: the robot did not finish '%s' within 10 s\n", what);
      return false;
    }
  }
  if (!robot.stop()) return false;
  while (Clock::now() < deadline && robot.waitForStatus(1000, s)) {
    if (s.leftVelocity == 0 && s.rightVelocity == 0) return true;
  }
  std::fprintf(stderr, "square: the robot did not stop after '%s'\n", what);
  return false;
}

bool driveSquare(ArRobot& robot) {
  for (int side = 0; side < 4; ++side) {
    const ArRobotStatus start = robot.getStatus();
    const auto forward = [&](double mmPerSecond) { return robot.setVelocity(mmPerSecond); };
    const bool drove = drive(robot, "forward", forward, 400, [&](const ArRobotStatus& s) {
      return kSideMm - std::hypot(s.x - start.x, s.y - start.y);
    });
    if (!drove) return false;
    const ArRobotStatus corner = robot.getStatus();
    const auto turn = [&](double degPerSecond) {
      return robot.setRotationalVelocity(degPerSecond);
    };
    const bool turned = drive(robot, "turn", turn, 180, [&](const ArRobotStatus& s) {
      return 90 - std::remainder(s.heading - corner.heading, 2 * kPi) * 180 / kPi;
    });
    if (!turned) return false;
  }
  return true;
}

bool waitForMotors(ArRobot& robot) {
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  ArRobotStatus s = robot.getStatus();
  while (Clock::now() < deadline) {
    if (s.motorsEnabled) return true;
    if (!robot.waitForStatus(1000, s)) break;
  }
  std::fprintf(stderr, "square: the robot did not enable its motors within 5 s\n");
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  const char* host = argc > 1 ? argv[1] : "127.0.0.1";
  const int port = argc > 2 ? std::atoi(argv[2]) : 8101;
  std::printf("square with aria %s, robot at %s port %d\n", ARIA_VERSION_STRING, host, port);

  Aria::init();  // Ctrl-C, SIGTERM, SIGHUP: CLOSE to the robot, then exit with 128 + N
  std::unique_ptr<ArRobot> connected;
  try {  // with the dead-man on: the velocity is renewed with each packet
    connected = aria::connect(host, port, aria::kDefaultMotionTimeoutMs, "square");
  } catch (const aria::ConnectError& e) {
    std::fprintf(stderr, "square: %s\n", e.what());
    return 1;
  }
  ArRobot& robot = *connected;

  const bool ok = robot.enableMotors(true) && waitForMotors(robot) && driveSquare(robot);
  printPose(ok ? "done" : "stopped", robot.getStatus());
  robot.stopRunning(true);  // sends CLOSE: the robot stops and disables its motors
  if (!ok) std::fprintf(stderr, "square: the square was not completed\n");
  return ok ? 0 : 1;
}
