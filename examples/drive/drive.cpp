// drive: reaches a robot over TCP or a serial line, says who it is, drives it forward for two
// seconds (or until it stalls) printing each status packet, and closes the session.
//
//   drive tcp HOST PORT         e.g. drive tcp 127.0.0.1 8101
//   drive serial DEVICE BAUD    e.g. drive serial /dev/ttyUSB0 115200
#include <Aria.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace {

int usage() {
  std::fprintf(stderr, "usage: drive tcp HOST PORT | drive serial DEVICE BAUD\n");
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

// Opens the link the arguments name; null (after one line on standard error) if it fails.
std::unique_ptr<ArDeviceConnection> openLink(const std::string& kind, const char* where,
                                             int number) {
  if (kind == "tcp") {
    auto tcp = std::make_unique<ArTcpConnection>();
    const int status = tcp->open(where, number);
    if (status == ArTcpConnection::OPEN_OK) return tcp;
    std::fprintf(stderr, "drive: %s\n", tcp->getOpenMessage(status));
  } else {
    auto serial = std::make_unique<ArSerialConnection>();
    const int status = serial->open(where, number);
    if (status == ArSerialConnection::OPEN_OK) return serial;
    std::fprintf(stderr, "drive: %s\n", serial->getOpenMessage(status));
  }
  return nullptr;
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
  if (argc != 4 || (std::strcmp(argv[1], "tcp") != 0 && std::strcmp(argv[1], "serial") != 0) ||
      !toInt(argv[3], number)) {
    return usage();
  }
  Aria::init();
  const auto link = openLink(argv[1], argv[2], number);
  if (link == nullptr) return 1;
  ArRobot robot("drive");
  robot.setDeviceConnection(link.get());
  if (!robot.blockingConnect()) return 1;  // the library said why on standard error
  std::printf("connected to %s (%s, %s)\n", robot.getRobotName().c_str(),
              robot.getRobotClass().c_str(), robot.getRobotSubclass().c_str());
  robot.setMotionTimeout(500);
  robot.runAsync(true);

  bool ok = robot.enableMotors(true);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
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
