// For the messages robot-sim and robot-foxglove both make: a PointCloud's points as
// little-endian floats, its data field as base64, and a schema from the pieces its generated
// header holds it in.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace foxws {

// RFC 4648 base64, padded.
std::string base64(const std::string& bytes);

// `v` as 4 bytes, little-endian (every machine this builds for).
void appendFloat(std::string& out, float v);

template <std::size_t N>
std::string joined(const std::string_view (&pieces)[N]) {
  std::string out;
  for (const std::string_view p : pieces) out += p;
  return out;
}

}  // namespace foxws
