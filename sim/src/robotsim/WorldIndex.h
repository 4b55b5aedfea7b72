// The world's walls and obstacles in a bounding-volume tree, so that a ray or a disc costs
// what is near it rather than the whole world. The item tests (Geometry.h) decide; the boxes
// only skip what cannot be hit.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "robotsim/Geometry.h"

namespace robotsim {

class WorldIndex {
 public:
  WorldIndex() = default;
  WorldIndex(std::span<const Segment> walls, std::span<const Rect> obstacles);

  // The nearest hit along the unit direction `d` closer than `maxRange`, if any.
  std::optional<double> castRay(Vec2 origin, Vec2 d, double maxRange) const;
  // Whether a wall or an obstacle lies closer than `limit` to `centre`.
  bool within(Vec2 centre, double limit) const;

 private:
  struct Box {
    double minX, minY, maxX, maxY;
  };
  // A wall (from, to) or an obstacle (min, max), in the tree's leaf order.
  struct Item {
    Box box;
    Vec2 a, b;
    bool rect;
  };
  // Leaves hold items [first, first + count); an inner node (count 0) has its children at
  // first and first + 1.
  struct Node {
    Box box;
    std::uint32_t first;
    std::uint32_t count;
  };

  void buildNode(std::uint32_t node, std::uint32_t begin, std::uint32_t end);

  std::vector<Item> items_;
  std::vector<Node> nodes_;  // the root first, when there is anything
};

}  // namespace robotsim
