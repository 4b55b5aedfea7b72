// The ROS 2 messages of robot-record export's ros2 profile: their CDR bytes and their schema
// text (ros2msg: the type's definition, then each type it uses after a line of 80 '=' and
// "MSG: pkg/Name", as rosbag2 stores them), and a robot's status as those messages.
#pragma once

#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "arproto/Status.h"

namespace record::ros2msg {

struct Time {
  std::int32_t sec = 0;
  std::uint32_t nanosec = 0;
};
Time timeOf(std::uint64_t unixNs);

struct Header {
  Time stamp;
  std::string frameId;
};
struct Vector3 {
  double x = 0, y = 0, z = 0;
};
struct Quaternion {
  double x = 0, y = 0, z = 0, w = 1;
};
Quaternion yaw(double radians);

struct Odometry {
  Header header;
  std::string childFrameId;
  Vector3 position;
  Quaternion orientation;
  std::array<double, 36> poseCovariance{};
  Vector3 linear, angular;
  std::array<double, 36> twistCovariance{};
};
struct TransformStamped {
  Header header;
  std::string childFrameId;
  Vector3 translation;
  Quaternion rotation;
};
struct Range {  // Humble's layout
  Header header;
  std::uint8_t radiationType = 0;  // 0 ultrasound
  float fieldOfView = 0, minRange = 0, maxRange = 0, range = 0;
};
struct BatteryState {
  static constexpr float kNan = std::numeric_limits<float>::quiet_NaN();
  Header header;
  float voltage = kNan, temperature = kNan, current = kNan, charge = kNan, capacity = kNan,
        designCapacity = kNan, percentage = kNan;
  std::uint8_t powerSupplyStatus = 0, powerSupplyHealth = 0, powerSupplyTechnology = 0;
  bool present = true;
  std::vector<float> cellVoltage, cellTemperature;
  std::string location, serialNumber;
};

std::string encode(const Odometry& m);
std::string encode(const std::vector<TransformStamped>& transforms);  // tf2_msgs/TFMessage
std::string encode(const Range& m);
std::string encode(const BatteryState& m);

// "nav_msgs/msg/Odometry" and the others above: the schema text; throws std::out_of_range for
// a type not known here.
std::string definition(std::string_view type);

// A robot's status packets as ROS messages, in frames `odom`, `base_link` and `sonar_N`
// (the typical ring of 16). The odometry starts at 0 at the first packet after reset() and
// follows the 15-bit counters across their wrap.
class StatusToRos {
 public:
  static constexpr float kSonarMinRangeM = 0.1F, kSonarMaxRangeM = 5.0F;
  static constexpr float kSonarFieldOfViewRad = 0.26F;  // about 15 degrees
  static constexpr std::uint16_t kNoEchoMm = 5000;      // a range of +inf (REP 117)
  static constexpr double kTrackMm = 330;               // for the turn rate without ROTVEL

  struct Sonar {
    int number;
    Range range;
  };
  struct Messages {
    Odometry odometry;
    std::vector<TransformStamped> tf;
    std::vector<TransformStamped> tfStatic;  // base_link -> sonar_N, at a session's first packet
    BatteryState battery;
    std::vector<Sonar> sonar;  // the readings of this packet
  };

  void reset() { started_ = false; }
  Messages convert(const proto::StatusPacket& s, std::uint64_t unixNs);

 private:
  bool started_ = false;
  std::uint16_t lastX_ = 0, lastY_ = 0;
  double xMm_ = 0, yMm_ = 0;
};

}  // namespace record::ros2msg
