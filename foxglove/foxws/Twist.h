// The velocity a Foxglove teleop client publishes (a geometry_msgs/Twist as JSON: linear.x in
// m/s, angular.z in rad/s), in a robot's units.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace foxws {

struct Velocity {
  double mmPerSecond = 0, degPerSecond = 0;
};

// nullopt with `why` set when the JSON is not such a message, or asks for more than
// `maxMmPerSecond` or `maxDegPerSecond`; missing parts read as 0.
std::optional<Velocity> parseTwist(std::string_view json, int maxMmPerSecond, int maxDegPerSecond,
                                   std::string& why);

}  // namespace foxws
