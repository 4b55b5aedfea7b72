// The robot's state as the status stream tells it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "arproto/Status.h"

namespace aria_detail {

// 4096 units per turn, to radians in (-pi, pi] whatever range the firmware sends.
double headingRadians(std::int16_t th);

struct RobotState {
  static constexpr int kMaxSonars = 32;

  // Integrated from the wrapping 15-bit odometry, starting at the first packet's position
  // (read as a signed 15-bit value, as the robot wraps it).
  double xMm = 0, yMm = 0;
  double thetaRad = 0;            // in (-pi, pi]
  int leftVel = 0, rightVel = 0;  // mm/s
  std::uint16_t flags = 0;
  std::uint8_t battery = 0;
  std::uint64_t statusPackets = 0;
  // Latest reading of each sonar, -1 until one came; sonarCount is 1 + the highest number
  // reported. Readings of sonars numbered past the array are dropped.
  int sonarCount = 0;
  std::array<int, kMaxSonars> sonarRange = filledSonar();
  std::optional<proto::StatusPacket> last;

  void update(const proto::StatusPacket& s);

 private:
  static std::array<int, kMaxSonars> filledSonar() {
    std::array<int, kMaxSonars> a;
    a.fill(-1);
    return a;
  }
};

}  // namespace aria_detail
