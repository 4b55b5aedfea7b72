/*
 * Turns one JSON teleop message into a velocity in mm/s and deg/s, or refuses it with a reason.
 * The text is parsed without exceptions, the two used numbers are checked for type, finiteness and
 * range in SI units, and the conversion comes last.
 */
#include "foxws/Twist.h"

#include <cmath>
#include <nlohmann/json.hpp>
#include <numbers>

namespace foxws {

std::optional<Velocity> parseTwist(std::string_view json, int maxMmPerSecond, int maxDegPerSecond,
                                   std::string& why) {
  const auto m = nlohmann::json::parse(json, nullptr, false);
  if (m.is_discarded() || !m.is_object()) {
    why = "a cmd_vel message is a JSON object";
    return std::nullopt;
  }
  const auto number = [&m](const char* part, const char* axis) -> std::optional<double> {
    const auto p = m.find(part);
    // A missing part or axis counts as 0, so {} asks for a standstill.
    if (p == m.end() || !p->is_object()) return 0.0;
    const auto a = p->find(axis);
    if (a == p->end()) return 0.0;
    if (!a->is_number()) return std::nullopt;
    return a->get<double>();
  };
  const auto x = number("linear", "x"), z = number("angular", "z");
  if (!x || !z || !std::isfinite(*x) || !std::isfinite(*z)) {
    why = "linear.x and angular.z must be numbers";
    return std::nullopt;
  }
  const double maxMetres = maxMmPerSecond / 1000.0;
  const double maxRadians = maxDegPerSecond * std::numbers::pi / 180;
  // Limits are inclusive and nothing is clamped: with 750 mm/s, -0.75 passes and 0.76 is refused.
  if (std::abs(*x) > maxMetres || std::abs(*z) > maxRadians) {
    why = "linear.x within " + std::to_string(maxMmPerSecond) + " mm/s and angular.z within " +
          std::to_string(maxDegPerSecond) + " deg/s";
    return std::nullopt;
  }
  return Velocity{*x * 1000, *z * 180 / std::numbers::pi};
}

}  // namespace foxws
