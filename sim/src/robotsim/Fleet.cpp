/*
 * Settles every robot's start pose when the fleet is built, then answers where the robots' bodies
 * are. The world's own starts are used first, and gridPlaces supplies more when they run out.
 * starts_ and sessions_ share the robot index and keep their length after construction; disc reads
 * the attached session, or the start pose while there is none, and othersNow gathers the discs of
 * all robots but one.
 */
#include "robotsim/Fleet.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <deque>
#include <stdexcept>
#include <string>

namespace robotsim {
namespace {

constexpr int kGridReach = 10;  // grid places up to this many steps from the first start
constexpr int kGridSide = 2 * kGridReach + 1;

// Grid places a robot at `origin` could drive to along the grid, nearest first; ties broken
// by angle so that the order is the same everywhere.
std::vector<Vec2> gridPlaces(const World& world, Vec2 origin) {
  std::vector<bool> seen(std::size_t{kGridSide} * kGridSide, false);
  const auto index = [](int i, int j) {  // i, j within +-kGridReach
    // Maps grid steps to a slot in seen, row by row: -10, -10 gives 0 and 10, 10 gives 20 * 21 +
    // 20 = 440, the last of 441.
    return static_cast<std::size_t>(i + kGridReach) * kGridSide +
           static_cast<std::size_t>(j + kGridReach);
  };
  const auto at = [&](int i, int j) {
    return Vec2{origin.x + i * Fleet::kSpacingMm, origin.y + j * Fleet::kSpacingMm};
  };
  std::vector<Vec2> places;
  std::deque<std::pair<int, int>> todo{{0, 0}};
  seen[index(0, 0)] = true;
  constexpr std::array<std::array<int, 2>, 4> kSteps{{{1, 0}, {0, 1}, {-1, 0}, {0, -1}}};
  while (!todo.empty()) {
    const auto [i, j] = todo.front();
    todo.pop_front();
    const Vec2 from = at(i, j);
    places.push_back(from);
    for (const auto& [di, dj] : kSteps) {
      const int ni = i + di, nj = j + dj;
      if (std::abs(ni) > kGridReach || std::abs(nj) > kGridReach || seen[index(ni, nj)]) continue;
      const Vec2 to = at(ni, nj);
      // A wall between two places keeps robots inside the room they start in.
      if (world.collides({to, kRobotRadiusMm}) ||
          world.castRay(from, std::atan2(dj, di), Fleet::kSpacingMm)) {
        continue;
      }
      // Marked only once reached: a place cut off by a wall on one side may still be entered from
      // another neighbour.
      seen[index(ni, nj)] = true;
      todo.emplace_back(ni, nj);
    }
  }
  std::sort(places.begin(), places.end(), [&](const Vec2& a, const Vec2& b) {
    const double da = std::hypot(a.x - origin.x, a.y - origin.y);
    const double db = std::hypot(b.x - origin.x, b.y - origin.y);
    // Rounding can make equal distances differ slightly, so within a millionth of a millimetre the
    // angle decides: the four nearest neighbours come out as -y, +x, +y, -x.
    if (std::abs(da - db) > 1e-6) return da < db;
    return std::atan2(a.y - origin.y, a.x - origin.x) < std::atan2(b.y - origin.y, b.x - origin.x);
  });
  return places;
}

}  // namespace

Fleet::Fleet(int count, std::shared_ptr<const World> world)
    : world_(world ? std::move(world) : std::make_shared<const World>(World::defaultRoom())) {
  if (count < 1 || count > kMaxRobots) {
    throw std::invalid_argument("the number of robots must be 1 to " + std::to_string(kMaxRobots));
  }
  const auto n = static_cast<std::size_t>(count);
  for (std::size_t k = 0; k < n && world_->start(k); ++k) starts_.push_back(*world_->start(k));
  if (starts_.size() < n) {
    const Pose first = starts_.front();
    std::vector<Circle> taken;
    for (const Pose& p : starts_) taken.push_back({{p.x, p.y}, kRobotRadiusMm});
    for (const Vec2& place : gridPlaces(*world_, {first.x, first.y})) {
      if (starts_.size() == n) break;
      const Circle disc{place, kRobotRadiusMm};
      if (world_->collides(disc, taken)) continue;
      // Grid robots face the way the first one does, and each joins taken so that later ones keep
      // clear of it.
      starts_.push_back({place.x, place.y, first.th});
      taken.push_back(disc);
    }
    if (starts_.size() < n) {
      throw std::invalid_argument("the world has space for " + std::to_string(starts_.size()) +
                                  " robots");
    }
  }
  sessions_.assign(starts_.size(), nullptr);
}

Circle Fleet::disc(int k) const {
  const Session* s = sessions_[static_cast<std::size_t>(k)];
  if (s) return s->robot().disc();
  const Pose& p = start(k);
  return {{p.x, p.y}, kRobotRadiusMm};
}

std::vector<Circle> Fleet::othersNow(int self) const {
  std::vector<Circle> discs;
  discs.reserve(starts_.size());
  for (int k = 0; k < size(); ++k) {
    if (k != self) discs.push_back(disc(k));
  }
  return discs;
}

// The function holds a plain pointer to this fleet, so the fleet must outlive it; each call reads
// the discs afresh.
std::function<std::vector<Circle>()> Fleet::othersOf(int k) const {
  return [this, k] { return othersNow(k); };
}

}  // namespace robotsim
