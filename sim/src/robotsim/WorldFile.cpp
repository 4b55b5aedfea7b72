// The world file: reading it (bounded, never blocking), parsing it (JSON, duplicate keys
// refused) and checking every value, with errors naming the file and the place.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <utility>

#include <nlohmann/json.hpp>

#include "robotsim/World.h"

namespace robotsim {
namespace {

using Json = nlohmann::json;

// Bounds that keep a hand-written file from making the sonar slow or the numbers silly.
constexpr std::size_t kMaxFileBytes = 1 << 22;
constexpr std::size_t kMaxItems = 10'000;
constexpr std::size_t kMaxDepthOfFile = 64;  // a world file needs 4
constexpr double kMaxCoordinate = 1e6;       // mm: a kilometre each way
constexpr double kPi = 3.14159265358979323846;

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

World World::defaultRoom() {
  const Vec2 a{-3000, -2000}, b{3000, -2000}, c{3000, 2000}, d{-3000, 2000};
  return World({{a, b}, {b, c}, {c, d}, {d, a}}, {}, {Pose{}});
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

}  // namespace robotsim
