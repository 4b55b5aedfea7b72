#include "robotsim/ViewBoard.h"

#include <chrono>
#include <utility>

namespace robotsim {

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
  Record mounts = Record::array();
  for (int i = 0; i < Robot::kSonarCount; ++i) {
    const SonarMount& m = Robot::sonarMount(i);
    mounts.push_back({{"x", m.x}, {"y", m.y}, {"angle", m.angle}});
  }
  Record world;
  world["room"] = {
      {"minX", room_.minX}, {"maxX", room_.maxX}, {"minY", room_.minY}, {"maxY", room_.maxY}};
  world["robotRadius"] = Robot::kRadiusMm;
  world["sonarMounts"] = std::move(mounts);
  world["noEcho"] = Robot::kNoEcho;
  Record state;
  state["t"] = snapshot.t;
  state["robots"] = std::move(robots);
  state["world"] = std::move(world);
  Record recent = Record::array();
  for (const Record& e : events) recent.push_back(e);
  state["events"] = std::move(recent);
  return state.dump(-1, ' ', false, Record::error_handler_t::replace);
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
  tagged["port"] = port_;
  for (const auto& [key, value] : fields.items()) tagged[key] = value;
  if (board_) board_->addEvent(when, tagged);
  if (next_) next_->record(when, tagged);
}

}  // namespace robotsim
