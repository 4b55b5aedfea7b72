// Several robots on one World: where each one starts, and what each one meets of the others
// (each robot a disc of kRobotRadiusMm, seen by the others' sonar and bumped into). Every
// robot keeps its own odometric frame, which reads 0, 0, 0 at its start pose.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "robotsim/Session.h"
#include "robotsim/World.h"

namespace robotsim {

class Fleet {
 public:
  static constexpr int kMaxRobots = 35;
  static constexpr double kSpacingMm = 700;

  // `count` robots on `world` (null: the default room). Robot k starts at the world's start
  // pose k; robots beyond the world's starts go on a grid of kSpacingMm round the first
  // start, nearest first, at places the robot reaches from there along the grid without
  // meeting anything, clear of walls, obstacles and the other robots. Throws
  // std::invalid_argument for a count out of 1..kMaxRobots or one the world has no room for.
  Fleet(int count, std::shared_ptr<const World> world);
  Fleet(const Fleet&) = delete;
  Fleet& operator=(const Fleet&) = delete;

  int size() const { return static_cast<int>(starts_.size()); }
  const std::shared_ptr<const World>& world() const { return world_; }
  // Robot k's start pose in the world, for its SessionConfig.
  const Pose& start(int k) const { return starts_[static_cast<std::size_t>(k)]; }
  // The other robots' discs as they are now, for robot k's SessionConfig::others.
  std::function<std::vector<Circle>()> othersOf(int k) const;
  // Robot k's session; until it is attached robot k stands at its start pose.
  void attach(int k, const Session* session) { sessions_[static_cast<std::size_t>(k)] = session; }
  // Robot k's body where it is now.
  Circle disc(int k) const;

 private:
  std::vector<Circle> othersNow(int self) const;

  std::shared_ptr<const World> world_;
  std::vector<Pose> starts_;
  std::vector<const Session*> sessions_;
};

}  // namespace robotsim
