// How a ROS 2 name becomes a DDS topic, as rmw_cyclonedds maps it, and the endpoints of the
// driver with their ROS QoS. No DDS calls here.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace ros2 {

// "" or "/": none. Otherwise "/a/b" (a leading slash is added; trailing ones are dropped).
// nullopt when a token is empty, starts with a digit or holds anything but [A-Za-z0-9_].
std::optional<std::string> normaliseNamespace(const std::string& ns);

// The ROS name `relative` ("odom", "sonar/range_3") inside `ns` (normalised): "/ns/odom".
std::string rosName(const std::string& ns, const std::string& relative);

// rmw_cyclonedds' topic prefix for ROS topics ("rt" + the fully qualified name).
std::string ddsTopic(const std::string& fullyQualifiedRosName);

// A frame with the --frame-prefix in front ("" leaves it as it is).
std::string frameName(const std::string& prefix, const std::string& frame);

struct QosSpec {
  bool reliable = true;
  bool transientLocal = false;
  int depth = 10;  // keep last
  bool operator==(const QosSpec&) const = default;
};

// ROS's presets.
inline constexpr QosSpec kDefaultQos{true, false, 10};
inline constexpr QosSpec kSensorQos{false, false, 5};
inline constexpr QosSpec kTfQos{true, false, 100};
inline constexpr QosSpec kTfStaticQos{true, true, 1};
inline constexpr QosSpec kCmdVelQos{false, false, 1};

// What rmw_cyclonedds puts in a ROS participant's user data.
inline constexpr const char* kParticipantUserData = "enclave=/;";

}  // namespace ros2
