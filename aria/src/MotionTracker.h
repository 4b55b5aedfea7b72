// The position motion under way (MOVE, HEAD, DHEAD, goTo, followPath), judged from the status
// stream: when it reached its target, stalled, met an obstacle or was replaced; the waits for
// it; and the path follower it runs at each packet. No I/O: the caller sends what it returns.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "Aria.h"
#include "PathFollower.h"
#include "arproto/Packet.h"
#include "arproto/Status.h"

namespace aria_detail {

class MotionTracker {
 public:
  static constexpr double kMoveToleranceMm = 20;
  static constexpr double kHeadingToleranceRad = 0.0349;  // 2 degrees
  static constexpr int kStandingPackets = 3;

  MotionTracker();

  // A new connection: nothing under way, the sonar readings forgotten.
  void reset();
  // A command of the program about to be sent, with the latest status: a position motion
  // starts tracking; any other motion command supersedes, a stop cancels.
  void programCommand(std::uint8_t command, std::int16_t argument, bool stop,
                      const ArRobotStatus& latest);
  // goTo / followPath from `latest`'s pose.
  void startPath(std::vector<ArPathPoint> points, std::optional<double> headingRad,
                 const ArPathOptions& options, double stopDistance, const ArRobotStatus& latest);
  // The motion under way ends without a packet (a lost link, a failed send, a stop).
  void end(ArMotionResult result);
  // Each status packet, on the cycle thread: the commands to send now, in order.
  std::vector<proto::Bytes> onStatus(const ArRobotStatus& status,
                                     const proto::StatusPacket& packet);

  ArMotionResult wait(std::chrono::milliseconds timeout);
  bool moveDone() const;
  bool headingDone() const;
  // A wait or a path is under way: the program counts as commanding.
  bool commanding() const {
    return waiters_.load(std::memory_order_acquire) > 0 ||
           pathActive_.load(std::memory_order_acquire);
  }

  void setRing(const std::vector<ArSonarMount>& ring);

 private:
  enum class Kind { None, Move, Heading, Path };
  void startLocked(Kind kind, const ArRobotStatus& latest);
  void finishLocked(ArMotionResult result);
  bool atTargetLocked(const ArRobotStatus& s) const;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::uint64_t started_ = 0;  // motions started so far; the one under way is the latest
  bool active_ = false;
  ArMotionResult result_ = ArMotionResult::NoMotion;    // of motion number started_
  ArMotionResult previous_ = ArMotionResult::NoMotion;  // of motion number started_ - 1
  Kind kind_ = Kind::None;
  std::uint64_t commandPacket_ = 0;  // statusPackets of the latest packet at the command
  bool staleStall_ = false;          // the stall bits were set when the command went out
  int standing_ = 0;
  std::optional<double> targetX_, targetY_, targetTh_;
  double tolerance_ = kMoveToleranceMm;
  std::unique_ptr<PathFollower> follower_;
  bool stopSent_ = false;
  std::chrono::milliseconds clearWait_{0};
  std::optional<std::chrono::steady_clock::time_point> blockedUntil_;
  std::chrono::steady_clock::time_point lastPacket_{};
  SonarWatch sonar_;
  std::atomic<int> waiters_{0};
  std::atomic<bool> pathActive_{false};
};

}  // namespace aria_detail
