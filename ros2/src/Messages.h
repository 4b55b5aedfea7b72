// The robot's status as ROS quantities: SI units, the robot's sonar ring, ROS's enumerations.
// Pure functions; the DDS samples are filled in Bridge.cpp.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>

namespace ros2 {

struct Stamp {
  std::int32_t sec = 0;
  std::uint32_t nanosec = 0;
};

// The wall-clock time of `received` (a steady-clock instant), as ROS stamps messages.
Stamp stampOf(std::chrono::steady_clock::time_point received);
Stamp stampOf(std::chrono::system_clock::time_point t);

struct Quaternion {
  double x = 0, y = 0, z = 0, w = 1;
};
Quaternion yawToQuaternion(double yawRad);

// Where a sonar sits on the body (m, base_link) and where it points (rad, counter-clockwise
// from straight ahead).
struct SonarMount {
  double x, y, yaw;
};
// The typical ring of 16: 8 front sonars from the left round to the right, then 8 rear ones
// from the right round to the left. A robot with another ring needs its own table.
inline constexpr int kSonarCount = 16;
const std::array<SonarMount, kSonarCount>& sonarRing();

inline constexpr int kNoEchoMm = 5000;
inline constexpr float kSonarMinRangeM = 0.1F;
inline constexpr float kSonarMaxRangeM = 5.0F;
inline constexpr float kSonarFieldOfViewRad = 0.26F;  // about 15 degrees

struct Point3f {
  float x = 0, y = 0, z = 0;
};
// The echo of sonar `index` at `rangeMm`, in base_link (m).
Point3f sonarPoint(int index, int rangeMm);

// Forward and angular speed of the body from its wheels: m/s and rad/s. The rotational
// velocity the robot reports (deg/s) is used unless it is NaN; then the wheels and the track.
struct BodyTwist {
  double linear = 0, angular = 0;
};
BodyTwist bodyTwist(double leftMmPerSecond, double rightMmPerSecond, double rotVelDegPerSecond,
                    double trackMm);

// sensor_msgs/BatteryState's POWER_SUPPLY_STATUS for the status's chargeState.
std::uint8_t powerSupplyStatus(int chargeState);

// diagnostic_msgs/DiagnosticStatus levels.
inline constexpr std::uint8_t kDiagOk = 0;
inline constexpr std::uint8_t kDiagWarn = 1;
inline constexpr std::uint8_t kDiagError = 2;

}  // namespace ros2
