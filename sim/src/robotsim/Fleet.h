// Several robots in one room: where each one starts, and what each one's sonar sees of the
// others (each robot a disc of Robot::kRadiusMm). Every robot keeps its own odometric frame;
// a robot's frame is the room's frame shifted to its start place, so robot 0 starts at the
// room's origin as a single robot always did.
#pragma once

#include <vector>

#include "robotsim/Robot.h"
#include "robotsim/Session.h"

namespace robotsim {

struct Place {
  double x = 0, y = 0;  // mm, room frame
};

class Fleet {
 public:
  static constexpr int kMaxRobots = 35;
  static constexpr double kSpacingMm = 700;

  // `count` robots in `room`: robot 0 at the origin, the others on a grid around it, nearest
  // first. Throws std::invalid_argument for a count out of 1..kMaxRobots.
  Fleet(int count, Room room);
  Fleet(const Fleet&) = delete;
  Fleet& operator=(const Fleet&) = delete;

  int size() const { return static_cast<int>(places_.size()); }
  const Room& room() const { return room_; }
  const Place& place(int k) const { return places_[static_cast<std::size_t>(k)]; }
  // The room in robot k's odometric frame, for its SessionConfig.
  Room roomOf(int k) const;
  // What robot k's sonar sees besides the walls, for its SessionConfig.
  const Obstacles* othersOf(int k) const { return &others_[static_cast<std::size_t>(k)]; }
  // Robot k's session; every robot needs one before any sonar is read.
  void attach(int k, const Session* session) { sessions_[static_cast<std::size_t>(k)] = session; }
  // Robot k's pose in the room's frame.
  Pose roomPose(int k) const;

 private:
  struct Others final : Obstacles {
    const Fleet* fleet = nullptr;
    int self = 0;
    double range(double x, double y, double dx, double dy) const override;
  };

  Room room_;
  std::vector<Place> places_;
  std::vector<const Session*> sessions_;
  std::vector<Others> others_;
};

// Where a ray from (x, y) along the unit vector (dx, dy) first meets the disc of `radius`
// round (cx, cy): 0 from inside it, infinity when it misses.
double rayToDisc(double x, double y, double dx, double dy, double cx, double cy, double radius);

}  // namespace robotsim
