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
    const double offset = i < 8 ? 80.0 : -80.0;
    mounts[static_cast<std::size_t>(i)] = {offset + 130.0 * std::cos(a), 130.0 * std::sin(a), a};
  }
  return mounts;
}

const std::array<SonarMount, Robot::kSonarCount> kMounts = makeMounts();

std::int16_t clampToI16(double v) {
  return static_cast<std::int16_t>(std::clamp(std::lround(v), -32768L, 32767L));
}

}  // namespace

Robot::Robot(Room room, const Obstacles* obstacles) : room_(room), obstacles_(obstacles) {}

void Robot::reset() { *this = Robot(room_, obstacles_); }

const SonarMount& Robot::sonarMount(int index) {
  return kMounts[static_cast<std::size_t>(index % kSonarCount)];
}

void Robot::open() {
  sonar_ = true;
  setMotorsEnabled(false);
  buzzer_ = true;
  held_ = false;
}

void Robot::close() {
  stop();
  motors_ = false;
  sonar_ = false;
  buzzer_ = true;
  held_ = false;
}

void Robot::setMotorsEnabled(bool on) {
  if (on != motors_) stop();
  motors_ = on;
}

void Robot::setTransVel(int mmPerSecond) {
  transVel_ = std::clamp(mmPerSecond, -kMaxTransVel, kMaxTransVel);
}

void Robot::setRotVel(int degPerSecond) {
  rotVel_ = std::clamp(degPerSecond, -kMaxRotVel, kMaxRotVel);
}

void Robot::stop() {
  transVel_ = 0;
  rotVel_ = 0;
}

void Robot::resetOdometry() { pose_ = Pose{}; }

void Robot::setSonar(bool on) { sonar_ = on; }

void Robot::setBuzzer(bool on) { buzzer_ = on; }

void Robot::setHeld(bool held) { held_ = held; }

double Robot::effectiveTrans() const { return motors_ && !held_ ? transVel_ : 0.0; }

double Robot::effectiveRot() const { return motors_ && !held_ ? rotVel_ * kPi / 180.0 : 0.0; }

void Robot::advance(double seconds) {
  if (seconds <= 0) return;
  const double v = effectiveTrans();
  const double w = effectiveRot();
  // Exact integration of a constant-velocity arc, so long steps stay accurate.
  if (std::abs(w) < 1e-9) {
    pose_.x += v * seconds * std::cos(pose_.th);
    pose_.y += v * seconds * std::sin(pose_.th);
  } else {
    const double th1 = pose_.th + w * seconds;
    pose_.x += v / w * (std::sin(th1) - std::sin(pose_.th));
    pose_.y -= v / w * (std::cos(th1) - std::cos(pose_.th));
    pose_.th = th1;
  }
  pose_.th = std::remainder(pose_.th, 2 * kPi);
}

int Robot::leftWheel() const {
  return clampToI16(effectiveTrans() - effectiveRot() * kTrackMm / 2);
}

int Robot::rightWheel() const {
  return clampToI16(effectiveTrans() + effectiveRot() * kTrackMm / 2);
}

std::uint16_t Robot::sonarRange(int index) const {
  const SonarMount& m = kMounts[static_cast<std::size_t>(index % kSonarCount)];
  const double c = std::cos(pose_.th), s = std::sin(pose_.th);
  const double px = pose_.x + m.x * c - m.y * s;
  const double py = pose_.y + m.x * s + m.y * c;
  const double dx = std::cos(pose_.th + m.angle), dy = std::sin(pose_.th + m.angle);

  double best = std::numeric_limits<double>::infinity();
  auto tryWall = [&](double t, double along, double lo, double hi) {
    if (t > 0 && along >= lo && along <= hi) best = std::min(best, t);
  };
  if (std::abs(dx) > 1e-12) {
    for (double wx : {room_.minX, room_.maxX}) {
      const double t = (wx - px) / dx;
      tryWall(t, py + t * dy, room_.minY, room_.maxY);
    }
  }
  if (std::abs(dy) > 1e-12) {
    for (double wy : {room_.minY, room_.maxY}) {
      const double t = (wy - py) / dy;
      tryWall(t, px + t * dx, room_.minX, room_.maxX);
    }
  }
  if (obstacles_) best = std::min(best, obstacles_->range(px, py, dx, dy));
  if (!(best < kNoEcho)) return kNoEcho;
  return static_cast<std::uint16_t>(std::lround(best));
}

proto::StatusPacket Robot::status() {
  proto::StatusPacket s;
  s.type = moving() ? proto::kTypeStatusMoving : proto::kTypeStatusStopped;
  // Two's complement masking wraps negative positions the same way the counters do.
  s.xPos = static_cast<std::uint16_t>(std::llround(pose_.x) & 0x7FFF);
  s.yPos = static_cast<std::uint16_t>(std::llround(pose_.y) & 0x7FFF);
  long th = std::lround(pose_.th * 4096.0 / (2 * kPi)) % 4096;
  if (th >= 2048) th -= 4096;
  if (th < -2048) th += 4096;
  s.thPos = static_cast<std::int16_t>(th);
  s.leftVel = static_cast<std::int16_t>(leftWheel());
  s.rightVel = static_cast<std::int16_t>(rightWheel());
  s.battery = kBatteryDeciVolts;
  s.control = s.thPos;
  s.flags = static_cast<std::uint16_t>((motors_ ? proto::kFlagMotorsEnabled : 0) |
                                       (sonar_ ? proto::kFlagSonarMask : 0));
  if (sonar_) {
    for (int i = 0; i < kReadingsPerPacket; ++i) {
      s.sonar.push_back({static_cast<std::uint8_t>(nextSonar_), sonarRange(nextSonar_)});
      nextSonar_ = (nextSonar_ + 1) % kSonarCount;
    }
  }
  s.batteryX10 = kBatteryDeciVolts;
  s.chargeState = 0;
  return s;
}

}  // namespace robotsim
