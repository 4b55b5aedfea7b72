#include "robotsim/World.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <iterator>
#include <limits>
#include <sstream>
#include <utility>

#include <nlohmann/json.hpp>

namespace robotsim {
namespace {

using Json = nlohmann::json;

// Bounds that keep a hand-written file from making the sonar slow or the numbers silly.
constexpr std::size_t kMaxFileBytes = 1 << 22;
constexpr std::size_t kMaxItems = 10'000;
constexpr std::size_t kMaxDepthOfFile = 64;  // a world file needs 4
constexpr double kMaxCoordinate = 1e6;       // mm: a kilometre each way
constexpr double kTouch = 1e-6;              // mm of overlap that still counts as touching
constexpr double kPi = 3.14159265358979323846;

double cross(Vec2 a, Vec2 b) { return a.x * b.y - a.y * b.x; }
Vec2 minus(Vec2 a, Vec2 b) { return {a.x - b.x, a.y - b.y}; }

double distanceToSegment(Vec2 p, const Segment& s) {
  const Vec2 e = minus(s.to, s.from);
  const Vec2 w = minus(p, s.from);
  const double len2 = e.x * e.x + e.y * e.y;
  const double u = len2 > 0 ? std::clamp((w.x * e.x + w.y * e.y) / len2, 0.0, 1.0) : 0.0;
  return std::hypot(w.x - u * e.x, w.y - u * e.y);
}

// Parameter t > 0 at which the ray meets the segment; parallel rays never do.
std::optional<double> hitSegment(Vec2 p, Vec2 d, Vec2 a, Vec2 b) {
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
std::optional<double> hitRect(Vec2 p, Vec2 d, Vec2 lo, Vec2 hi) {
  const Vec2 c[4] = {lo, {hi.x, lo.y}, hi, {lo.x, hi.y}};
  std::optional<double> best;
  for (int i = 0; i < 4; ++i) {
    const auto t = hitSegment(p, d, c[i], c[(i + 1) % 4]);
    if (t && (!best || *t < *best)) best = t;
  }
  return best;
}

double distanceToRect(Vec2 p, Vec2 lo, Vec2 hi) {
  return std::hypot(p.x - std::clamp(p.x, lo.x, hi.x), p.y - std::clamp(p.y, lo.y, hi.y));
}

std::optional<double> hitCircle(Vec2 p, Vec2 d, const Circle& c) {
  const Vec2 m = minus(p, c.centre);
  const double cc = m.x * m.x + m.y * m.y - c.radius * c.radius;
  if (cc <= 0) return std::nullopt;  // the origin is inside: its own body
  const double b = m.x * d.x + m.y * d.y;
  const double disc = b * b - cc;
  if (disc < 0) return std::nullopt;
  const double t = -b - std::sqrt(disc);
  if (t > 0) return t;
  return std::nullopt;
}

// Where a value sits in the file, for error messages: walls[2].from.
class Fault {
 public:
  explicit Fault(std::string file) : file_(std::move(file)) {}
  [[noreturn]] void raise(const std::string& where, const std::string& what) const {
    std::string line = "world " + file_ + ": " + (where.empty() ? "" : where + ": ") + what;
    for (char& ch : line) {
      if (ch == '\n' || ch == '\r') ch = ' ';
    }
    throw WorldError(line);
  }

 private:
  std::string file_;
};

double coordinate(const Json& j, const Fault& fault, const std::string& where) {
  if (!j.is_number()) fault.raise(where, "expected a number of mm");
  const double v = j.get<double>();
  if (!std::isfinite(v) || std::abs(v) > kMaxCoordinate) {
    fault.raise(where, "out of range (at most 1000000 mm from the origin)");
  }
  return v;
}

Vec2 point(const Json& j, const Fault& fault, const std::string& where) {
  if (!j.is_array() || j.size() != 2) fault.raise(where, "expected [x, y] in mm");
  return {coordinate(j[0], fault, where + "[0]"), coordinate(j[1], fault, where + "[1]")};
}

// An object with exactly these keys (all required unless optional).
void checkKeys(const Json& j, const Fault& fault, const std::string& where,
               std::initializer_list<const char*> required,
               std::initializer_list<const char*> optional = {}) {
  if (!j.is_object()) fault.raise(where, "expected an object");
  for (const char* key : required) {
    if (!j.contains(key)) fault.raise(where, std::string("missing \"") + key + "\"");
  }
  for (const auto& item : j.items()) {
    const auto known = [&](std::initializer_list<const char*> keys) {
      return std::any_of(keys.begin(), keys.end(), [&](const char* k) { return item.key() == k; });
    };
    if (!known(required) && !known(optional)) {
      fault.raise(where, "unknown key \"" + item.key() + "\"");
    }
  }
}

const Json* list(const Json& root, const char* key, const Fault& fault) {
  if (!root.contains(key)) return nullptr;
  const Json& j = root[key];
  if (!j.is_array()) fault.raise(key, "expected a list");
  if (j.size() > kMaxItems) fault.raise(key, "more than 10000 entries");
  return &j;
}

std::string at(const char* key, std::size_t i) {
  return std::string(key) + "[" + std::to_string(i) + "]";
}

}  // namespace

World::World(std::vector<Segment> walls, std::vector<Rect> obstacles, std::vector<Pose> starts)
    : walls_(std::move(walls)), obstacles_(std::move(obstacles)), starts_(std::move(starts)) {
  if (starts_.empty()) starts_.push_back(Pose{});
  buildIndex();
}

namespace {

// Leaves this small keep the tree shallow without testing many items per leaf.
constexpr std::uint32_t kLeafItems = 4;
// Boxes grow by this much so that rounding in the box tests never hides an item that the
// exact item test would find; the item tests decide, the boxes only skip.
constexpr double kBoxPad = 0.01;
// Median splits halve every level: 2^48 items would be needed to go deeper.
constexpr std::size_t kMaxDepth = 64;

}  // namespace

void World::buildIndex() {
  items_.clear();
  nodes_.clear();
  items_.reserve(walls_.size() + obstacles_.size());
  for (const Segment& s : walls_) {
    items_.push_back({{std::min(s.from.x, s.to.x) - kBoxPad, std::min(s.from.y, s.to.y) - kBoxPad,
                       std::max(s.from.x, s.to.x) + kBoxPad, std::max(s.from.y, s.to.y) + kBoxPad},
                      s.from,
                      s.to,
                      false});
  }
  for (const Rect& r : obstacles_) {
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

void World::buildNode(std::uint32_t node, std::uint32_t begin, std::uint32_t end) {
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

World World::defaultRoom() {
  const Vec2 a{-3000, -2000}, b{3000, -2000}, c{3000, 2000}, d{-3000, 2000};
  return World({{a, b}, {b, c}, {c, d}, {d, a}}, {}, {Pose{}});
}

std::optional<Pose> World::start(std::size_t robot) const {
  if (robot < starts_.size()) return starts_[robot];
  return std::nullopt;
}

World World::load(const std::string& path) {
  const Fault fault(path);
  // Non-blocking, so that a FIFO or a terminal cannot hold robot-sim in open() or read().
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) fault.raise("", std::string("cannot read: ") + std::strerror(errno));
  const auto fail = [&](const std::string& what) {
    ::close(fd);
    fault.raise("", what);
  };
  struct stat st {};
  if (fstat(fd, &st) != 0) fail(std::string("cannot read: ") + std::strerror(errno));
  if (!S_ISREG(st.st_mode)) fail("not a regular file");
  if (static_cast<std::size_t>(st.st_size) > kMaxFileBytes) fail("larger than 4 MiB");
  std::string text;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail(std::string("cannot read: ") + std::strerror(errno));
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    if (text.size() > kMaxFileBytes) fail("larger than 4 MiB");  // it grew while we read
  }
  ::close(fd);
  return parse(text, path);
}

namespace {

// What the JSON parser would only find out after building a tree of any size: bytes it would
// silently stop at (a NUL), and nesting deeper than a world file has any use for. One pass,
// no allocation; "line L, column C" as the parser counts them.
void checkShape(std::string_view text, const Fault& fault) {
  std::size_t line = 1, column = 0, depth = 0;
  bool inString = false, escaped = false;
  for (const char ch : text) {
    ++column;
    const auto place = [&] {
      return "line " + std::to_string(line) + ", column " + std::to_string(column) + ": ";
    };
    if (ch == '\0') fault.raise("", place() + "a NUL byte (JSON text has none)");
    if (ch == '\n') {
      ++line;
      column = 0;
    }
    if (inString) {
      if (escaped) {
        escaped = false;
      } else if (ch == '\\') {
        escaped = true;
      } else if (ch == '"') {
        inString = false;
      }
    } else if (ch == '"') {
      inString = true;
    } else if (ch == '[' || ch == '{') {
      if (++depth > kMaxDepthOfFile) {
        fault.raise("",
                    place() + "nested deeper than " + std::to_string(kMaxDepthOfFile) + " levels");
      }
    } else if ((ch == ']' || ch == '}') && depth > 0) {
      --depth;
    }
  }
}

// Builds the tree from the parser's events, refusing a key that an object already has
// (nlohmann's own parser keeps the last one), with the place named as in the other errors.
class TreeBuilder : public nlohmann::json_sax<Json> {
 public:
  explicit TreeBuilder(const Fault& fault) : fault_(fault) {}
  Json take() { return std::move(root_); }

  bool null() override { return add(nullptr); }
  bool boolean(bool v) override { return add(v); }
  bool number_integer(number_integer_t v) override { return add(v); }
  bool number_unsigned(number_unsigned_t v) override { return add(v); }
  bool number_float(number_float_t v, const string_t&) override { return add(v); }
  bool string(string_t& v) override { return add(std::move(v)); }
  bool binary(binary_t& v) override { return add(Json::binary(std::move(v))); }
  bool start_object(std::size_t) override { return open(Json::object()); }
  bool start_array(std::size_t) override { return open(Json::array()); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }
  bool key(string_t& k) override {
    if (open_.back().node->contains(k)) fault_.raise(place(), "duplicate key \"" + k + "\"");
    open_.back().key = std::move(k);
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    // "[json.exception.parse_error.101] parse error at line 3, column 7: ..." keeps its
    // line; a number too large for a double ("number overflow parsing '1e400'") has none.
    std::string what = e.what();
    if (const auto pos = what.find("parse error at "); pos != std::string::npos) {
      what = what.substr(pos + std::strlen("parse error at "));
    } else if (const auto end = what.find("] "); what.front() == '[' && end != std::string::npos) {
      what = what.substr(end + 2);
    }
    fault_.raise("", what);
  }

 private:
  struct Open {
    Json* node;
    std::string key;  // of the member being read, in an object
  };

  // Where the next value goes, as the errors name it: walls[2].from.
  std::string place() const {
    std::string where;
    for (std::size_t i = 0; i < open_.size(); ++i) {
      const Json& n = *open_[i].node;
      if (i + 1 == open_.size()) break;
      if (n.is_array()) {
        // Appended, not "[" + ...: GCC 12 gives a false -Wrestrict on that insert (Release).
        where.append("[").append(std::to_string(n.size() - 1)).append("]");
      } else {
        where += (where.empty() ? "" : ".") + open_[i].key;
      }
    }
    return where;
  }
  Json* add(Json v) {
    if (open_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Json& parent = *open_.back().node;
    if (parent.is_array()) {
      parent.push_back(std::move(v));
      return &parent.back();
    }
    Json& slot = parent[open_.back().key];
    slot = std::move(v);
    return &slot;
  }
  bool open(Json container) {
    open_.push_back({add(std::move(container)), {}});
    return true;
  }
  bool close() {
    open_.pop_back();
    return true;
  }

  const Fault& fault_;
  Json root_;
  // The containers being read, outermost first. Each is inside the one before, which does not
  // change while it is open, so the pointers stay valid.
  std::vector<Open> open_;
};

}  // namespace

World World::parse(std::string_view text, const std::string& name) {
  const Fault fault(name);
  checkShape(text, fault);
  TreeBuilder builder(fault);
  static_cast<void>(Json::sax_parse(text, &builder));
  const Json root = builder.take();
  checkKeys(root, fault, "", {}, {"walls", "obstacles", "starts"});

  std::vector<Segment> walls;
  if (const Json* j = list(root, "walls", fault)) {
    for (std::size_t i = 0; i < j->size(); ++i) {
      const std::string where = at("walls", i);
      const Json& w = (*j)[i];
      checkKeys(w, fault, where, {"from", "to"});
      const Segment s{point(w["from"], fault, where + ".from"),
                      point(w["to"], fault, where + ".to")};
      if (s.from == s.to) fault.raise(where, "has no length");
      walls.push_back(s);
    }
  }
  std::vector<Rect> obstacles;
  if (const Json* j = list(root, "obstacles", fault)) {
    for (std::size_t i = 0; i < j->size(); ++i) {
      const std::string where = at("obstacles", i);
      const Json& o = (*j)[i];
      checkKeys(o, fault, where, {"min", "max"});
      const Rect r{point(o["min"], fault, where + ".min"), point(o["max"], fault, where + ".max")};
      if (!(r.min.x < r.max.x && r.min.y < r.max.y)) {
        fault.raise(where, "min must be below max on both axes");
      }
      obstacles.push_back(r);
    }
  }
  std::vector<Pose> starts;
  if (const Json* j = list(root, "starts", fault)) {
    if (j->empty()) fault.raise("starts", "empty (leave it out for one start at the origin)");
    for (std::size_t i = 0; i < j->size(); ++i) {
      const std::string where = at("starts", i);
      const Json& s = (*j)[i];
      checkKeys(s, fault, where, {"x", "y"}, {"th"});
      Pose p{coordinate(s["x"], fault, where + ".x"), coordinate(s["y"], fault, where + ".y"), 0};
      if (s.contains("th")) {
        const Json& th = s["th"];
        if (!th.is_number() || !std::isfinite(th.get<double>()) ||
            std::abs(th.get<double>()) > 360) {
          fault.raise(where + ".th", "expected degrees from -360 to 360");
        }
        p.th = std::remainder(th.get<double>() * kPi / 180.0, 2 * kPi);
      }
      starts.push_back(p);
    }
  }
  World world(std::move(walls), std::move(obstacles), std::move(starts));
  for (std::size_t i = 0; i < world.starts_.size(); ++i) {
    const Pose& p = world.starts_[i];
    if (world.collides({{p.x, p.y}, kRobotRadiusMm})) {
      fault.raise(at("starts", i), "a robot there would overlap a wall or an obstacle");
    }
    for (std::size_t k = 0; k < i; ++k) {
      const Pose& q = world.starts_[k];
      if (std::hypot(p.x - q.x, p.y - q.y) < 2 * kRobotRadiusMm) {
        fault.raise(at("starts", i), "a robot there would overlap the one of " + at("starts", k));
      }
    }
  }
  return world;
}

std::optional<double> World::castRayEverywhere(Vec2 origin, double angle, double maxRange,
                                               std::span<const Circle> extra) const {
  const Vec2 d{std::cos(angle), std::sin(angle)};
  double best = std::numeric_limits<double>::infinity();
  const auto keep = [&](std::optional<double> t) {
    if (t && *t < best) best = *t;
  };
  for (const Segment& s : walls_) keep(hitSegment(origin, d, s.from, s.to));
  for (const Rect& r : obstacles_) keep(hitRect(origin, d, r.min, r.max));
  for (const Circle& c : extra) keep(hitCircle(origin, d, c));
  if (best < maxRange) return best;
  return std::nullopt;
}

bool World::collidesEverywhere(const Circle& disc, std::span<const Circle> extra) const {
  const double limit = disc.radius - kTouch;
  for (const Segment& s : walls_) {
    if (distanceToSegment(disc.centre, s) < limit) return true;
  }
  for (const Rect& r : obstacles_) {
    if (distanceToRect(disc.centre, r.min, r.max) < limit) return true;
  }
  for (const Circle& c : extra) {
    if (std::hypot(disc.centre.x - c.centre.x, disc.centre.y - c.centre.y) <
        disc.radius + c.radius - kTouch) {
      return true;
    }
  }
  return false;
}

std::optional<double> World::castRay(Vec2 origin, double angle, double maxRange,
                                     std::span<const Circle> extra) const {
  const Vec2 d{std::cos(angle), std::sin(angle)};
  // Nothing at or beyond maxRange is reported, so it bounds the search from the start.
  double best = maxRange;
  const auto keep = [&](std::optional<double> t) {
    if (t && *t < best) best = *t;
  };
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
  if (!nodes_.empty()) {
    std::array<std::uint32_t, kMaxDepth + 1> stack{};
    std::size_t depth = 0;
    double tRoot = 0;
    if (enters(nodes_[0].box, tRoot)) stack[depth++] = 0;
    while (depth > 0) {
      const Node& n = nodes_[stack[--depth]];
      if (n.count > 0) {
        for (std::uint32_t i = n.first; i < n.first + n.count; ++i) {
          const Item& it = items_[i];
          keep(it.rect ? hitRect(origin, d, it.a, it.b) : hitSegment(origin, d, it.a, it.b));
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
  }
  for (const Circle& c : extra) keep(hitCircle(origin, d, c));
  if (best < maxRange) return best;
  return std::nullopt;
}

bool World::collides(const Circle& disc, std::span<const Circle> extra) const {
  const double limit = disc.radius - kTouch;
  const Box near{disc.centre.x - disc.radius, disc.centre.y - disc.radius,
                 disc.centre.x + disc.radius, disc.centre.y + disc.radius};
  const auto overlaps = [&near](const Box& b) {
    return b.minX <= near.maxX && near.minX <= b.maxX && b.minY <= near.maxY && near.minY <= b.maxY;
  };
  if (!nodes_.empty() && overlaps(nodes_[0].box)) {
    std::array<std::uint32_t, kMaxDepth + 1> stack{};
    std::size_t depth = 0;
    stack[depth++] = 0;
    while (depth > 0) {
      const Node& n = nodes_[stack[--depth]];
      if (n.count > 0) {
        for (std::uint32_t i = n.first; i < n.first + n.count; ++i) {
          const Item& it = items_[i];
          const double dist = it.rect ? distanceToRect(disc.centre, it.a, it.b)
                                      : distanceToSegment(disc.centre, Segment{it.a, it.b});
          if (dist < limit) return true;
        }
        continue;
      }
      for (std::uint32_t c = n.first; c < n.first + 2; ++c) {
        if (overlaps(nodes_[c].box)) stack[depth++] = c;
      }
    }
  }
  for (const Circle& c : extra) {
    if (std::hypot(disc.centre.x - c.centre.x, disc.centre.y - c.centre.y) <
        disc.radius + c.radius - kTouch) {
      return true;
    }
  }
  return false;
}

}  // namespace robotsim
