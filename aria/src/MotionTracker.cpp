/*
 * Follows one position motion at a time from the status stream and, for a path, turns each pose
 * into velocity commands for the caller to send. A program command or startPath() records a target
 * together with the packet number it was given at; onStatus() then judges only later packets. A
 * motion ends through finishLocked(), which stores the result and wakes the threads in wait(). One
 * mutex guards this state, and the methods named Locked expect it held. Only the waiter count and
 * the path flag are atomics, so that commanding() needs no lock.
 */
#include "MotionTracker.h"

#include <cmath>
#include <numbers>

namespace aria_detail {
namespace {

constexpr double kPi = std::numbers::pi;
double radians(double deg) { return deg * kPi / 180.0; }
// Brings an angle into -pi..pi, so a difference is the short way round: 190 degrees becomes -170.
double wrap(double a) { return std::remainder(a, 2 * kPi); }
bool stalled(const ArRobotStatus& s) { return s.stallLeft || s.stallRight; }
bool standing(const ArRobotStatus& s) {
  return s.leftVelocity == 0 && s.rightVelocity == 0 && !s.moving;
}

proto::Bytes velocity(double mmPerSecond) {
  return proto::encodeIntCommand(proto::cmd::VEL,
                                 static_cast<std::int16_t>(std::lround(mmPerSecond)));
}
proto::Bytes rotation(double degPerSecond) {
  return proto::encodeIntCommand(proto::cmd::RVEL,
                                 static_cast<std::int16_t>(std::lround(degPerSecond)));
}

}  // namespace

MotionTracker::MotionTracker() { sonar_.setRing(defaultSonarRing()); }

void MotionTracker::setRing(const std::vector<ArSonarMount>& ring) {
  std::lock_guard lock(mu_);
  sonar_.setRing(ring);
}

void MotionTracker::reset() {
  {
    std::lock_guard lock(mu_);
    if (active_) finishLocked(ArMotionResult::LinkLost);
    result_ = ArMotionResult::NoMotion;
    sonar_.clear();
  }
  cv_.notify_all();
}

// Finishing the old motion must come first: previous_ then holds its final result, which wait()
// hands to a thread that wakes only after the new motion began.
void MotionTracker::startLocked(Kind kind, const ArRobotStatus& latest) {
  if (active_) finishLocked(ArMotionResult::Superseded);
  previous_ = result_;
  ++started_;
  active_ = true;
  kind_ = kind;
  commandPacket_ = latest.statusPackets;
  // A stall already showing now belongs to whatever came before, so onStatus() forgives it for one
  // packet.
  staleStall_ = stalled(latest);
  standing_ = 0;
  targetX_.reset();
  targetY_.reset();
  targetTh_.reset();
  tolerance_ = kMoveToleranceMm;
  follower_.reset();
  stopSent_ = false;
  blockedUntil_.reset();
}

void MotionTracker::finishLocked(ArMotionResult result) {
  active_ = false;
  result_ = result;
  follower_.reset();
  pathActive_.store(false, std::memory_order_release);
  cv_.notify_all();
}

void MotionTracker::programCommand(std::uint8_t command, std::int16_t argument, bool stop,
                                   const ArRobotStatus& latest) {
  std::lock_guard lock(mu_);
  // Tested before the command code, so a stop cancels whichever command carries it.
  if (stop) {
    if (active_) finishLocked(ArMotionResult::Cancelled);
    return;
  }
  switch (command) {
    case proto::cmd::MOVE:
      startLocked(Kind::Move, latest);
      // The target is projected along the heading of the latest status. A negative argument lies
      // behind: from x 1000 at heading 0, -500 gives x 500.
      targetX_ = latest.x + argument * std::cos(latest.heading);
      targetY_ = latest.y + argument * std::sin(latest.heading);
      break;
    case proto::cmd::HEAD:
      startLocked(Kind::Heading, latest);
      targetTh_ = wrap(radians(argument));
      break;
    case proto::cmd::DHEAD:
      startLocked(Kind::Heading, latest);
      targetTh_ = wrap(latest.heading + radians(argument));
      break;
    default:
      // No new motion is counted here, so a waiter finds its own number unchanged and reads
      // Superseded from result_.
      if (active_) finishLocked(ArMotionResult::Superseded);
      break;
  }
}

void MotionTracker::startPath(std::vector<ArPathPoint> points, std::optional<double> headingRad,
                              const ArPathOptions& options, double stopDistance,
                              const ArRobotStatus& latest) {
  std::lock_guard lock(mu_);
  // Must precede the lines below, since it clears the follower and the targets and restores the
  // default tolerance.
  startLocked(Kind::Path, latest);
  // The robot's position becomes the first point, so the follower has at least one; with an empty
  // list it is also the goal.
  points.insert(points.begin(), ArPathPoint{latest.x, latest.y});
  follower_ = std::make_unique<PathFollower>(std::move(points), headingRad, options, stopDistance);
  targetX_ = follower_->goal().x;
  targetY_ = follower_->goal().y;
  targetTh_ = headingRad;
  tolerance_ = follower_->goalTolerance();
  lastPacket_ = latest.received;
  // A negative wait counts as zero, and then the first blocked packet ends the motion.
  clearWait_ = std::chrono::milliseconds(std::max(options.clearWaitMs, 0));
  pathActive_.store(true, std::memory_order_release);
}

void MotionTracker::end(ArMotionResult result) {
  std::lock_guard lock(mu_);
  if (active_) finishLocked(result);
}

bool MotionTracker::atTargetLocked(const ArRobotStatus& s) const {
  if (targetX_ && std::hypot(*targetX_ - s.x, *targetY_ - s.y) > tolerance_) return false;
  // The difference is wrapped, so 179.5 and -179.5 degrees are 1 degree apart, not 359.
  if (targetTh_ && std::abs(wrap(*targetTh_ - s.heading)) > kHeadingToleranceRad) return false;
  return true;
}

std::vector<proto::Bytes> MotionTracker::onStatus(const ArRobotStatus& status,
                                                  const proto::StatusPacket& packet) {
  std::vector<proto::Bytes> out;
  std::lock_guard lock(mu_);
  // Done before the early return, so the readings are already current when a path starts.
  sonar_.update(packet, status.statusPackets);
  // Seconds since the last packet, 0.1 when there was none. The bounds keep a burst or a gap from
  // distorting the speed computation: a 2 s gap counts as 0.5 s.
  const double period =
      lastPacket_.time_since_epoch().count() == 0
          ? 0.1
          : std::clamp(std::chrono::duration<double>(status.received - lastPacket_).count(), 0.02,
                       0.5);
  lastPacket_ = status.received;
  if (!active_ || status.statusPackets <= commandPacket_) return out;

  const auto stop = [&](ArMotionResult result) {
    out.push_back(proto::encodeCommand(proto::cmd::STOP));
    finishLocked(result);
  };
  // With stall bits set at packet 40 when the command went out, a stall in 41 is ignored and one
  // in 42 ends the motion. If 41 is free of it, a later stall counts at once.
  if (stalled(status)) {
    // A stall left from before the command shows in the packet in flight at most.
    if (!staleStall_ || status.statusPackets > commandPacket_ + 1) {
      stop(ArMotionResult::Stalled);
      return out;
    }
  } else {
    staleStall_ = false;
  }

  if (follower_) {
    const Pose2 pose{status.x, status.y, status.heading};
    const std::uint64_t n = status.statusPackets;
    const auto command = follower_->step(
        pose, period, [&](double v) { return sonar_.clearance(true, v, period, n); });
    using K = PathFollower::Command::Kind;
    // The first blocked packet sends STOP and sets a deadline. Further blocked packets send
    // nothing, until one received at or after the deadline ends the motion as Obstacle.
    if (command.kind == K::Blocked) {
      if (!blockedUntil_) {
        if (!stopSent_) out.push_back(proto::encodeCommand(proto::cmd::STOP));
        stopSent_ = true;
        follower_->resetSpeed();
        if (clearWait_.count() <= 0) {
          finishLocked(ArMotionResult::Obstacle);
          return out;
        }
        blockedUntil_ = status.received + clearWait_;
      } else if (status.received >= *blockedUntil_) {
        finishLocked(ArMotionResult::Obstacle);
      }
      return out;
    }
    // The way is free again, so a later obstacle gets the full wait.
    blockedUntil_.reset();
    // Done is not yet Reached: STOP goes out once, then the standing check below decides. If the
    // robot drifts off the goal meanwhile, the follower drives again and the count restarts.
    if (command.kind == K::Done) {
      if (!stopSent_) out.push_back(proto::encodeCommand(proto::cmd::STOP));
      stopSent_ = true;
    } else {
      stopSent_ = false;
      standing_ = 0;
      out.push_back(velocity(command.velocity));
      out.push_back(rotation(command.rotVelocity));
      return out;
    }
  }

  standing_ = standing(status) ? standing_ + 1 : 0;
  // Standing alone proves nothing, as the robot also stands before it sets off, so the target must
  // match too. Three standing packets in a row are needed; one with movement resets the count.
  if (standing_ >= kStandingPackets && atTargetLocked(status)) {
    finishLocked(ArMotionResult::Reached);
  }
  return out;
}

ArMotionResult MotionTracker::wait(std::chrono::milliseconds timeout) {
  waiters_.fetch_add(1, std::memory_order_acq_rel);
  std::unique_lock lock(mu_);
  const std::uint64_t mine = started_;
  // The motion number is checked as well, because a new motion may set active_ again before this
  // thread gets the mutex back.
  const bool done = cv_.wait_for(lock, timeout, [&] { return !active_ || started_ != mine; });
  ArMotionResult r = result_;
  if (!done) {
    r = ArMotionResult::TimedOut;
  } else if (started_ == mine + 1) {
    r = previous_;
  } else if (started_ != mine) {
    r = ArMotionResult::Superseded;
  }
  lock.unlock();
  waiters_.fetch_sub(1, std::memory_order_acq_rel);
  return r;
}

bool MotionTracker::moveDone() const {
  std::lock_guard lock(mu_);
  return !active_ || kind_ == Kind::Heading;
}

bool MotionTracker::headingDone() const {
  std::lock_guard lock(mu_);
  // A path without a final heading has no heading to wait for.
  return !active_ || kind_ == Kind::Move || (kind_ == Kind::Path && !targetTh_);
}

}  // namespace aria_detail
