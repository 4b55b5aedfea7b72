// The plane the emulated robots drive on, in millimetres: points, poses, walls, obstacles and
// discs, and the exact tests between a ray or a disc and each of them. Header-only, so the
// index's inner loops inline them.
#pragma once

#include <algorithm>
#include <cmath>
#include <optional>

namespace robotsim {

struct Vec2 {
  double x = 0, y = 0;
  bool operator==(const Vec2&) const = default;
};

// A pose in the world frame: mm, mm, radians counter-clockwise.
struct Pose {
  double x = 0, y = 0, th = 0;
  bool operator==(const Pose&) const = default;
};

struct Segment {
  Vec2 from, to;
  bool operator==(const Segment&) const = default;
};

// Axis-aligned, min < max on both axes.
struct Rect {
  Vec2 min, max;
  bool operator==(const Rect&) const = default;
};

// Every robot's body is a disc of this radius round its centre; it holds the sonar ring.
inline constexpr double kRobotRadiusMm = 210.0;

// Other robots' bodies, passed in by whoever knows them.
struct Circle {
  Vec2 centre;
  double radius = 0;
};

namespace geometry {

// mm of overlap that still counts as touching.
inline constexpr double kTouch = 1e-6;

inline double cross(Vec2 a, Vec2 b) { return a.x * b.y - a.y * b.x; }
inline Vec2 minus(Vec2 a, Vec2 b) { return {a.x - b.x, a.y - b.y}; }

inline double distanceToSegment(Vec2 p, Vec2 from, Vec2 to) {
  const Vec2 e = minus(to, from);
  const Vec2 w = minus(p, from);
  const double len2 = e.x * e.x + e.y * e.y;
  const double u = len2 > 0 ? std::clamp((w.x * e.x + w.y * e.y) / len2, 0.0, 1.0) : 0.0;
  return std::hypot(w.x - u * e.x, w.y - u * e.y);
}

inline double distanceToRect(Vec2 p, Vec2 lo, Vec2 hi) {
  return std::hypot(p.x - std::clamp(p.x, lo.x, hi.x), p.y - std::clamp(p.y, lo.y, hi.y));
}

// Parameter t > 0 at which the ray p + t d meets the segment; parallel rays never do.
inline std::optional<double> hitSegment(Vec2 p, Vec2 d, Vec2 a, Vec2 b) {
  const Vec2 e = minus(b, a);
  const double denom = cross(d, e);
  if (std::abs(denom) < 1e-12) return std::nullopt;
  const Vec2 ap = minus(a, p);
  const double t = cross(ap, e) / denom;
  const double u = cross(ap, d) / denom;
  if (t > 0 && u >= 0 && u <= 1) return t;
  return std::nullopt;
}

// A ray through a rectangle's four edges, in this order everywhere so answers agree.
inline std::optional<double> hitRect(Vec2 p, Vec2 d, Vec2 lo, Vec2 hi) {
  const Vec2 c[4] = {lo, {hi.x, lo.y}, hi, {lo.x, hi.y}};
  std::optional<double> best;
  for (int i = 0; i < 4; ++i) {
    const auto t = hitSegment(p, d, c[i], c[(i + 1) % 4]);
    if (t && (!best || *t < *best)) best = t;
  }
  return best;
}

// A circle that holds the ray's origin is not seen: it is the robot's own body.
inline std::optional<double> hitCircle(Vec2 p, Vec2 d, const Circle& c) {
  const Vec2 m = minus(p, c.centre);
  const double cc = m.x * m.x + m.y * m.y - c.radius * c.radius;
  if (cc <= 0) return std::nullopt;
  const double b = m.x * d.x + m.y * d.y;
  const double disc = b * b - cc;
  if (disc < 0) return std::nullopt;
  const double t = -b - std::sqrt(disc);
  if (t > 0) return t;
  return std::nullopt;
}

// Whether two discs overlap by more than touching.
inline bool overlaps(const Circle& a, const Circle& b) {
  return std::hypot(a.centre.x - b.centre.x, a.centre.y - b.centre.y) <
         a.radius + b.radius - kTouch;
}

}  // namespace geometry
}  // namespace robotsim
