// drive: reaches a robot over TCP or a serial line, says who it is, drives it forward for two
// seconds, or SECONDS, (or until it stalls) printing each status packet, and closes the session.
//
//   drive tcp HOST PORT [SECONDS]         e.g. drive tcp 127.0.0.1 8101
//   drive serial DEVICE BAUD [SECONDS]    e.g. drive serial /dev/ttyUSB0 115200
#include <Aria.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: drive tcp HOST PORT [SECONDS] | drive serial DEVICE BAUD [SECONDS]\n");
  return 2;
}

// A number from the command line; false unless all of `text` is one.
bool toInt(const char* text, int& value) {
  char* end = nullptr;
  const long v = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || v < 0 || v > 1000000) return false;
  value = static_cast<int>(v);
  return true;
}

void print(const ArRobotStatus& s) {
  std::printf("#%-4llu x %7.1f mm  y %7.1f mm  wheels %4.0f %4.0f mm/s  battery %4.1f V%s%s\n",
              static_cast<unsigned long long>(s.statusPackets), s.x, s.y, s.leftVelocity,
              s.rightVelocity, s.batteryVolts, s.stallLeft || s.stallRight ? "  STALLED" : "",
              s.frontBumpers || s.rearBumpers ? "  BUMPED" : "");
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  int number = 0;
  int seconds = 2;
  if (argc < 4 || argc > 5 ||
      (std::strcmp(argv[1], "tcp") != 0 && std::strcmp(argv[1], "serial") != 0) ||
      !toInt(argv[3], number) || (argc == 5 && !toInt(argv[4], seconds))) {
    return usage();
  }
  Aria::init();  // Ctrl-C, SIGTERM, SIGHUP: CLOSE to the robot, then exit with 128 + N
  std::unique_ptr<ArRobot> connected;
  try {
    // The dead-man stops the robot 500 ms after the last command, should this program hang.
    connected = std::strcmp(argv[1], "tcp") == 0
                    ? aria::connect(argv[2], number, 500, "drive")
                    : aria::connectSerial(argv[2], number, 500, "drive");
  } catch (const aria::ConnectError& e) {
    std::fprintf(stderr, "drive: %s\n", e.what());
    return 1;
  }
  ArRobot& robot = *connected;
  std::printf("connected to %s (%s, %s)\n", robot.getRobotName().c_str(),
              robot.getRobotClass().c_str(), robot.getRobotSubclass().c_str());

  bool ok = robot.enableMotors(true);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  ArRobotStatus s{};
  while (ok && std::chrono::steady_clock::now() < end) {
    if (!robot.waitForStatus(1000, s)) {
      std::fprintf(stderr, "drive: no status packet within 1 s\n");
      ok = false;
    } else if (s.stallLeft || s.stallRight) {
      print(s);
      std::fprintf(stderr, "drive: the robot stalled\n");
      ok = false;
    } else {
      print(s);
      ok = robot.setVelocity(200);  // mm/s, renewed with each packet
    }
  }
  robot.stop();
  robot.stopRunning(true);  // sends CLOSE: the robot stops and disables its motors
  return ok ? 0 : 1;
}
