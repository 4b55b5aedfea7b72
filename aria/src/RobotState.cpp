#include "RobotState.h"

#include <algorithm>
#include <numbers>

namespace aria_detail {
namespace {

// A 15-bit odometry value as the robot wraps it: the upper half of the range is negative.
int signed15(std::uint16_t v) { return v >= 0x4000 ? v - 0x8000 : v; }

}  // namespace

double headingRadians(std::int16_t th) {
  int t = th % 4096;
  if (t > 2048) t -= 4096;
  if (t <= -2048) t += 4096;
  return t * (2 * std::numbers::pi / 4096.0);
}

void RobotState::update(const proto::StatusPacket& s) {
  if (last) {
    xMm += proto::odometryDelta(last->xPos, s.xPos);
    yMm += proto::odometryDelta(last->yPos, s.yPos);
  } else {
    xMm = signed15(s.xPos);
    yMm = signed15(s.yPos);
  }
  thetaRad = headingRadians(s.thPos);
  for (const proto::SonarReading& r : s.sonar) {
    if (r.number >= kMaxSonars) continue;
    sonarRange[r.number] = r.range;
    sonarCount = std::max(sonarCount, r.number + 1);
  }
  leftVel = s.leftVel;
  rightVel = s.rightVel;
  flags = s.flags;
  battery = s.battery;
  ++statusPackets;
  last = s;
}

}  // namespace aria_detail
