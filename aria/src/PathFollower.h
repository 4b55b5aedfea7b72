// The path follower of goTo and followPath, and the sonar watch of its obstacle stop: pure
// computation on poses and readings, no I/O and no clock (the caller passes the period).
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <optional>
#include <vector>

#include "Aria.h"
#include "arproto/Status.h"

namespace aria_detail {

// mm and radians, odometric frame.
struct Pose2 {
  double x = 0, y = 0, th = 0;
};

// The default ring: robot-sim's 16 sonars.
std::vector<ArSonarMount> defaultSonarRing();

// The latest reading of each sonar with the packet it came in, and how much room the corridor
// ahead of the robot has by them.
class SonarWatch {
 public:
  static constexpr int kMaxSonars = 32;
  // Readings older than this many packets are not trusted (the ring may be switched off).
  static constexpr std::uint64_t kMaxAgePackets = 8;

  void setRing(const std::vector<ArSonarMount>& ring);
  void clear();
  void update(const proto::StatusPacket& packet, std::uint64_t packetNumber);
  // mm between the front of the robot and the nearest echo in the corridor of the robot's
  // width ahead (behind when `forward` is false), less what the robot covers at `speed` mm/s
  // from each reading until the next packet (`period` s later); a large number when none.
  double clearance(bool forward, double speed, double period, std::uint64_t packetNumber) const;
  // The newest packet number any trusted corridor reading ahead came in (0: none).
  std::uint64_t newestAhead(bool forward, std::uint64_t packetNumber) const;

 private:
  struct Mount {
    double x, y, c, s;  // position (mm) and the direction's cosine and sine
  };
  std::vector<Mount> ring_;
  double halfWidth_ = 260;  // mm: the ring's radius and a margin
  double frontX_ = 210, rearX_ = -210;
  struct Reading {
    int range = -1;
    std::uint64_t packet = 0;
  };
  std::array<Reading, kMaxSonars> readings_{};
};

// Pure pursuit over a polyline: the robot steers along the arc through the point one
// look-ahead distance further along the path. Chosen for a differential drive fed at the
// status rate: it needs only the pose, never asks for a turn sharper than the geometry, and
// degrades gracefully with a late packet (the next one corrects it), where a trajectory
// tracker would need timing the protocol does not give.
class PathFollower {
 public:
  static constexpr double kDecel = 300;              // mm/s^2 into the goal and obstacles
  static constexpr double kMinSpeed = 40;            // mm/s: the last millimetres still close
  static constexpr double kTurnInPlaceRad = 1.0472;  // 60 degrees
  static constexpr double kHeadingTolRad = 0.0349;   // 2 degrees
  static constexpr double kLookAheadSeconds = 0.8;
  static constexpr double kMinLookAhead = 200, kMaxLookAhead = 500;  // mm

  struct Command {
    enum class Kind { Drive, Done, Blocked } kind = Kind::Drive;
    double velocity = 0;     // mm/s
    double rotVelocity = 0;  // deg/s
  };

  // `points` start with where the robot stands; `heading` (rad) is the final turn, if any.
  PathFollower(std::vector<ArPathPoint> points, std::optional<double> heading,
               const ArPathOptions& options, double stopDistance);

  // The command for this packet. `clearance` (mm) is the corridor's room ahead as
  // SonarWatch::clearance sees it for the speed this would command; `period` s since the
  // last packet.
  template <class Clearance>
  Command step(const Pose2& pose, double period, Clearance&& clearance) {
    Command c = steer(pose, period);
    if (c.kind != Command::Kind::Drive || c.velocity <= 0 || stopDistance_ <= 0) return c;
    const double room = clearance(c.velocity) - stopDistance_;
    if (room <= 0) return {Command::Kind::Blocked, 0, 0};
    limit(c, std::max(kMinSpeed, std::sqrt(2 * kDecel * room)));
    return c;
  }

  double goalTolerance() const { return tolerance_; }
  const ArPathPoint& goal() const { return points_.back(); }
  std::optional<double> finalHeading() const { return heading_; }
  bool turning() const { return turning_; }
  void resetSpeed() { lastVelocity_ = 0; }

 private:
  Command steer(const Pose2& pose, double period);
  static void limit(Command& c, double velocity);

  std::vector<ArPathPoint> points_;
  std::vector<double> after_;  // path length from point i to the goal
  std::optional<double> heading_;
  double maxV_, maxW_, tolerance_, stopDistance_;
  std::size_t segment_ = 0;
  bool turning_ = false;  // at the goal, turning to the final heading
  double lastVelocity_ = 0;
};

}  // namespace aria_detail
