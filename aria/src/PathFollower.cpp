/*
 * Computes the speed and turn rate that keep a robot on a polyline, and estimates from sonar
 * ranges how much room it has. For each packet, step() in the header calls steer(), asks for the
 * clearance at the speed steer() chose, then slows the command or reports it blocked. The follower
 * remembers its segment, its last speed and whether the final turn has begun, so poses must arrive
 * in order. SonarWatch stores each range with its packet number and so judges age without a clock.
 * Neither class locks; the caller must serialise access.
 */
#include "PathFollower.h"

#include <limits>
#include <numbers>

namespace aria_detail {
namespace {

constexpr double kPi = std::numbers::pi;
constexpr double kFar = 1e9;

double wrap(double a) { return std::remainder(a, 2 * kPi); }
double degrees(double rad) { return rad * 180.0 / kPi; }

}  // namespace

std::vector<ArSonarMount> defaultSonarRing() {
  constexpr double kAngles[16] = {90,  50,   30,   10,   -10, -30, -50, -90,
                                  -90, -130, -150, -170, 170, 150, 130, 90};
  std::vector<ArSonarMount> ring;
  for (int i = 0; i < 16; ++i) {
    const double a = kAngles[i] * kPi / 180.0;
    // Two half circles of radius 130, centred 80 mm ahead of and behind the robot's centre. Sonar
    // 3, at 10 degrees, sits at about x 208, y 23.
    const double offset = i < 8 ? 80.0 : -80.0;
    ring.push_back({offset + 130.0 * std::cos(a), 130.0 * std::sin(a), kAngles[i]});
  }
  return ring;
}

void SonarWatch::setRing(const std::vector<ArSonarMount>& ring) {
  ring_.clear();
  double radius = 0;
  frontX_ = 0;
  rearX_ = 0;
  for (const ArSonarMount& m : ring) {
    const double a = m.angle * kPi / 180.0;
    ring_.push_back({m.x, m.y, std::cos(a), std::sin(a)});
    radius = std::max(radius, std::hypot(m.x, m.y));
    frontX_ = std::max(frontX_, m.x);
    rearX_ = std::min(rearX_, m.x);
  }
  // The farthest mount from the centre plus 50 mm: about 259 for the default ring.
  halfWidth_ = radius + 50;
}

void SonarWatch::clear() { readings_.fill({}); }

void SonarWatch::update(const proto::StatusPacket& packet, std::uint64_t packetNumber) {
  for (const proto::SonarReading& r : packet.sonar) {
    if (r.number >= kMaxSonars) continue;
    // A sonar absent from the packet keeps its older reading, which ages out by packet number.
    readings_[r.number] = {r.range, packetNumber};
  }
}

double SonarWatch::clearance(bool forward, double speed, double period,
                             std::uint64_t packetNumber) const {
  double room = kFar;
  for (std::size_t i = 0; i < ring_.size() && i < readings_.size(); ++i) {
    const Reading& r = readings_[i];
    // Packet 0 marks a slot never filled. An age of 8 packets still counts, 9 does not. The
    // subtraction is unsigned, so packetNumber must not lie behind the stored numbers.
    if (r.range < 0 || r.packet == 0 || packetNumber - r.packet > kMaxAgePackets) continue;
    const Mount& m = ring_[i];
    // Where the echo lies in the robot's frame: from the mount, along its direction, by the range.
    const double px = m.x + r.range * m.c;
    const double py = m.y + r.range * m.s;
    if (std::abs(py) > halfWidth_) continue;
    const double ahead = forward ? px - frontX_ : rearX_ - px;
    if (ahead < -50) continue;  // beside or behind the body
    const double age = static_cast<double>(packetNumber - r.packet) + 1;
    // One packet is added to the age because the command acts until the next one. At 300 mm/s and
    // 0.1 s, a reading from this packet loses 30 mm and one two packets old loses 90. The result
    // can be negative.
    room = std::min(room, ahead - std::abs(speed) * age * period);
  }
  return room;
}

std::uint64_t SonarWatch::newestAhead(bool forward, std::uint64_t packetNumber) const {
  std::uint64_t newest = 0;
  for (std::size_t i = 0; i < ring_.size() && i < readings_.size(); ++i) {
    const Reading& r = readings_[i];
    if (r.range < 0 || r.packet == 0 || packetNumber - r.packet > kMaxAgePackets) continue;
    const Mount& m = ring_[i];
    // A cosine above 0.5 means the mount points less than 60 degrees away from the direction of
    // travel.
    if ((forward ? m.c : -m.c) > 0.5) newest = std::max(newest, r.packet);
  }
  return newest;
}

// Needs at least one point. Limits that are too low are raised, to kMinSpeed and 5 degrees per
// second, and a tolerance of zero or less becomes 50 mm.
PathFollower::PathFollower(std::vector<ArPathPoint> points, std::optional<double> heading,
                           const ArPathOptions& options, double stopDistance)
    : points_(std::move(points)),
      heading_(heading),
      maxV_(std::max(options.maxVelocity, kMinSpeed)),
      maxW_(std::max(options.maxRotVelocity, 5.0) * kPi / 180.0),
      tolerance_(options.goalTolerance > 0 ? options.goalTolerance : 50),
      stopDistance_(stopDistance) {
  after_.assign(points_.size(), 0);
  // Summed from the goal backwards: points at 0, 300 and 700 mm along a line give 700, 400 and 0.
  for (std::size_t i = points_.size() - 1; i-- > 0;) {
    after_[i] = after_[i + 1] +
                std::hypot(points_[i + 1].x - points_[i].x, points_[i + 1].y - points_[i].y);
  }
}

// Both speeds shrink by the same ratio: 200 mm/s with 40 degrees per second, limited to 100,
// becomes 100 with 20.
void PathFollower::limit(Command& c, double velocity) {
  if (c.velocity <= velocity) return;
  // The same arc, slower.
  c.rotVelocity *= velocity / c.velocity;
  c.velocity = velocity;
}

PathFollower::Command PathFollower::steer(const Pose2& pose, double period) {
  const ArPathPoint& g = points_.back();
  const double toGoal = std::hypot(g.x - pose.x, g.y - pose.y);
  // Half the tolerance, so a robot that coasts a little still ends within it.
  if (turning_ || toGoal <= tolerance_ / 2) {
    lastVelocity_ = 0;
    if (!heading_) return {Command::Kind::Done, 0, 0};
    // Stays set, so drifting a little during the final turn does not start the robot driving
    // again.
    turning_ = true;
    const double err = wrap(*heading_ - pose.th);
    if (std::abs(err) <= kHeadingTolRad / 2) return {Command::Kind::Done, 0, 0};
    // Proportional, so the turn does not overshoot at the status rate.
    const double w = std::clamp(2.0 * err, -maxW_, maxW_);
    const double minW = 3.0 * kPi / 180.0;
    // Close to the heading the proportional rate would fade out: an error of 1.2 degrees asks for
    // 2.4 degrees per second and gets 3, in the same direction.
    return {Command::Kind::Drive, 0, degrees(std::abs(w) < minW ? std::copysign(minW, err) : w)};
  }

  // Progress along the path: the segment whose end the robot has not passed yet.
  double px = pose.x, py = pose.y;
  while (segment_ + 1 < points_.size()) {
    const ArPathPoint& a = points_[segment_];
    const ArPathPoint& b = points_[segment_ + 1];
    const double dx = b.x - a.x, dy = b.y - a.y;
    const double len2 = dx * dx + dy * dy;
    // How far along the segment the pose projects: 0 at its start, 1 at its end. Two equal points
    // give 1, which skips the segment and avoids dividing by zero.
    const double t = len2 > 0 ? ((pose.x - a.x) * dx + (pose.y - a.y) * dy) / len2 : 1;
    if (t < 1 || segment_ + 2 == points_.size()) {
      const double tc = std::clamp(t, 0.0, 1.0);
      px = a.x + tc * dx;
      py = a.y + tc * dy;
      break;
    }
    // Progress only moves forward, so a path that crosses itself does not pull the robot back to
    // an earlier leg.
    ++segment_;
  }
  // Holds only for a path of one point, as the loop otherwise stops on the last segment.
  if (segment_ + 1 >= points_.size()) {
    px = g.x;
    py = g.y;
  }

  // The look-ahead point: that far along the path from the projection, the goal at most.
  const double look = std::clamp(kLookAheadSeconds * lastVelocity_, kMinLookAhead, kMaxLookAhead);
  // The goal stands unless the path is longer than the look-ahead distance.
  double tx = g.x, ty = g.y;
  double left = look;
  double fromX = px, fromY = py;
  for (std::size_t i = segment_ + 1; i < points_.size(); ++i) {
    const double d = std::hypot(points_[i].x - fromX, points_[i].y - fromY);
    if (d >= left) {
      tx = fromX + (points_[i].x - fromX) * left / d;
      ty = fromY + (points_[i].y - fromY) * left / d;
      break;
    }
    // Distance used up to a corner is taken off: with 200 mm to go and a corner 150 away, the
    // point lies 50 past it.
    left -= d;
    fromX = points_[i].x;
    fromY = points_[i].y;
  }
  const std::size_t next = std::min(segment_ + 1, points_.size() - 1);
  const double remaining = std::hypot(points_[next].x - px, points_[next].y - py) + after_[next];

  const double c = std::cos(pose.th), s = std::sin(pose.th);
  const double dx = tx - pose.x, dy = ty - pose.y;
  // The look-ahead point in the robot's frame, x ahead and y to the left, so a positive alpha
  // means turning left.
  const double xr = c * dx + s * dy;
  const double yr = -s * dx + c * dy;
  const double alpha = std::atan2(yr, xr);
  if (std::abs(alpha) > kTurnInPlaceRad) {
    lastVelocity_ = 0;
    return {Command::Kind::Drive, 0, degrees(std::copysign(maxW_, alpha))};
  }
  const double d2 = xr * xr + yr * yr;
  // The circle through the robot, tangent to its heading, and the point. A point 200 mm away and
  // 100 to the left gives 0.005, a radius of 200 mm.
  const double curvature = d2 > 0 ? 2 * yr / d2 : 0;  // 1/mm
  double v = maxV_;
  // The highest speed that can still brake within the distance: 300 mm/s at 150 mm. The larger
  // distance is used, so a robot off the path does not slow down early just because its projection
  // is near the end.
  v = std::min(v, std::max(kMinSpeed, std::sqrt(2 * kDecel * std::max(remaining, toGoal))));
  // Limits acceleration to twice kDecel, which is 60 mm/s more per packet at 0.1 s.
  v = std::min(v, lastVelocity_ + 2 * kDecel * std::clamp(period, 0.02, 0.5));
  if (std::abs(curvature) * v > maxW_) v = maxW_ / std::abs(curvature);
  // The floor comes after the other limits, so from rest the robot gets at least 40 mm/s. That may
  // exceed what a tight arc allows, hence the clamp on w below.
  v = std::max(v, std::min(kMinSpeed, maxV_));
  double w = std::clamp(v * curvature, -maxW_, maxW_);
  lastVelocity_ = v;
  return {Command::Kind::Drive, v, degrees(w)};
}

}  // namespace aria_detail
