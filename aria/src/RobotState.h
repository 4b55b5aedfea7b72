// The robot's state as the status stream tells it.
#pragma once

#include <cstdint>
#include <optional>

#include "arproto/Status.h"

namespace aria_detail {

struct RobotState {
  double xMm = 0, yMm = 0;  // integrated from the wrapping 15-bit odometry
  double thetaRad = 0;
  int leftVel = 0, rightVel = 0;  // mm/s
  std::uint16_t flags = 0;
  std::uint8_t battery = 0;
  std::uint64_t statusPackets = 0;
  std::optional<proto::StatusPacket> last;

  void update(const proto::StatusPacket& s);
};

}  // namespace aria_detail
