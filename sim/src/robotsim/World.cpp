/*
 * Ray and disc queries come in two forms. castRay and collides ask the index about walls and
 * obstacles, then test the caller's circles one by one; the Everywhere pair runs the geometry
 * tests on each wall and obstacle directly. Both forms apply the same limits, so their answers can
 * be compared.
 */
#include "robotsim/World.h"

#include <cmath>
#include <limits>
#include <utility>

namespace robotsim {

// index_ is built from the members, not from the parameters, which have been moved from by then;
// this relies on index_ being declared after both lists.
World::World(std::vector<Segment> walls, std::vector<Rect> obstacles, std::vector<Pose> starts)
    : walls_(std::move(walls)),
      obstacles_(std::move(obstacles)),
      starts_(std::move(starts)),
      index_(walls_, obstacles_) {
  if (starts_.empty()) starts_.push_back(Pose{});
}

std::optional<Pose> World::start(std::size_t robot) const {
  if (robot < starts_.size()) return starts_[robot];
  return std::nullopt;
}

std::optional<double> World::castRay(Vec2 origin, double angle, double maxRange,
                                     std::span<const Circle> extra) const {
  const Vec2 d{std::cos(angle), std::sin(angle)};
  // A miss becomes maxRange, so a circle counts only when nearer: with a wall at 3000 and a circle
  // at 2000, the result is 2000.
  double best = index_.castRay(origin, d, maxRange).value_or(maxRange);
  for (const Circle& c : extra) {
    const auto t = geometry::hitCircle(origin, d, c);
    if (t && *t < best) best = *t;
  }
  if (best < maxRange) return best;
  return std::nullopt;
}

bool World::collides(const Circle& disc, std::span<const Circle> extra) const {
  // Shrinking the radius by kTouch lets a disc rest against a wall without colliding.
  if (index_.within(disc.centre, disc.radius - geometry::kTouch)) return true;
  for (const Circle& c : extra) {
    if (geometry::overlaps(disc, c)) return true;
  }
  return false;
}

std::optional<double> World::castRayEverywhere(Vec2 origin, double angle, double maxRange,
                                               std::span<const Circle> extra) const {
  const Vec2 d{std::cos(angle), std::sin(angle)};
  double best = std::numeric_limits<double>::infinity();
  const auto keep = [&](std::optional<double> t) {
    if (t && *t < best) best = *t;
  };
  for (const Segment& s : walls_) keep(geometry::hitSegment(origin, d, s.from, s.to));
  for (const Rect& r : obstacles_) keep(geometry::hitRect(origin, d, r.min, r.max));
  for (const Circle& c : extra) keep(geometry::hitCircle(origin, d, c));
  if (best < maxRange) return best;
  return std::nullopt;
}

bool World::collidesEverywhere(const Circle& disc, std::span<const Circle> extra) const {
  // Must stay equal to the limit that collides gives the index, or the two answers diverge.
  const double limit = disc.radius - geometry::kTouch;
  for (const Segment& s : walls_) {
    if (geometry::distanceToSegment(disc.centre, s.from, s.to) < limit) return true;
  }
  for (const Rect& r : obstacles_) {
    if (geometry::distanceToRect(disc.centre, r.min, r.max) < limit) return true;
  }
  for (const Circle& c : extra) {
    if (geometry::overlaps(disc, c)) return true;
  }
  return false;
}

}  // namespace robotsim
