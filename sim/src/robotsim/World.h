// The floor the emulated robots drive on: walls as line segments and rectangular obstacles,
// in millimetres, with start poses. Loaded from a small JSON file (WorldFile.cpp) or the
// default room. Geometry only: ray casting for the sonar and the collision of a robot's disc,
// both through the index (WorldIndex.h), so that a query costs what is near it.
// File format (sim/README.md): {"walls": [{"from": [x, y], "to": [x, y]}],
// "obstacles": [{"min": [x, y], "max": [x, y]}], "starts": [{"x": 0, "y": 0, "th": 0}]}
// with th in degrees; every key is optional, unknown keys are refused.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "robotsim/Geometry.h"
#include "robotsim/WorldIndex.h"

namespace robotsim {

// A world file that cannot be used; what() is one line naming the file and the fault.
class WorldError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class World {
 public:
  // An open floor: nothing to hit, one start pose at the origin.
  World() = default;
  World(std::vector<Segment> walls, std::vector<Rect> obstacles, std::vector<Pose> starts);

  // The default: a 6 m x 4 m room centred on the origin, one start pose at the origin.
  static World defaultRoom();
  // Throws WorldError (one line: "world FILE: ...") for an unreadable or invalid file.
  static World load(const std::string& path);
  // `name` only labels the errors.
  static World parse(std::string_view text, const std::string& name);

  const std::vector<Segment>& walls() const { return walls_; }
  const std::vector<Rect>& obstacles() const { return obstacles_; }
  // Never empty: robot K starts at entry K.
  const std::vector<Pose>& starts() const { return starts_; }
  // Entry K, or none when the world has fewer start poses.
  std::optional<Pose> start(std::size_t robot) const;

  // Distance from `origin` along the unit direction (cos a, sin a) to the first wall,
  // obstacle edge or circle in front of it, when that is below `maxRange`. A circle that
  // holds the origin is not seen, so a robot's own disc may be among `extra`.
  std::optional<double> castRay(Vec2 origin, double angle, double maxRange,
                                std::span<const Circle> extra = {}) const;

  // Whether a disc overlaps a wall, an obstacle or one of `extra` (touching is allowed);
  // a robot's own disc must not be among `extra` here.
  bool collides(const Circle& disc, std::span<const Circle> extra = {}) const;

  // The same answers from every wall and obstacle, without the tree: the reference that the
  // tree is tested and measured against.
  std::optional<double> castRayEverywhere(Vec2 origin, double angle, double maxRange,
                                          std::span<const Circle> extra = {}) const;
  bool collidesEverywhere(const Circle& disc, std::span<const Circle> extra = {}) const;

 private:
  std::vector<Segment> walls_;
  std::vector<Rect> obstacles_;
  std::vector<Pose> starts_{Pose{}};
  WorldIndex index_;
};

}  // namespace robotsim
