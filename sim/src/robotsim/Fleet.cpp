#include "robotsim/Fleet.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <stdexcept>
#include <string>

namespace robotsim {

double rayToDisc(double x, double y, double dx, double dy, double cx, double cy, double radius) {
  const double fx = x - cx, fy = y - cy;
  const double c = fx * fx + fy * fy - radius * radius;
  if (c <= 0) return 0;
  const double b = fx * dx + fy * dy;
  const double disc = b * b - c;
  if (b >= 0 || disc < 0) return std::numeric_limits<double>::infinity();
  return -b - std::sqrt(disc);
}

Fleet::Fleet(int count, Room room) : room_(room) {
  if (count < 1 || count > kMaxRobots) {
    throw std::invalid_argument("the number of robots must be 1 to " + std::to_string(kMaxRobots));
  }
  // Grid places that leave a robot's width to the walls, nearest the origin first; ties
  // broken by angle so the order is the same everywhere.
  std::vector<Place> grid;
  const double margin = 2 * Robot::kRadiusMm;
  for (int i = -10; i <= 10; ++i) {
    for (int j = -10; j <= 10; ++j) {
      const Place p{i * kSpacingMm, j * kSpacingMm};
      if (p.x - margin >= room.minX && p.x + margin <= room.maxX && p.y - margin >= room.minY &&
          p.y + margin <= room.maxY) {
        grid.push_back(p);
      }
    }
  }
  std::sort(grid.begin(), grid.end(), [](const Place& a, const Place& b) {
    const double da = std::hypot(a.x, a.y), db = std::hypot(b.x, b.y);
    if (std::abs(da - db) > 1e-6) return da < db;
    return std::atan2(a.y, a.x) < std::atan2(b.y, b.x);
  });
  if (grid.size() < static_cast<std::size_t>(count)) {
    throw std::invalid_argument("the room has space for " + std::to_string(grid.size()) +
                                " robots");
  }
  places_.assign(grid.begin(), grid.begin() + count);
  sessions_.assign(places_.size(), nullptr);
  others_.resize(places_.size());
  for (int k = 0; k < count; ++k) {
    others_[static_cast<std::size_t>(k)].fleet = this;
    others_[static_cast<std::size_t>(k)].self = k;
  }
}

Room Fleet::roomOf(int k) const {
  const Place& p = place(k);
  return Room{room_.minX - p.x, room_.maxX - p.x, room_.minY - p.y, room_.maxY - p.y};
}

Pose Fleet::roomPose(int k) const {
  const Session* s = sessions_[static_cast<std::size_t>(k)];
  Pose pose = s ? s->robot().pose() : Pose{};
  pose.x += place(k).x;
  pose.y += place(k).y;
  pose.th = std::remainder(pose.th, 2 * std::numbers::pi);
  return pose;
}

double Fleet::Others::range(double x, double y, double dx, double dy) const {
  const Place& from = fleet->place(self);
  double best = std::numeric_limits<double>::infinity();
  for (int k = 0; k < fleet->size(); ++k) {
    if (k == self) continue;
    const Pose other = fleet->roomPose(k);
    best = std::min(best,
                    rayToDisc(x + from.x, y + from.y, dx, dy, other.x, other.y, Robot::kRadiusMm));
  }
  return best;
}

}  // namespace robotsim
