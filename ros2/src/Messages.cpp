/*
 * Converts the robot's units and clocks into those of ROS messages: mm to metres, degrees to
 * radians, steady time to wall time. The results depend on the arguments, the clocks and one sonar
 * table, built on first use and constant afterwards.
 */
#include "Messages.h"

#include <cmath>
#include <numbers>

namespace ros2 {

Stamp stampOf(std::chrono::system_clock::time_point t) {
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  // 1'500'000'000 ns splits into 1 s and 500'000'000 ns.
  return {static_cast<std::int32_t>(ns / 1'000'000'000),
          static_cast<std::uint32_t>(ns % 1'000'000'000)};
}

Stamp stampOf(std::chrono::steady_clock::time_point received) {
  // A steady clock has no calendar date, so the packet's age is taken from the current wall time.
  const auto age = std::chrono::steady_clock::now() - received;
  return stampOf(std::chrono::system_clock::now() -
                 std::chrono::duration_cast<std::chrono::system_clock::duration>(age));
}

Quaternion yawToQuaternion(double yawRad) {
  return {0, 0, std::sin(yawRad / 2), std::cos(yawRad / 2)};
}

const std::array<SonarMount, kSonarCount>& sonarRing() {
  static const std::array<SonarMount, kSonarCount> ring = [] {
    constexpr double kAnglesDeg[kSonarCount] = {90,  50,   30,   10,   -10, -30, -50, -90,
                                                -90, -130, -150, -170, 170, 150, 130, 90};
    std::array<SonarMount, kSonarCount> r{};
    for (std::size_t i = 0; i < r.size(); ++i) {
      const double a = kAnglesDeg[i] * std::numbers::pi / 180.0;
      // The first eight sonars sit on an arc ahead of the centre, the others behind. Sonar 3, at
      // 10 degrees, lands at about x 0.208, y 0.023.
      const double offset = i < 8 ? 0.080 : -0.080;
      r[i] = {offset + 0.130 * std::cos(a), 0.130 * std::sin(a), a};
    }
    return r;
  }();
  return ring;
}

Point3f sonarPoint(int index, int rangeMm) {
  const SonarMount& m = sonarRing()[static_cast<std::size_t>(index % kSonarCount)];
  const double r = rangeMm / 1000.0;
  return {static_cast<float>(m.x + r * std::cos(m.yaw)),
          static_cast<float>(m.y + r * std::sin(m.yaw)), 0.0F};
}

BodyTwist bodyTwist(double leftMmPerSecond, double rightMmPerSecond, double rotVelDegPerSecond,
                    double trackMm) {
  BodyTwist t;
  // Averages and converts at once: 400 and 600 mm/s give 0.5 m/s.
  t.linear = (leftMmPerSecond + rightMmPerSecond) / 2000.0;
  // NaN means no reported rate; the wheels then give (600 - 400) / 330, about 0.61 rad/s.
  t.angular = std::isnan(rotVelDegPerSecond) ? (rightMmPerSecond - leftMmPerSecond) / trackMm
                                             : rotVelDegPerSecond * std::numbers::pi / 180.0;
  return t;
}

std::uint8_t powerSupplyStatus(int chargeState) {
  constexpr std::uint8_t kUnknown = 0, kCharging = 1, kDischarging = 2;
  if (chargeState < 0) return kUnknown;
  return chargeState == 0 ? kDischarging : kCharging;
}

}  // namespace ros2
