// What the live view shows, handed from the emulator loop to the HTTP threads: the loop
// publishes a snapshot and appends log events; readers copy them under a short lock and do
// their formatting and I/O outside it, so the loop never waits on a browser.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "robotsim/EventLog.h"
#include "robotsim/Robot.h"
#include "robotsim/World.h"

namespace robotsim {

struct RobotView {
  std::uint16_t port = 0;
  bool connected = false;       // a client holds the port
  std::string peer;             // its address, when connected
  std::string session;          // "wait", "handshake" or "open"
  double x = 0, y = 0, th = 0;  // world frame: mm, mm, radians in (-pi, pi]
  bool motors = false, sonar = false, sound = false, stall = false;
  double battery = 0;                       // volts
  int leftVelocity = 0, rightVelocity = 0;  // mm/s, as driven
  std::vector<int> sonarRange;              // mm per sonar; empty while the sonar is off
};

struct ViewSnapshot {
  double t = 0;  // seconds since robot-sim started
  std::vector<RobotView> robots;
};

class ViewBoard {
 public:
  static constexpr std::size_t kEvents = 40;  // recent log events kept for the page

  // `world` (never null) is drawn as it is; it does not change while robot-sim runs.
  ViewBoard(const std::shared_ptr<const World>& world, TimePoint start);

  // Emulator loop.
  void publish(ViewSnapshot snapshot);
  void addEvent(TimePoint when, const Record& fields);

  // HTTP threads. The whole state as JSON (see sim/README.md) and its version.
  std::string stateJson() const;
  // Waits until a version newer than `seen` is published, the board is stopped, or
  // `until`. Returns the newer state, or nullopt (stopped() tells which).
  std::optional<std::pair<std::uint64_t, std::string>> waitNewer(std::uint64_t seen,
                                                                 TimePoint until) const;
  // Wakes every waiting reader for good.
  void stop();
  bool stopped() const;

 private:
  std::string jsonLocked(std::unique_lock<std::mutex>& lock) const;

  const std::string worldJson_;  // the unchanging part of the state, formatted once
  const TimePoint start_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  ViewSnapshot snapshot_;
  std::deque<Record> events_;
  std::uint64_t nextEvent_ = 1;
  std::uint64_t version_ = 0;
  bool stopped_ = false;
};

// A log that feeds the view's event list as well as the next sink (the JSON file), each line
// tagged with the robot's port (none for a robot on a serial line).
class PortLog final : public EventSink {
 public:
  PortLog(std::uint16_t port, EventSink* next, ViewBoard* board)
      : port_(port), next_(next), board_(board) {}
  void setPort(std::uint16_t port) { port_ = port; }
  void record(TimePoint when, const Record& fields) override;

 private:
  std::uint16_t port_;
  EventSink* next_;
  ViewBoard* board_;
};

}  // namespace robotsim
