#include "robotsim/ViewBoard.h"

#include <algorithm>
#include <chrono>
#include <utility>

namespace robotsim {
namespace {

// The walls, obstacles and their bounding box (the room to fit the picture to), the robots'
// size and sonar ring.
Record worldRecord(const World& w) {
  double minX = 0, maxX = 0, minY = 0, maxY = 0;
  bool any = false;
  const auto extend = [&](double x0, double y0, double x1, double y1) {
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

}  // namespace

ViewBoard::ViewBoard(const std::shared_ptr<const World>& world, TimePoint start)
    : worldJson_(worldRecord(*world).dump()), start_(start) {}

void ViewBoard::publish(ViewSnapshot snapshot) {
  {
    const std::lock_guard lock(mutex_);
    snapshot_ = std::move(snapshot);
    ++version_;
  }
  changed_.notify_all();
}

void ViewBoard::addEvent(TimePoint when, const Record& fields) {
  Record line;
  line["seq"] = 0;
  line["t"] = std::chrono::duration<double>(when - start_).count();
  for (const auto& [key, value] : fields.items()) line[key] = value;
  const std::lock_guard lock(mutex_);
  line["seq"] = nextEvent_++;
  events_.push_back(std::move(line));
  if (events_.size() > kEvents) events_.pop_front();
}

std::string ViewBoard::jsonLocked(std::unique_lock<std::mutex>& lock) const {
  const ViewSnapshot snapshot = snapshot_;
  const std::deque<Record> events = events_;
  lock.unlock();

  Record robots = Record::array();
  for (const RobotView& r : snapshot.robots) {
    Record j;
    j["port"] = r.port;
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
    robots.push_back(std::move(j));
  }
  Record state;
  state["t"] = snapshot.t;
  state["robots"] = std::move(robots);
  Record recent = Record::array();
  for (const Record& e : events) recent.push_back(e);
  state["events"] = std::move(recent);
  std::string text = state.dump(-1, ' ', false, Record::error_handler_t::replace);
  // The world, formatted once, goes in as the last member (it may hold thousands of walls).
  text.pop_back();
  text += ",\"world\":" + worldJson_ + "}";
  return text;
}

std::string ViewBoard::stateJson() const {
  std::unique_lock lock(mutex_);
  return jsonLocked(lock);
}

std::optional<std::pair<std::uint64_t, std::string>> ViewBoard::waitNewer(std::uint64_t seen,
                                                                          TimePoint until) const {
  std::unique_lock lock(mutex_);
  if (!changed_.wait_until(lock, until, [&] { return stopped_ || version_ > seen; }) || stopped_) {
    return std::nullopt;
  }
  const std::uint64_t version = version_;
  return std::make_pair(version, jsonLocked(lock));
}

void ViewBoard::stop() {
  {
    const std::lock_guard lock(mutex_);
    stopped_ = true;
  }
  changed_.notify_all();
}

bool ViewBoard::stopped() const {
  const std::lock_guard lock(mutex_);
  return stopped_;
}

void PortLog::record(TimePoint when, const Record& fields) {
  Record tagged;
  if (port_ != 0) tagged["port"] = port_;  // 0: a serial line, which has no port
  for (const auto& [key, value] : fields.items()) tagged[key] = value;
  if (board_) board_->addEvent(when, tagged);
  if (next_) next_->record(when, tagged);
}

}  // namespace robotsim
