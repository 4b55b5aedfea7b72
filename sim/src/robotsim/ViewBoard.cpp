/*
 * Turns the robots' state into the text a browser page reads. The loop's publish() stores a
 * snapshot, raises the version and extends trails and rates under one mutex; the wait functions
 * sleep until the version passes the one their reader holds. The JSON is then built from copies
 * with the mutex released, so a slow reader does not hold up the loop. addEvent() and
 * clearTrails() wake nobody: what they change reaches a waiting reader with the next publish().
 * PortLog sits in front of the event list, counting packets and tagging records before it passes
 * them on.
 */
#include "robotsim/ViewBoard.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <iterator>
#include <utility>

namespace robotsim {
namespace {

// The walls, obstacles and their bounding box (the room to fit the picture to), the robots'
// size and sonar ring.
Record worldRecord(const World& w) {
  double minX = 0, maxX = 0, minY = 0, maxY = 0;
  bool any = false;
  const auto extend = [&](double x0, double y0, double x1, double y1) {
    // The first box replaces the zeros rather than merging with them, which would stretch every
    // room to include the origin. With nothing to extend by, the box stays all zeros.
    if (!any) {
      minX = x0, maxX = x1, minY = y0, maxY = y1;
      any = true;
    }
    minX = std::min(minX, x0), maxX = std::max(maxX, x1);
    minY = std::min(minY, y0), maxY = std::max(maxY, y1);
  };
  Record walls = Record::array();
  for (const Segment& s : w.walls()) {
    walls.push_back({{"from", {s.from.x, s.from.y}}, {"to", {s.to.x, s.to.y}}});
    // extend() needs the lower corner first, and a wall may run in either direction.
    extend(std::min(s.from.x, s.to.x), std::min(s.from.y, s.to.y), std::max(s.from.x, s.to.x),
           std::max(s.from.y, s.to.y));
  }
  Record obstacles = Record::array();
  for (const Rect& r : w.obstacles()) {
    obstacles.push_back({{"min", {r.min.x, r.min.y}}, {"max", {r.max.x, r.max.y}}});
    extend(r.min.x, r.min.y, r.max.x, r.max.y);
  }
  // Start poses with room to drive round them, so an open floor still has a picture.
  for (const Pose& p : w.starts()) extend(p.x - 1000, p.y - 1000, p.x + 1000, p.y + 1000);
  Record mounts = Record::array();
  for (int i = 0; i < Robot::kSonarCount; ++i) {
    const SonarMount& m = Robot::sonarMount(i);
    mounts.push_back({{"x", m.x}, {"y", m.y}, {"angle", m.angle}});
  }
  Record world;
  world["room"] = {{"minX", minX}, {"maxX", maxX}, {"minY", minY}, {"maxY", maxY}};
  world["walls"] = std::move(walls);
  world["obstacles"] = std::move(obstacles);
  world["robotRadius"] = kRobotRadiusMm;
  world["sonarMounts"] = std::move(mounts);
  world["noEcho"] = Robot::kNoEcho;
  return world;
}

void appendInt(std::string& out, long value) {
  // A 64-bit long takes at most 20 characters with its sign, so to_chars cannot run out of room
  // and its error code is not looked at.
  char buf[24];
  const auto end = std::to_chars(buf, buf + sizeof buf, value).ptr;
  out.append(buf, end);
}

// FNV-1a: the same world gives the same id in every run, so a page kept open across a restart
// of robot-sim knows whether the world it holds is still the one served.
std::string worldIdOf(const std::string& text) {
  std::uint64_t h = 14695981039346656037ULL;
  // Without the cast a byte above 127 would be sign-extended where char is signed, and the id
  // would depend on the platform. The product wraps modulo 2^64, as the hash expects.
  for (const char c : text) h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ULL;
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(h));
  return buf;
}

// Halves round away from zero (-12.5 gives -13). The clamp comes before the cast, so 2500000
// becomes 2000000 and the int cannot overflow.
int roundMm(double v) {
  return static_cast<int>(std::clamp(std::lround(v), -2'000'000L, 2'000'000L));
}

}  // namespace

// worldId_ is computed from worldJson_, so the header must keep declaring worldJson_ first:
// members are initialized in declaration order.
ViewBoard::ViewBoard(const std::shared_ptr<const World>& world, TimePoint start)
    : worldJson_(worldRecord(*world).dump()), worldId_(worldIdOf(worldJson_)), start_(start) {}

void ViewBoard::publish(ViewSnapshot snapshot) {
  {
    const std::lock_guard lock(mutex_);
    snapshot_ = std::move(snapshot);
    // Raised before the trails are extended, so that a new point carries the version of the state
    // it first appears in. The first state is version 1, which leaves 0 for a reader that has seen
    // nothing.
    ++version_;
    const std::size_t n = snapshot_.robots.size();
    trails_.resize(n);
    rates_.resize(n);
    for (std::size_t k = 0; k < n; ++k) {
      const RobotView& r = snapshot_.robots[k];
      Trail& trail = trails_[k];
      const TrailPoint p{roundMm(r.x), roundMm(r.y), version_};
      // Distance is taken from the last kept point, not from the last snapshot, so slow travel
      // adds up: at 5 mm a snapshot in a straight line, every fourth one adds a point.
      if (trail.points.empty() ||
          std::hypot(p.x - trail.points.back().x, p.y - trail.points.back().y) >= kTrailStepMm) {
        trail.points.push_back(p);
        // Counts points ever added, including those dropped or cleared, so a point's number is not
        // used twice.
        ++trail.next;
        if (trail.points.size() > kTrailPoints) trail.points.pop_front();
      }
      Rate& rate = rates_[k];
      const double span = snapshot_.t - rate.since;
      // A new robot (since is -1) or a counter that went backwards starts a fresh window;
      // subtracting the larger old count would wrap round to a huge unsigned value.
      if (rate.since < 0 || r.statusPackets < rate.status || r.commands < rate.commands) {
        rate = {snapshot_.t, r.statusPackets, r.commands, 0, 0};
      } else if (span >= kRateSeconds) {
        // A window opened at t = 10 with 100 packets and closed at 11.25 with 125 gives 25 / 1.25
        // = 20 per second. Until a window closes, the previous figures stand.
        rate.statusPerSecond = static_cast<double>(r.statusPackets - rate.status) / span;
        rate.commandsPerSecond = static_cast<double>(r.commands - rate.commands) / span;
        rate.since = snapshot_.t;
        rate.status = r.statusPackets;
        rate.commands = r.commands;
      }
    }
  }
  changed_.notify_all();
}

void ViewBoard::clearTrails() {
  const std::lock_guard lock(mutex_);
  // The point numbering goes on where it was. An empty trail takes a point without the distance
  // test, so the next publish() starts it again at the robot's position.
  for (Trail& trail : trails_) trail.points.clear();
}

void ViewBoard::addEvent(TimePoint when, const Record& fields) {
  Record line;
  line["seq"] = 0;
  line["t"] = std::chrono::duration<double>(when - start_).count();
  // A field named "t" would replace the time set above, while a "seq" is overwritten below.
  for (const auto& [key, value] : fields.items()) line[key] = value;
  const std::lock_guard lock(mutex_);
  // Numbered and appended under the same lock, so the list stays in ascending "seq" order.
  line["seq"] = nextEvent_++;
  events_.push_back(std::move(line));
  if (events_.size() > kEvents) events_.pop_front();
}

// Call with `lock` held; it returns with it released. Everything copied before the unlock belongs
// to one version.
std::string ViewBoard::jsonLocked(std::unique_lock<std::mutex>& lock, std::uint64_t seen) const {
  const ViewSnapshot snapshot = snapshot_;
  const std::deque<Record> events = events_;
  const std::vector<Rate> rates = rates_;
  // Only what a reader has not seen yet of each trail is copied under the lock.
  struct Piece {
    std::uint64_t oldest = 0, from = 0;
    std::vector<std::pair<int, int>> points;
  };
  std::vector<Piece> pieces(trails_.size());
  for (std::size_t k = 0; k < trails_.size(); ++k) {
    const Trail& trail = trails_[k];
    // Versions do not decrease along a trail, so walking back from the newest point can stop at
    // the first one already seen.
    auto first = trail.points.end();
    while (first != trail.points.begin() && std::prev(first)->version > seen) --first;
    Piece& piece = pieces[k];
    // With next = 2500, 2000 points kept and 3 of them new, oldest is 500 and from is 500 + 1997 =
    // 2497.
    piece.oldest = trail.next - trail.points.size();
    piece.from = piece.oldest + static_cast<std::uint64_t>(first - trail.points.begin());
    for (auto it = first; it != trail.points.end(); ++it) piece.points.emplace_back(it->x, it->y);
  }
  lock.unlock();

  std::string text = "{\"t\":" + Record(snapshot.t).dump() +
                     ",\"paused\":" + (snapshot.paused ? "true" : "false") + ",\"worldId\":\"" +
                     worldId_ + "\",\"robots\":[";
  for (std::size_t k = 0; k < snapshot.robots.size(); ++k) {
    const RobotView& r = snapshot.robots[k];
    Record j;
    j["port"] = r.port;
    j["name"] = r.name;
    j["connected"] = r.connected;
    j["peer"] = r.connected ? Record(r.peer) : Record(nullptr);
    j["session"] = r.session;
    j["x"] = r.x;
    j["y"] = r.y;
    j["heading"] = r.th;
    j["motors"] = r.motors;
    j["sonar"] = r.sonar;
    j["sound"] = r.sound;
    j["battery"] = r.battery;
    j["leftVelocity"] = r.leftVelocity;
    j["rightVelocity"] = r.rightVelocity;
    j["stall"] = r.stall;
    j["sonarRange"] = r.sonarRange;
    j["stallBits"] = r.stallBits;
    j["odometryOrigin"] = {
        {"x", r.odometryOrigin.x}, {"y", r.odometryOrigin.y}, {"heading", r.odometryOrigin.th}};
    j["lastCommand"] = r.lastCommand;
    j["viewDriven"] = r.viewDriven;
    const Rate rate = k < rates.size() ? rates[k] : Rate{};
    j["statusPerSecond"] = std::round(rate.statusPerSecond * 10) / 10;
    j["commandsPerSecond"] = std::round(rate.commandsPerSecond * 10) / 10;
    const Piece piece = k < pieces.size() ? pieces[k] : Piece{};
    j["trailOldest"] = piece.oldest;
    j["trailFrom"] = piece.from;
    if (k > 0) text += ',';
    // A name or command may hold bytes that are not UTF-8. By default dump() throws on them; here
    // each becomes the replacement character.
    text += j.dump(-1, ' ', false, Record::error_handler_t::replace);
    // Thousands of points: formatted by hand, as whole millimetres.
    text.pop_back();
    // The object's closing brace was taken off so the trail can become its last member: {"port":1}
    // turns into {"port":1,"trail":[[5,7],[25,7]]}.
    text += ",\"trail\":[";
    for (std::size_t i = 0; i < piece.points.size(); ++i) {
      text += i == 0 ? "[" : ",[";
      appendInt(text, piece.points[i].first);
      text += ',';
      appendInt(text, piece.points[i].second);
      text += ']';
    }
    text += "]}";
  }
  Record recent = Record::array();
  for (const Record& e : events) recent.push_back(e);
  text += "],\"events\":" + recent.dump(-1, ' ', false, Record::error_handler_t::replace) + "}";
  return text;
}

std::string ViewBoard::stateJson() const {
  std::unique_lock lock(mutex_);
  return jsonLocked(lock, 0);
}

std::optional<std::pair<std::uint64_t, std::string>> ViewBoard::waitNewer(std::uint64_t seen,
                                                                          TimePoint until) const {
  std::unique_lock lock(mutex_);
  // The condition is tested before sleeping, so a reader that is behind returns at once, and
  // several publishes in between reach it as one state. A stop wins even over a newer version.
  if (!changed_.wait_until(lock, until, [&] { return stopped_ || version_ > seen; }) || stopped_) {
    return std::nullopt;
  }
  // Read before jsonLocked() releases the mutex. Read afterwards, it could be newer than the text,
  // and the reader would skip the points added in between.
  const std::uint64_t version = version_;
  return std::make_pair(version, jsonLocked(lock, seen));
}

std::optional<ViewBoard::Frame> ViewBoard::waitNewerFrame(std::uint64_t seen,
                                                          std::uint64_t seenEvent,
                                                          TimePoint until) const {
  std::unique_lock lock(mutex_);
  if (!changed_.wait_until(lock, until, [&] { return stopped_ || version_ > seen; }) || stopped_) {
    return std::nullopt;
  }
  Frame frame;
  frame.version = version_;
  frame.snapshot = snapshot_;
  for (const Rate& r : rates_) frame.rates.emplace_back(r.statusPerSecond, r.commandsPerSecond);
  for (const Record& e : events_) {
    // A reader that falls more than kEvents behind finds a gap in the numbers, since the oldest
    // events are gone.
    if (e.value("seq", std::uint64_t{0}) > seenEvent) frame.events.push_back(e);
  }
  return frame;
}

void ViewBoard::stop() {
  {
    const std::lock_guard lock(mutex_);
    // Set under the mutex, so a reader between testing the condition and falling asleep cannot
    // miss the wake-up.
    stopped_ = true;
  }
  changed_.notify_all();
}

bool ViewBoard::stopped() const {
  const std::lock_guard lock(mutex_);
  return stopped_;
}

// The counter and the last command have no lock of their own, so this must run on the thread that
// reads them for the snapshot.
void PortLog::record(TimePoint when, const Record& fields) {
  if (fields.value("event", "") == "packet" && fields.value("checksum_ok", false)) {
    ++commands_;
    const std::string name = fields.value("name", "?");
    // A PULSE counts as a command but does not replace the one shown.
    if (name != "PULSE") {
      lastCommand_ = name;
      if (const auto arg = fields.find("arg"); arg != fields.end()) {
        // Appended, not " " + ...: GCC 12 gives a false -Wrestrict on that insert (Release).
        lastCommand_.append(" ").append(arg->dump());
      }
    }
  }
  Record tagged;
  if (port_ != 0) tagged["port"] = port_;  // 0: a serial line, which has no port
  // Copied after the tag, so a "port" among the fields takes precedence over port_.
  for (const auto& [key, value] : fields.items()) tagged[key] = value;
  if (board_) board_->addEvent(when, tagged);
  if (next_) next_->record(when, tagged);
}

}  // namespace robotsim
