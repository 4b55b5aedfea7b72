/*
 * Simulates the motion, odometry and sonar of one robot. Commands store a goal in the translation
 * or rotation channel; retarget() applies speed changes that need no ramp, and advance()
 * integrates the rest in short steps, testing them against the world and stopping at a contact.
 * pose_ is kept in world coordinates and odometry is derived from it through odom0_, so resetting
 * the odometry moves only that origin. status() reports the state and also moves the sonar cycle
 * on, so calling it changes what the next packet holds.
 */
#include "robotsim/Robot.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

namespace robotsim {
namespace {

constexpr double kPi = std::numbers::pi;

// A typical ring: 8 front sonars from the left side round to the right, then 8 rear ones
// from the right round to the left, mounted on a body about 210 mm in radius.
std::array<SonarMount, Robot::kSonarCount> makeMounts() {
  constexpr double kAngles[Robot::kSonarCount] = {90,  50,   30,   10,   -10, -30, -50, -90,
                                                  -90, -130, -150, -170, 170, 150, 130, 90};
  std::array<SonarMount, Robot::kSonarCount> mounts{};
  for (int i = 0; i < Robot::kSonarCount; ++i) {
    const double a = kAngles[i] * kPi / 180.0;
    // Each half of the ring is an arc of radius 130 mm centred 80 mm ahead of or behind the
    // robot's centre: the front sonar at 10 degrees sits at x = 80 + 128 = 208 mm.
    const double offset = i < 8 ? 80.0 : -80.0;
    mounts[static_cast<std::size_t>(i)] = {offset + 130.0 * std::cos(a), 130.0 * std::sin(a), a};
  }
  return mounts;
}

const std::array<SonarMount, Robot::kSonarCount> kMounts = makeMounts();

std::int16_t clampToI16(double v) {
  // Rounds before clamping, so 40000 gives 32767 instead of overflowing the cast.
  return static_cast<std::int16_t>(std::clamp(std::lround(v), -32768L, 32767L));
}

// Radians as THPOS: 4096ths of a turn from -2048.
std::int16_t headingUnits(double th) {
  // The remainder lies within one turn either way and is then folded into -2048..2047: half a
  // turn, 2048 units, comes out as -2048.
  long units = std::lround(th * 4096.0 / (2 * kPi)) % 4096;
  if (units >= 2048) units -= 4096;
  if (units < -2048) units += 4096;
  return static_cast<std::int16_t>(units);
}

constexpr double kStepSeconds = 0.01;  // sub-steps, so a wall is met where it stands
constexpr double kMinMoveSpeed = 20;   // mm/s: a decelerating MOVE still arrives

double radians(double deg) { return deg * kPi / 180.0; }
double sign(double v) { return v < 0 ? -1.0 : 1.0; }

// Exact integration of a constant-velocity arc, so long steps stay accurate.
Pose arc(const Pose& p, double v, double w, double dt) {
  Pose q = p;
  // The arc formula divides by w, so a turn rate near zero takes the straight line.
  if (std::abs(w) < 1e-9) {
    q.x += v * dt * std::cos(p.th);
    q.y += v * dt * std::sin(p.th);
  } else {
    const double th1 = p.th + w * dt;
    // The radius is v / w: from heading 0, 100 mm/s at 1 rad/s for a quarter turn ends at x +100,
    // y +100.
    q.x += v / w * (std::sin(th1) - std::sin(p.th));
    q.y -= v / w * (std::cos(th1) - std::cos(p.th));
    q.th = th1;
  }
  return q;
}

double approach(double from, double to, double maxChange) {
  if (to > from) return std::min(to, from + maxChange);
  return std::max(to, from - maxChange);
}

}  // namespace

Robot::Robot(std::shared_ptr<const World> world, Pose start)
    : world_(world ? std::move(world) : std::make_shared<const World>(World::defaultRoom())),
      start_(start),
      pose_(start),
      odom0_(start) {}

const SonarMount& Robot::sonarMount(int index) {
  // Indexes past the ring wrap round, so 16 is sonar 0; they must not be negative.
  return kMounts[static_cast<std::size_t>(index % kSonarCount)];
}

void Robot::reset() { *this = Robot(world_, start_); }

void Robot::open() {
  sonar_ = true;
  setMotorsEnabled(false);
  buzzer_ = true;
  held_ = false;
}

void Robot::close() {
  stopNow();
  motors_ = false;
  sonar_ = false;
  buzzer_ = true;
  held_ = false;
  transMax_ = kMaxTransVel;
  rotMax_ = kMaxRotVel;
  transAcc_ = transDecel_ = 0;
}

void Robot::setMotorsEnabled(bool on) {
  // Repeating the current state leaves a running command alone; only a change clears both
  // channels.
  if (on != motors_) stopNow();
  motors_ = on;
  retarget();
}

void Robot::setTransVel(int mmPerSecond) {
  moveLeft_.reset();
  transCmd_ = std::clamp(mmPerSecond, -kMaxTransVel, kMaxTransVel);
  retarget();
}

void Robot::setRotVel(int degPerSecond) {
  headingGoal_.reset();
  // No retarget() here: rotation has no ramp, and rotNow() reads the command whenever it is
  // needed.
  rotCmd_ = std::clamp(degPerSecond, -kMaxRotVel, kMaxRotVel);
}

void Robot::move(int mm) {
  // transTarget() falls back to this value once the distance is used up, so it must be 0 for the
  // robot to stay put.
  transCmd_ = 0;
  moveLeft_ = static_cast<double>(mm);
  retarget();
}

void Robot::setHeading(int deg) {
  rotCmd_ = 0;
  // Stored in world radians: with the odometric origin at 90 degrees, a heading of 30 is kept as
  // 120.
  headingGoal_ = std::remainder(odom0_.th + radians(deg), 2 * kPi);
}

void Robot::turnBy(int deg) {
  rotCmd_ = 0;
  // Wrapping makes the turn take the shorter way: 270 degrees to the left is driven as 90 to the
  // right.
  headingGoal_ = std::remainder(pose_.th + radians(deg), 2 * kPi);
}

void Robot::setWheels(int leftMmPerSecond, int rightMmPerSecond) {
  moveLeft_.reset();
  headingGoal_.reset();
  // Left 100 and right 300 give 200 mm/s forward and 200 / 330 rad/s, about 34.7 deg/s. The limits
  // are applied later, where the commands are read.
  transCmd_ = (leftMmPerSecond + rightMmPerSecond) / 2.0;
  rotCmd_ = (rightMmPerSecond - leftMmPerSecond) / kTrackMm * 180.0 / kPi;
  retarget();
}

void Robot::setMaxTransVel(int mmPerSecond) {
  // The stored velocity command is not changed, so raising the limit again brings its full speed
  // back.
  transMax_ = std::min(std::abs(mmPerSecond), kMaxTransVel);
  retarget();
}

void Robot::setMaxRotVel(int degPerSecond) {
  rotMax_ = std::min(std::abs(degPerSecond), kMaxRotVel);
}

void Robot::setTransAccel(int mmPerSecond2) {
  if (mmPerSecond2 > 0) {
    transAcc_ = std::min(mmPerSecond2, kMaxTransAcc);
  } else if (mmPerSecond2 < 0) {
    transDecel_ = std::min(-mmPerSecond2, kMaxTransAcc);
  } else {
    transAcc_ = transDecel_ = 0;
  }
  retarget();
}

void Robot::stop() {
  transCmd_ = 0;
  rotCmd_ = 0;
  moveLeft_.reset();
  headingGoal_.reset();
  retarget();
}

void Robot::stopNow() {
  stop();
  // stop() leaves speed_ to ramp down when a deceleration is set, so it is cleared separately.
  speed_ = 0;
}

void Robot::resetOdometry() {
  // The set-point of a running turn stays where it is in the world.
  odom0_ = pose_;
}

void Robot::carry(const Pose& world) {
  // The odometric pose and the turn must both be taken before pose_ is overwritten, as they depend
  // on the old one.
  const Pose odo = pose();
  const double turn = std::remainder(world.th - pose_.th, 2 * kPi);
  pose_ = {world.x, world.y, std::remainder(world.th, 2 * kPi)};
  // The origin that makes the odometric pose read `odo` here: pose_ = odom0_ + R(odom0_.th) odo.
  odom0_.th = std::remainder(pose_.th - odo.th, 2 * kPi);
  // Example: a robot reading 100, 0, 0 is set down at 0, 0 facing 90 degrees. The origin becomes
  // 0, -100 at 90 degrees, from where it still reads 100, 0, 0.
  const double c = std::cos(odom0_.th), s = std::sin(odom0_.th);
  odom0_.x = pose_.x - (c * odo.x - s * odo.y);
  odom0_.y = pose_.y - (s * odo.x + c * odo.y);
  if (headingGoal_) headingGoal_ = std::remainder(*headingGoal_ + turn, 2 * kPi);
  start_ = pose_;
  stalled_ = false;
  bumps_ = 0;
}

void Robot::setSonar(bool on) { sonar_ = on; }

void Robot::setBuzzer(bool on) { buzzer_ = on; }

void Robot::setHeld(bool held) {
  held_ = held;
  retarget();
}

double Robot::transTarget() const {
  if (!driven()) return 0;
  if (moveLeft_) {
    const double left = *moveLeft_;
    // sign(0) is 1, so without this case a distance of zero would drive forward.
    if (left == 0) return 0;
    double mag = transMax_;
    // Slow down in time to stop at the distance, as the deceleration allows.
    if (transDecel_ > 0) {
      // With a deceleration of 200 and 100 mm left the root gives 200 mm/s. It falls towards 0
      // near the end, where the minimum speed takes over unless the maximum is lower still.
      mag = std::min(mag, std::max(std::sqrt(2.0 * transDecel_ * std::abs(left)),
                                   std::min<double>(transMax_, kMinMoveSpeed)));
    }
    return sign(left) * mag;
  }
  return std::clamp<double>(transCmd_, -transMax_, transMax_);
}

double Robot::rotNow() const {
  if (!driven()) return 0;
  if (headingGoal_) {
    const double err = std::remainder(*headingGoal_ - pose_.th, 2 * kPi);
    if (std::abs(err) < 1e-9) return 0;
    // Full speed right up to the goal; advance() shortens its last step so the turn does not
    // overshoot.
    return sign(err) * radians(rotMax_);
  }
  return radians(std::clamp<double>(rotCmd_, -rotMax_, rotMax_));
}

void Robot::retarget() {
  if (!driven()) {
    speed_ = 0;
    return;
  }
  const double target = transTarget();
  // A reversal counts as slowing down: at 200 with a target of -300 the product is negative, so
  // the deceleration applies until the speed has crossed zero.
  const bool speedingUp = target * speed_ >= 0 && std::abs(target) > std::abs(speed_);
  if ((speedingUp ? transAcc_ : transDecel_) == 0) speed_ = target;
}

void Robot::contact(double velocity) {
  stalled_ = true;
  // Turning on the spot has velocity 0 and counts as a front contact. A forward hit gives 0xFF01.
  bumps_ = kStallBits | (velocity >= 0 ? kFrontBumpers : kRearBumpers);
  stopNow();
}

void Robot::advance(double seconds, std::span<const Circle> others) {
  retarget();
  // Overlapping already (another robot came too close): let it move out rather than stick.
  const bool free = !world_->collides(disc(), others);
  double left = seconds;
  while (left > 0) {
    double dt = std::min(left, kStepSeconds);
    const double target = transTarget();
    const double v0 = speed_;
    const bool speedingUp = target * v0 >= 0 && std::abs(target) > std::abs(v0);
    const int rate = speedingUp ? transAcc_ : transDecel_;
    double v1 = rate == 0 ? target : approach(v0, target, rate * dt);
    // The mean speed gives the distance covered under constant acceleration: from 0 to 5 mm/s in
    // 10 ms is 0.025 mm.
    const double vm = (v0 + v1) / 2;
    const double w = rotNow();
    // vm can be 0 while the speed passes through zero, as from -1 to 1, so v1 is tested too.
    // Leaving here keeps the stall bits, since nothing moved.
    if (vm == 0 && v1 == 0 && w == 0) {
      speed_ = 0;
      break;
    }
    // Stop exactly where a MOVE or a turn ends.
    double dtMove = std::numeric_limits<double>::infinity();
    double dtTurn = dtMove;
    // With 1 mm left at 200 mm/s the step is cut to 5 ms.
    if (moveLeft_ && vm != 0) dtMove = std::abs(*moveLeft_ / vm);
    if (headingGoal_ && w != 0) {
      dtTurn = std::abs(std::remainder(*headingGoal_ - pose_.th, 2 * kPi) / w);
    }
    dt = std::min({dt, dtMove, dtTurn});
    const bool endMove = dtMove <= dt;
    const bool endTurn = dtTurn <= dt;

    Pose next = arc(pose_, vm, w, dt);
    // Takes the goal itself, so that no rounding error is left to turn through.
    if (endTurn) next.th = *headingGoal_;
    if (free && world_->collides({{next.x, next.y}, kRobotRadiusMm}, others)) {
      // The last fraction of the step that is still clear: the point of contact.
      double lo = 0, hi = 1;
      // lo stays on the clear side and hi on the blocked one, so the pose taken from lo does not
      // overlap; 30 halvings narrow the gap to a billionth of the step.
      for (int i = 0; i < 30; ++i) {
        const double mid = (lo + hi) / 2;
        const Pose p = arc(pose_, vm, w, dt * mid);
        (world_->collides({{p.x, p.y}, kRobotRadiusMm}, others) ? hi : lo) = mid;
      }
      pose_ = arc(pose_, vm, w, dt * lo);
      pose_.th = std::remainder(pose_.th, 2 * kPi);
      // Both channels are cleared and the rest of the time is given up, so the robot needs a new
      // command to move again.
      contact(vm);
      return;
    }
    pose_ = next;
    stalled_ = false;
    speed_ = endMove ? 0 : v1;
    if (moveLeft_) {
      *moveLeft_ -= vm * dt;
      if (endMove) moveLeft_.reset();
    }
    if (endTurn) headingGoal_.reset();
    // Only the time really used is taken off, so after a shortened step the other channel goes on
    // for the remainder.
    left -= dt;
  }
  pose_.th = std::remainder(pose_.th, 2 * kPi);
}

Pose Robot::pose() const {
  // Undoes the origin's shift and rotation: with the origin at 0, 0 facing 90 degrees, world 0,
  // 100 reads as x = 100, y = 0.
  const double c = std::cos(odom0_.th), s = std::sin(odom0_.th);
  const double dx = pose_.x - odom0_.x, dy = pose_.y - odom0_.y;
  return {c * dx + s * dy, -s * dx + c * dy, std::remainder(pose_.th - odom0_.th, 2 * kPi)};
}

int Robot::transVel() const {
  // Reports the limit with the direction of travel, not the lower speed while braking.
  if (moveLeft_) return static_cast<int>(sign(*moveLeft_)) * transMax_;
  return static_cast<int>(std::lround(std::clamp<double>(transCmd_, -transMax_, transMax_)));
}

int Robot::rotVel() const {
  if (headingGoal_) {
    return static_cast<int>(sign(std::remainder(*headingGoal_ - pose_.th, 2 * kPi))) * rotMax_;
  }
  return static_cast<int>(std::lround(std::clamp<double>(rotCmd_, -rotMax_, rotMax_)));
}

std::optional<double> Robot::headingTarget() const {
  if (!headingGoal_) return std::nullopt;
  return std::remainder(*headingGoal_ - odom0_.th, 2 * kPi);
}

int Robot::leftWheel() const {
  // Each wheel is half the track, 165 mm, from the centre: turning left at 90 deg/s on the spot
  // gives -259 here and 259 on the right.
  return clampToI16((driven() ? speed_ : 0.0) - rotNow() * kTrackMm / 2);
}

int Robot::rightWheel() const {
  return clampToI16((driven() ? speed_ : 0.0) + rotNow() * kTrackMm / 2);
}

std::uint16_t Robot::sonarRange(int index, std::span<const Circle> others) const {
  const SonarMount& m = sonarMount(index);
  const double c = std::cos(pose_.th), s = std::sin(pose_.th);
  // Rotates the mount from the robot's frame into the world before casting the ray.
  const Vec2 from{pose_.x + m.x * c - m.y * s, pose_.y + m.x * s + m.y * c};
  const auto range = world_->castRay(from, pose_.th + m.angle, kNoEcho, others);
  if (!range) return kNoEcho;
  return static_cast<std::uint16_t>(std::lround(*range));
}

proto::StatusPacket Robot::status(std::span<const Circle> others) {
  proto::StatusPacket s;
  s.type = moving() ? proto::kTypeStatusMoving : proto::kTypeStatusStopped;
  // Two's complement masking wraps negative positions the same way the counters do.
  const Pose odo = pose();
  s.xPos = static_cast<std::uint16_t>(std::llround(odo.x) & 0x7FFF);
  s.yPos = static_cast<std::uint16_t>(std::llround(odo.y) & 0x7FFF);
  s.thPos = headingUnits(odo.th);
  s.leftVel = static_cast<std::int16_t>(leftWheel());
  s.rightVel = static_cast<std::int16_t>(rightWheel());
  s.battery = kBatteryDeciVolts;
  s.stallAndBumpers = stallAndBumpers();
  // Outside a turn to a set-point the current heading is sent instead.
  s.control = headingGoal_ ? headingUnits(*headingTarget()) : s.thPos;
  s.flags = static_cast<std::uint16_t>((motors_ ? proto::kFlagMotorsEnabled : 0) |
                                       (sonar_ ? proto::kFlagSonarMask : 0));
  if (sonar_) {
    // Four readings a packet take the ring round in four packets. The position in the cycle
    // outlasts the call, and stands still while the sonar is off.
    for (int i = 0; i < kReadingsPerPacket; ++i) {
      s.sonar.push_back({static_cast<std::uint8_t>(nextSonar_), sonarRange(nextSonar_, others)});
      nextSonar_ = (nextSonar_ + 1) % kSonarCount;
    }
  }
  s.batteryX10 = kBatteryDeciVolts;
  s.chargeState = 0;
  return s;
}

}  // namespace robotsim
