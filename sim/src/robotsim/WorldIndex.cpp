#include "robotsim/WorldIndex.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <limits>
#include <utility>

namespace robotsim {
namespace {

// Leaves this small keep the tree shallow without testing many items per leaf.
constexpr std::uint32_t kLeafItems = 4;
// Boxes grow by this much so that rounding in the box tests never hides an item that the
// exact item test would find; the item tests decide, the boxes only skip.
constexpr double kBoxPad = 0.01;
// Median splits halve every level: 2^48 items would be needed to go deeper.
constexpr std::size_t kMaxDepth = 64;

}  // namespace

WorldIndex::WorldIndex(std::span<const Segment> walls, std::span<const Rect> obstacles) {
  items_.reserve(walls.size() + obstacles.size());
  for (const Segment& s : walls) {
    items_.push_back({{std::min(s.from.x, s.to.x) - kBoxPad, std::min(s.from.y, s.to.y) - kBoxPad,
                       std::max(s.from.x, s.to.x) + kBoxPad, std::max(s.from.y, s.to.y) + kBoxPad},
                      s.from,
                      s.to,
                      false});
  }
  for (const Rect& r : obstacles) {
    items_.push_back({{r.min.x - kBoxPad, r.min.y - kBoxPad, r.max.x + kBoxPad, r.max.y + kBoxPad},
                      r.min,
                      r.max,
                      true});
  }
  if (items_.empty()) return;
  nodes_.reserve(2 * (items_.size() / kLeafItems + 1));
  nodes_.push_back({});
  buildNode(0, 0, static_cast<std::uint32_t>(items_.size()));
}

void WorldIndex::buildNode(std::uint32_t node, std::uint32_t begin, std::uint32_t end) {
  Box box = items_[begin].box;
  double cx0 = std::numeric_limits<double>::infinity(), cy0 = cx0, cx1 = -cx0, cy1 = -cx0;
  for (std::uint32_t i = begin; i < end; ++i) {
    const Box& b = items_[i].box;
    box = {std::min(box.minX, b.minX), std::min(box.minY, b.minY), std::max(box.maxX, b.maxX),
           std::max(box.maxY, b.maxY)};
    const double cx = b.minX + b.maxX, cy = b.minY + b.maxY;
    cx0 = std::min(cx0, cx), cx1 = std::max(cx1, cx), cy0 = std::min(cy0, cy),
    cy1 = std::max(cy1, cy);
  }
  if (end - begin <= kLeafItems) {
    nodes_[node] = {box, begin, end - begin};
    return;
  }
  // Halves by the centres along the wider spread: balanced whatever the file holds.
  const bool alongX = cx1 - cx0 >= cy1 - cy0;
  const std::uint32_t mid = begin + (end - begin) / 2;
  const auto base = items_.begin();
  std::nth_element(base + begin, base + mid, base + end, [alongX](const Item& p, const Item& q) {
    return alongX ? p.box.minX + p.box.maxX < q.box.minX + q.box.maxX
                  : p.box.minY + p.box.maxY < q.box.minY + q.box.maxY;
  });
  const auto children = static_cast<std::uint32_t>(nodes_.size());
  nodes_.push_back({});
  nodes_.push_back({});
  nodes_[node] = {box, children, 0};
  buildNode(children, begin, mid);
  buildNode(children + 1, mid, end);
}

std::optional<double> WorldIndex::castRay(Vec2 origin, Vec2 d, double maxRange) const {
  // Nothing at or beyond maxRange is reported, so it bounds the search from the start.
  double best = maxRange;
  // Where the ray is inside a box, as a range of t; none when it misses or starts beyond best.
  const auto enters = [&](const Box& b, double& tNear) {
    double lo = 0, hi = best;
    const auto slab = [&](double o, double dir, double min, double max) {
      if (dir == 0) return o >= min && o <= max;
      double t0 = (min - o) / dir, t1 = (max - o) / dir;
      if (t0 > t1) std::swap(t0, t1);
      lo = std::max(lo, t0);
      hi = std::min(hi, t1);
      return lo <= hi;
    };
    if (!slab(origin.x, d.x, b.minX, b.maxX) || !slab(origin.y, d.y, b.minY, b.maxY)) {
      return false;
    }
    tNear = lo;
    return true;
  };
  if (nodes_.empty()) return std::nullopt;
  std::array<std::uint32_t, kMaxDepth + 1> stack{};
  std::size_t depth = 0;
  double tRoot = 0;
  if (enters(nodes_[0].box, tRoot)) stack[depth++] = 0;
  while (depth > 0) {
    const Node& n = nodes_[stack[--depth]];
    if (n.count > 0) {
      for (std::uint32_t i = n.first; i < n.first + n.count; ++i) {
        const Item& it = items_[i];
        const auto t = it.rect ? geometry::hitRect(origin, d, it.a, it.b)
                               : geometry::hitSegment(origin, d, it.a, it.b);
        if (t && *t < best) best = *t;
      }
      continue;
    }
    // The nearer child goes on top, so that its hits shorten the search of the other.
    double t0 = 0, t1 = 0;
    const bool in0 = enters(nodes_[n.first].box, t0);
    const bool in1 = enters(nodes_[n.first + 1].box, t1);
    if (in0 && in1) {
      const bool firstNearer = t0 <= t1;
      stack[depth++] = firstNearer ? n.first + 1 : n.first;
      stack[depth++] = firstNearer ? n.first : n.first + 1;
    } else if (in0 || in1) {
      stack[depth++] = in0 ? n.first : n.first + 1;
    }
  }
  if (best < maxRange) return best;
  return std::nullopt;
}

bool WorldIndex::within(Vec2 centre, double limit) const {
  const Box near{centre.x - limit, centre.y - limit, centre.x + limit, centre.y + limit};
  const auto overlaps = [&near](const Box& b) {
    return b.minX <= near.maxX && near.minX <= b.maxX && b.minY <= near.maxY && near.minY <= b.maxY;
  };
  if (nodes_.empty() || !overlaps(nodes_[0].box)) return false;
  std::array<std::uint32_t, kMaxDepth + 1> stack{};
  std::size_t depth = 0;
  stack[depth++] = 0;
  while (depth > 0) {
    const Node& n = nodes_[stack[--depth]];
    if (n.count > 0) {
      for (std::uint32_t i = n.first; i < n.first + n.count; ++i) {
        const Item& it = items_[i];
        const double dist = it.rect ? geometry::distanceToRect(centre, it.a, it.b)
                                    : geometry::distanceToSegment(centre, it.a, it.b);
        if (dist < limit) return true;
      }
      continue;
    }
    for (std::uint32_t c = n.first; c < n.first + 2; ++c) {
      if (overlaps(nodes_[c].box)) stack[depth++] = c;
    }
  }
  return false;
}

}  // namespace robotsim
