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
  std::string name;             // as it answers SYNC2
  bool connected = false;       // a client holds the port
  std::string peer;             // its address, when connected
  std::string session;          // "wait", "handshake" or "open"
  double x = 0, y = 0, th = 0;  // world frame: mm, mm, radians in (-pi, pi]
  bool motors = false, sonar = false, sound = false, stall = false;
  double battery = 0;                       // volts
  int leftVelocity = 0, rightVelocity = 0;  // mm/s, as driven
  std::vector<int> sonarRange;              // mm per sonar; empty while the sonar is off
  std::uint16_t stallBits = 0;              // STALL AND BUMPERS as in its status packets
  Pose odometryOrigin;                      // world pose where its odometry reads zero
  std::string lastCommand;                  // the last client command or view action
  bool viewDriven = false;                  // moving at the view's drive command
  // Counted since robot-sim started; the board turns them into rates.
  std::uint64_t statusPackets = 0, commands = 0;
};

struct ViewSnapshot {
  double t = 0;  // seconds since robot-sim started
  bool paused = false;
  std::vector<RobotView> robots;
};

class ViewBoard {
 public:
  static constexpr std::size_t kEvents = 40;         // recent log events kept for the page
  static constexpr std::size_t kTrailPoints = 2000;  // per robot, the oldest dropped
  static constexpr double kTrailStepMm = 20;         // a new trail point after this much travel
  static constexpr double kRateSeconds = 1;          // rates over windows this long

  // `world` (never null) is drawn as it is; it does not change while robot-sim runs.
  ViewBoard(const std::shared_ptr<const World>& world, TimePoint start);

  // Emulator loop.
  // Also extends each robot's trail and its rates.
  void publish(ViewSnapshot snapshot);
  void addEvent(TimePoint when, const Record& fields);
  void clearTrails();

  // HTTP threads. The world as JSON (see sim/README.md), formatted once: a state names it by
  // its id and leaves it out, since it may hold thousands of walls.
  const std::string& worldJson() const { return worldJson_; }
  TimePoint start() const { return start_; }               // when robot-sim started
  const std::string& worldId() const { return worldId_; }  // also the ETag of /api/world
  // The whole state as JSON (see sim/README.md), every trail whole.
  std::string stateJson() const;
  // Waits until a version newer than `seen` is published, the board is stopped, or
  // `until`. Returns the newer state, or nullopt (stopped() tells which); its trails hold
  // only the points added after version `seen` (all of them for 0), so that a stream of
  // states stays small however long the trails are.
  std::optional<std::pair<std::uint64_t, std::string>> waitNewer(std::uint64_t seen,
                                                                 TimePoint until) const;
  // The same wait for readers that format the state themselves (the Foxglove server): the
  // snapshot, each robot's rates, and the events numbered above `seenEvent` still kept.
  struct Frame {
    std::uint64_t version = 0;
    ViewSnapshot snapshot;
    std::vector<std::pair<double, double>> rates;  // status packets, commands per second
    std::vector<Record> events;                    // each with its "seq"
  };
  std::optional<Frame> waitNewerFrame(std::uint64_t seen, std::uint64_t seenEvent,
                                      TimePoint until) const;
  // Wakes every waiting reader for good.
  void stop();
  bool stopped() const;

 private:
  struct TrailPoint {
    int x, y;               // mm
    std::uint64_t version;  // of the state that added it
  };
  struct Trail {
    std::deque<TrailPoint> points;
    std::uint64_t next = 0;  // number of the next point; the oldest is next - points.size()
  };
  struct Rate {
    double since = -1;  // start of the window, seconds
    std::uint64_t status = 0, commands = 0;
    double statusPerSecond = 0, commandsPerSecond = 0;
  };

  std::string jsonLocked(std::unique_lock<std::mutex>& lock, std::uint64_t seen) const;

  const std::string worldJson_;  // the unchanging part of what the page draws
  const std::string worldId_;
  const TimePoint start_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  ViewSnapshot snapshot_;
  std::deque<Record> events_;
  std::vector<Trail> trails_;  // per robot
  std::vector<Rate> rates_;
  std::uint64_t nextEvent_ = 1;
  std::uint64_t version_ = 0;
  bool stopped_ = false;
};

// A log that feeds the view's event list as well as the next sink (the JSON file), each line
// tagged with the robot's port (none for a robot on a serial line).
// It also counts the client's valid packets and keeps the last command other than PULSE.
class PortLog final : public EventSink {
 public:
  PortLog(std::uint16_t port, EventSink* next, ViewBoard* board)
      : port_(port), next_(next), board_(board) {}
  void setPort(std::uint16_t port) { port_ = port; }
  void record(TimePoint when, const Record& fields) override;
  std::uint64_t commands() const { return commands_; }
  const std::string& lastCommand() const { return lastCommand_; }
  void setLastCommand(std::string text) { lastCommand_ = std::move(text); }

 private:
  std::uint16_t port_;
  EventSink* next_;
  ViewBoard* board_;
  std::uint64_t commands_ = 0;
  std::string lastCommand_;
};

}  // namespace robotsim
