#include "RobotState.h"

#include <numbers>

namespace aria_detail {

void RobotState::update(const proto::StatusPacket& s) {
  if (last) {
    xMm += proto::odometryDelta(last->xPos, s.xPos);
    yMm += proto::odometryDelta(last->yPos, s.yPos);
  }
  thetaRad = s.thPos * (2 * std::numbers::pi / 4096.0);
  leftVel = s.leftVel;
  rightVel = s.rightVel;
  flags = s.flags;
  battery = s.battery;
  ++statusPackets;
  last = s;
}

}  // namespace aria_detail
