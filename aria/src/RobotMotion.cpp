// Motion commands, their waits and paths, and the motion dead-man.
#include "RobotCycle.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Log.h"
#include "Timings.h"

namespace aria_detail {

// Sends the commands that move or stop the robot, and a STOP when the program falls silent while a
// motion is in force. Program commands (send) and the tracker's own (runMotion) take turns under
// motionSendMu_, and noteSent records each successful one for the dead-man. The cycle sleeps no
// longer than motionDeadline allows and calls checkMotionTimeout as it loops. Waits and paths
// build on the tracker and on the status last published to the board.
bool isMotionCommand(std::uint8_t command) {
  switch (command) {
    case proto::cmd::VEL:
    case proto::cmd::RVEL:
    case proto::cmd::VEL2:
    case proto::cmd::MOVE:
    case proto::cmd::HEAD:
    case proto::cmd::DHEAD: return true;
    default: return false;
  }
}

// Only ENABLE with a zero argument counts as a stop: 01 00 in bytes 5 and 6 does not, nor does a
// packet too short to hold them.
bool isStopCommand(std::uint8_t command, const proto::Bytes& packet) {
  if (command == proto::cmd::STOP || command == proto::cmd::ESTOP) return true;
  // ENABLE 0: FA FB count 04 3B 00 00 ...
  return command == proto::cmd::ENABLE && packet.size() >= 7 && packet[5] == 0 && packet[6] == 0;
}

std::optional<Clock::time_point> RobotImpl::motionDeadline() const {
  const int ms = motionTimeoutMs_.load(std::memory_order_relaxed);
  if (ms <= 0 || !motionInForce_.load(std::memory_order_acquire)) return std::nullopt;
  // A program waiting on a motion, or running goTo/followPath, is commanding.
  if (tracker_.commanding()) return std::nullopt;
  // With a timeout of 500 ms and the last command at 1000 ms, the moment is 1500 ms.
  return Clock::time_point(Clock::duration(lastCommand_.load(std::memory_order_relaxed))) +
         std::chrono::milliseconds(ms);
}

// False only when the STOP could not be sent, which runCycle treats as a lost connection. The flag
// is cleared before the send, so one lapse gives one STOP and not one per turn of the loop; the
// next motion command arms it again.
bool RobotImpl::checkMotionTimeout(Link& link, Clock::time_point now) {
  const auto due = motionDeadline();
  if (!due || now < *due) return true;
  bool inForce = true;
  // A motion command sent meanwhile starts its own wait.
  if (!motionInForce_.compare_exchange_strong(inForce, false)) return true;
  // The STOP first: a slow log function (or a Python handler waiting for the GIL) must not
  // keep the robot driving.
  const auto s = cycleSend(link, proto::cmd::STOP);
  if (!s) return true;  // being closed: CLOSE has gone out
  const bool sent = *s == IoStatus::Ok;
  const int ms = motionTimeoutMs_.load(std::memory_order_relaxed);
  warn("no command for " + describe(std::chrono::milliseconds(ms)) +
       " while a motion command was in force: sent STOP (setMotionTimeout)");
  return sent;
}

// Any command noted here renews the time, even one that neither moves nor stops the robot. The
// cycle's PULSE goes through cycleSend and is not noted, so keeping the session alive does not
// hold off the dead-man. The time is stored before the flag is released, so a reader that sees the
// flag raised also sees a time at least that recent.
void RobotImpl::noteSent(const proto::Bytes& packet) {
  const std::uint8_t command = packet.size() > 3 ? packet[3] : 0;
  lastCommand_.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
  if (isMotionCommand(command)) {
    motionInForce_.store(true, std::memory_order_release);
  } else if (isStopCommand(command, packet)) {
    motionInForce_.store(false, std::memory_order_release);
  }
}

bool RobotImpl::send(const proto::Bytes& packet) {
  std::shared_ptr<Link> link;
  {
    std::lock_guard lock(mu_);
    if (!connected_) return false;
    link = link_;
  }
  const std::uint8_t command = packet.size() > 3 ? packet[3] : 0;
  const bool stop = isStopCommand(command, packet);
  if (!stop && !isMotionCommand(command)) {
    if (link->send(packet) != IoStatus::Ok) return false;
    noteSent(packet);
    return true;
  }
  std::int16_t argument = 0;
  if (packet.size() >= 7) {
    // Bytes 5 and 6 are the magnitude, low byte first, and byte 4 gives the sign: 2C 01 is 44 +
    // 256 = 300, or -300 when byte 4 is 0x1B.
    const int magnitude = packet[5] | packet[6] << 8;
    argument = static_cast<std::int16_t>(packet[4] == 0x1B ? -magnitude : magnitude);
  }
  std::lock_guard order(motionSendMu_);
  // The tracker learns of the command before it goes out, and under the lock, so runMotion cannot
  // slip a follower's command in between. If the send fails, the motion is ended as LinkLost.
  tracker_.programCommand(command, argument, stop, board_.read().status);
  if (link->send(packet) != IoStatus::Ok) {
    tracker_.end(ArMotionResult::LinkLost);
    return false;
  }
  noteSent(packet);
  return true;
}

bool RobotImpl::runMotion(Link& link, const ArRobotStatus& published,
                          const proto::StatusPacket& packet) {
  std::lock_guard order(motionSendMu_);
  // The first failed send drops the remaining commands. Those sent are noted like the program's
  // own and renew the dead-man.
  for (const proto::Bytes& p : tracker_.onStatus(published, packet)) {
    if (link.send(p) != IoStatus::Ok) {
      tracker_.end(ArMotionResult::LinkLost);
      return false;
    }
    noteSent(p);
  }
  return true;
}

ArMotionResult RobotImpl::waitForMotion(int timeoutMs) {
  const ArMotionResult r = tracker_.wait(std::chrono::milliseconds(std::max(timeoutMs, 0)));
  // The dead-man counts from the end of the wait, as from a command.
  lastCommand_.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
  // A wait that ran out while the robot was no longer connected is reported as the lost link.
  if (r == ArMotionResult::TimedOut && !connected()) return ArMotionResult::LinkLost;
  return r;
}

bool RobotImpl::waitUntil(const std::function<bool(const ArRobotStatus&)>& predicate, int timeoutMs,
                          ArRobotStatus* status) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(std::max(timeoutMs, 0));
  const PublishedStatus start = board_.read();
  ArRobotStatus s;
  for (;;) {
    // Rounded up, so that 0.4 ms left asks for a wait of 1 ms and not 0.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (!waitForStatus(static_cast<int>(std::max<std::int64_t>(left.count(), 0)), s)) {
      return false;
    }
    const PublishedStatus now = board_.read();
    // The status already published at the call never satisfies the wait. If that was packet 12 of
    // session 3, packet 13 counts, and so does any packet of session 4.
    const bool newer = now.session != start.session || s.statusPackets > start.status.statusPackets;
    if (newer && predicate(s)) {
      if (status != nullptr) *status = s;
      return true;
    }
  }
}

// True means the path was handed to the tracker, not that it was driven; runMotion sends its
// commands as status packets arrive. Points and heading are checked first, so a refused path
// leaves the current motion untouched.
bool RobotImpl::followPath(std::vector<ArPathPoint> points, std::optional<double> headingRad,
                           const ArPathOptions& options) {
  if (points.empty() || !connected()) return false;
  for (const ArPathPoint& p : points) {
    if (!std::isfinite(p.x) || !std::isfinite(p.y)) return false;
  }
  if (headingRad && !std::isfinite(*headingRad)) return false;
  // A negative option selects the robot's own distance, 300 unless set otherwise; 0 is kept as 0.
  const double stop = options.stopDistance < 0 ? stopDistance() : options.stopDistance;
  std::lock_guard order(motionSendMu_);
  tracker_.startPath(std::move(points), headingRad, options, stop, board_.read().status);
  return true;
}

void RobotImpl::setSonarRing(const std::vector<ArSonarMount>& ring) {
  std::vector<ArSonarMount> kept(
      ring.begin(),
      ring.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(ring.size(), 32)));
  // The tracker is given the ring before the move below empties `kept`. Of 40 mounts, the first 32
  // remain.
  tracker_.setRing(kept);
  std::lock_guard lock(mu_);
  ring_ = std::move(kept);
}

std::vector<ArSonarMount> RobotImpl::sonarRing() const {
  std::lock_guard lock(mu_);
  return ring_;
}

// Zero or less turns the dead-man off. A sleeping cycle is not woken for the change and applies it
// on its next turn.
void RobotImpl::setMotionTimeout(int ms) {
  motionTimeoutMs_.store(std::max(ms, 0), std::memory_order_relaxed);
}

int RobotImpl::motionTimeout() const { return motionTimeoutMs_.load(std::memory_order_relaxed); }

}  // namespace aria_detail
