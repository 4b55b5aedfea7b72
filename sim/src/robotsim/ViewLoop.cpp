/*
 * Carries the view's commands from HTTP threads to the emulator loop and publishes their effect.
 * submit() queues a command, makes the eventfd readable and sleeps; drain() runs the queued
 * commands on the loop's side, stores their results and wakes the submitters. ViewLoop::apply()
 * carries out one command and publishes, while tick() advances robots without a client, enforces
 * the drive watchdog and publishes too. Only the queue has a lock here: sessions, logs and the
 * drive times have none, so apply() and tick() must share a thread.
 */
#include "robotsim/ViewLoop.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <numbers>
#include <stdexcept>
#include <string>

namespace robotsim {
namespace {

constexpr double kMaxCoordinateMm = 1'000'000;  // as in world files

const char* sessionName(State s) {
  switch (s) {
    case State::Wait: return "wait";
    case State::Connected: return "open";
    default: return "handshake";
  }
}

ViewCommandResult refused(int status, std::string message) { return {status, std::move(message)}; }

// For messages only. The value must be finite, as lround() has no defined result for NaN or
// infinity; callers check that first.
std::string number(double v) {
  const long rounded = std::lround(v);
  return std::to_string(rounded);
}

}  // namespace

// Non-blocking, so that a drain() with no command waiting returns instead of stalling the loop in
// read().
ViewCommandQueue::ViewCommandQueue() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (fd_ < 0) {
    throw std::runtime_error(std::string("cannot make the view's wake-up descriptor: ") +
                             std::strerror(errno));
  }
}

ViewCommandQueue::~ViewCommandQueue() {
  // The member function, which wakes the submitters; the call after it is the system's close().
  close();
  ::close(fd_);
}

ViewCommandResult ViewCommandQueue::submit(const ViewCommand& command,
                                           std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  if (closed_) return refused(503, "robot-sim is stopping");
  if (queue_.size() >= kMaxQueued) return refused(503, "too many view commands waiting");
  // Shared between queue and submitter: drain() pops the entry before it fills in the result, and
  // the submitter still has to read it there.
  auto pending = std::make_shared<Pending>(Pending{command, std::nullopt});
  queue_.push_back(pending);
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = write(fd_, &one, sizeof one);  // full: already readable
  done_.wait_until(lock, deadline, [&] { return pending->result.has_value() || closed_; });
  // Looked at before closed_ and the deadline, so a command that was applied is reported as
  // applied even if the queue closed meanwhile.
  if (pending->result) return *pending->result;
  // Taken back under the lock: the loop applies it either before this or never.
  std::erase(queue_, pending);
  if (closed_) return refused(503, "robot-sim is stopping");
  return refused(503, "robot-sim did not take the command in time");
}

void ViewCommandQueue::drain(const std::function<ViewCommandResult(const ViewCommand&)>& apply) {
  std::uint64_t count = 0;
  // One read resets the counter, however many submissions raised it. It comes before the queue is
  // emptied: a command arriving later makes the descriptor readable again, whereas reading last
  // could swallow its wake-up and leave it waiting.
  [[maybe_unused]] const ssize_t n = read(fd_, &count, sizeof count);
  {
    const std::lock_guard lock(mutex_);
    // The mutex stays held while `apply` runs, so a submitter whose deadline passes cannot take
    // back a command half done. `apply` must therefore not call submit(), drain() or close() on
    // this queue, which would deadlock.
    while (!queue_.empty()) {
      const std::shared_ptr<Pending> next = queue_.front();
      queue_.pop_front();
      next->result = apply(next->command);
    }
  }
  done_.notify_all();
}

void ViewCommandQueue::close() {
  {
    const std::lock_guard lock(mutex_);
    closed_ = true;
  }
  done_.notify_all();
}

ViewLoop::ViewLoop(const Server& server, const Fleet& fleet,
                   const std::vector<std::unique_ptr<Session>>& sessions,
                   const std::vector<std::unique_ptr<PortLog>>& logs, ViewBoard& board,
                   EventSink* file, TimePoint start)
    : server_(server),
      fleet_(fleet),
      sessions_(sessions),
      logs_(logs),
      board_(board),
      file_(file),
      start_(start),
      driven_(sessions.size()) {}

// For events that concern all robots: they bypass the PortLogs and so carry no port.
void ViewLoop::logGlobal(TimePoint now, const Record& fields) {
  board_.addEvent(now, fields);
  if (file_) file_->record(now, fields);
}

ViewCommandResult ViewLoop::apply(const ViewCommand& c, TimePoint now) {
  ViewCommandResult result = applyOne(c, now);
  // Published before the answer goes back: a reader of /api/state after a place or a pause
  // sees it (a fixture's truth() right after place()).
  board_.publish(snapshot(now));
  return result;
}

ViewCommandResult ViewLoop::applyOne(const ViewCommand& c, TimePoint now) {
  using Kind = ViewCommand::Kind;
  switch (c.kind) {
    case Kind::Pause:
    case Kind::Resume: {
      const bool pause = c.kind == Kind::Pause;
      // Pausing twice changes and logs nothing, but still answers 200.
      if (pause != paused_) {
        paused_ = pause;
        for (const auto& s : sessions_) s->setPaused(pause, now);
        logGlobal(now, {{"event", pause ? "pause" : "resume"}});
      }
      return {200, pause ? "paused" : "running"};
    }
    case Kind::ClearTrails: board_.clearTrails(); return {200, "trails cleared"};
    case Kind::Place:
    case Kind::Drive: break;
  }
  // The sign is tested before the cast, which would turn -1 into a huge index.
  if (c.robot < 0 || static_cast<std::size_t>(c.robot) >= sessions_.size()) {
    return refused(404, "no robot " + std::to_string(c.robot));
  }
  const auto k = static_cast<std::size_t>(c.robot);
  Session& session = *sessions_[k];
  PortLog& log = *logs_[k];
  const std::string robot = "robot " + std::to_string(c.robot);
  if (c.kind == Kind::Place) {
    // NaN has to be caught by isfinite(): its comparisons with the limits are all false, so it
    // would pass them.
    if (!std::isfinite(c.x) || !std::isfinite(c.y) || !std::isfinite(c.thDeg) ||
        std::abs(c.x) > kMaxCoordinateMm || std::abs(c.y) > kMaxCoordinateMm ||
        std::abs(c.thDeg) > 3600) {
      return refused(400, "x and y within 1000000 mm, th within 3600 degrees");
    }
    // othersOf() gives a function; it is called right here, so the test uses the circles as they
    // are now.
    const std::vector<Circle> others = fleet_.othersOf(c.robot)();
    if (fleet_.world()->collides({{c.x, c.y}, kRobotRadiusMm}, others)) {
      return refused(409, robot + " would overlap a wall, an obstacle or another robot at " +
                              number(c.x) + ", " + number(c.y));
    }
    // The command has degrees, the pose radians: 90 becomes about 1.5708.
    session.carry({c.x, c.y, c.thDeg * std::numbers::pi / 180.0}, now);
    log.setLastCommand("view: place " + number(c.x) + " " + number(c.y) + " " + number(c.thDeg));
    log.record(now, {{"event", "place"}, {"x", c.x}, {"y", c.y}, {"th", c.thDeg}});
    return {200, robot + " placed"};
  }
  // Tested only after Place has returned: a robot held by a client can still be placed, but not
  // driven.
  if (server_.clientConnected(k)) return refused(409, "a client owns " + robot);
  if (!std::isfinite(c.velocity) || !std::isfinite(c.rotVelocity)) {
    return refused(400, "v and w must be numbers");
  }
  // Saturated by the robot model as VEL and RVEL are.
  const int v = static_cast<int>(std::clamp(std::lround(c.velocity), -32768L, 32767L));
  // Rounding comes before the zero test below, so 0.4 mm/s without rotation counts as a stop and
  // leaves no watchdog running.
  const int w = static_cast<int>(std::clamp(std::lround(c.rotVelocity), -32768L, 32767L));
  session.drive(v, w, now);
  // Each drive command restarts the watchdog, so a page must repeat it within kDriveWatchdog to
  // keep the robot moving.
  driven_[k] = (v != 0 || w != 0) ? std::optional<TimePoint>(now) : std::nullopt;
  log.setLastCommand("view: drive " + std::to_string(v) + " " + std::to_string(w));
  return {200, robot + (driven_[k] ? " driven" : " stopped")};
}

void ViewLoop::tick(TimePoint now) {
  for (std::size_t k = 0; k < sessions_.size(); ++k) {
    Session& session = *sessions_[k];
    if (server_.clientConnected(k)) {
      // The client took the port: the view lets go at once.
      if (driven_[k]) session.drive(0, 0, now);
      // Forgotten for good: when the client leaves, the earlier drive command does not come back.
      driven_[k].reset();
      continue;
    }
    // Last driven at 5.0 s, a robot is stopped by the first tick at or after 6.0 s. paused_ is not
    // consulted, so the time runs on during a pause.
    if (driven_[k] && now - *driven_[k] >= kDriveWatchdog) {
      session.drive(0, 0, now);
      driven_[k].reset();
      logs_[k]->record(now, {{"event", "watchdog"}, {"by", "view"}});
    }
    // Nobody reads what it would send; only its motion counts.
    session.advance(now);
  }
  // Published even when nothing moved, which also brings newly logged events to waiting readers.
  board_.publish(snapshot(now));
}

ViewSnapshot ViewLoop::snapshot(TimePoint now) const {
  ViewSnapshot snap;
  snap.t = std::chrono::duration<double>(now - start_).count();
  snap.paused = paused_;
  for (std::size_t k = 0; k < sessions_.size(); ++k) {
    const Session& session = *sessions_[k];
    const Robot& robot = session.robot();
    const Pose& pose = robot.worldPose();
    RobotView r;
    r.port = server_.size() > k ? server_.port(k) : 0;
    r.name = session.config().identity.name;
    r.connected = server_.clientConnected(k);
    if (r.connected) r.peer = server_.peer(k);
    r.session = sessionName(session.state());
    r.x = pose.x;
    r.y = pose.y;
    r.th = pose.th;
    r.motors = robot.motorsEnabled();
    r.sonar = robot.sonarOn();
    r.sound = robot.buzzerOn();
    // The constant is in tenths of a volt.
    r.battery = Robot::kBatteryDeciVolts / 10.0;
    r.leftVelocity = session.leftWheel();
    r.rightVelocity = session.rightWheel();
    r.stall = robot.stalled();
    r.stallBits = robot.stallAndBumpers();
    r.odometryOrigin = robot.odometryOrigin();
    r.lastCommand = logs_[k]->lastCommand();
    r.viewDriven = driven_[k].has_value();
    r.statusPackets = server_.statusPacketsSent(k);
    r.commands = logs_[k]->commands();
    if (r.sonar) {
      // Fetched once per robot, so that all its sonars measure against the same circles.
      const std::vector<Circle> others = fleet_.othersOf(static_cast<int>(k))();
      for (int i = 0; i < Robot::kSonarCount; ++i) {
        r.sonarRange.push_back(robot.sonarRange(i, others));
      }
    }
    snap.robots.push_back(std::move(r));
  }
  return snap;
}

}  // namespace robotsim
