// RobotImpl, the robot behind ArRobot: its connection state, its callback lists and the
// robot cycle, the thread that reads the status stream and keeps the session alive.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Aria.h"
#include "Link.h"
#include "MotionTracker.h"
#include "RobotState.h"
#include "Socket.h"
#include "StatusBoard.h"
#include "arproto/Status.h"

namespace aria_detail {

struct Access {
  static const std::shared_ptr<Link>& link(ArDeviceConnection* c) { return c->link_; }
  static RobotImpl* impl(ArRobot* r) { return r->impl_; }
};

// ArRobot::getStatus's view of a state (`connected` false).
ArRobotStatus toStatus(const RobotState& state);

// The commands that set the robot moving, and those that end it, for the motion dead-man.
bool isMotionCommand(std::uint8_t command);
bool isStopCommand(std::uint8_t command, const proto::Bytes& packet);

// The ids of the robots alive (RobotWaits.cpp), under liveMu: a thread's table of statuses
// seen drops the entries of the others.
extern std::mutex liveMu;
std::set<std::uint64_t>& liveIds();

enum class CallbackList { Connect, FailedConnect, DisconnectNormally, DisconnectOnError };

// True on a robot's cycle thread, of any robot.
inline thread_local bool onACycle = false;

// Owned through shared_ptr: the cycle thread holds one while it runs, so that a callback on it
// may destroy the ArRobot and the impl outlives the callback's return.
class RobotImpl : public std::enable_shared_from_this<RobotImpl> {
 public:
  explicit RobotImpl(const char* name);
  ~RobotImpl();
  RobotImpl(const RobotImpl&) = delete;
  RobotImpl& operator=(const RobotImpl&) = delete;

  void addCallback(CallbackList list, std::function<void()> callback, ArListPos::Pos position);
  // False (and one line to the log) while connected or connecting.
  bool setDevice(ArDeviceConnection* connection);
  // `reportFailure` false: the failure is only kept (lastConnectError), not logged, for a
  // caller that hands it on (aria::connect throws it).
  bool blockingConnect(bool reportFailure = true);
  std::pair<aria::ConnectErrorKind, std::string> lastConnectError() const;
  // The connection the robot owns (aria::connect), destroyed after the robot stopped using it.
  void own(std::unique_ptr<ArDeviceConnection> connection);
  std::unique_ptr<ArDeviceConnection> releaseOwned();
  void runAsync(bool stopRunIfNotConnected);
  // One command packet (a whole frame); false when not connected or the send failed.
  bool send(const proto::Bytes& packet);
  void stopRunning(bool doDisconnect);

  int addStatusCallback(std::function<void(const ArRobotStatus&)> callback);
  bool removeStatusCallback(int id);
  // The latest status without a lock; remembered as seen by the calling thread.
  void status(ArRobotStatus& out);
  bool waitForStatus(int timeoutMs, ArRobotStatus& status);
  void setMotionTimeout(int ms);
  int motionTimeout() const;

  // Motions that finish (MotionTracker), goTo and followPath.
  ArMotionResult waitForMotion(int timeoutMs);
  bool waitUntil(const std::function<bool(const ArRobotStatus&)>& predicate, int timeoutMs,
                 ArRobotStatus* status);
  bool followPath(std::vector<ArPathPoint> points, std::optional<double> headingRad,
                  const ArPathOptions& options);
  MotionTracker& tracker() { return tracker_; }
  void setSonarRing(const std::vector<ArSonarMount>& ring);
  std::vector<ArSonarMount> sonarRing() const;
  void setStopDistance(double mm) { stopDistance_.store(std::max(mm, 0.0)); }
  double stopDistance() const { return stopDistance_.load(); }
  // Runs the status callbacks as the cycle does for each packet (and benchmarks do).
  void deliverStatus(const ArRobotStatus& status);

  // Aria::shutdown for this robot: no callback after it returns.
  void shutdown();
  // The connection object is going away or reopening: stop using `link`, without callbacks.
  void releaseLink(Link* link);
  // For a caught signal: tell the robot to stop before the process ends.
  void closeForSignal();
  // Tests only: runs in closeForSignal between taking the link and sending on it.
  static inline void (*beforeSignalSend)() = nullptr;

  bool connected() const { return connected_.load(std::memory_order_relaxed); }
  RobotState state() const;
  // Waits until `done` holds for the latest state, woken by each status packet.
  bool waitForState(const std::function<bool(const RobotState&)>& done,
                    std::chrono::milliseconds timeout);
  proto::RobotIdentity identity() const;

 private:
  void cycleMain();
  void runCycle(Link& link);
  void lost(Link& link, const std::string& why);
  void stopCycle();
  // Sends CLOSE and closes the link if connected, then logs why; true when it was.
  bool disconnect(const char* why);
  // The INFO line of a closed session.
  void closed(const Link& link, const char* why) const;
  // Sends CLOSE if connected, ending the connection; the link to close afterwards, or null.
  std::shared_ptr<Link> sendClose();
  // A send of the cycle's own (PULSE, the dead-man's STOP), never after a close's CLOSE;
  // nullopt when the robot is being closed.
  std::optional<IoStatus> cycleSend(Link& link, std::uint8_t command, int* err = nullptr);
  void invoke(CallbackList which);
  void report(const std::string& line) const;
  void warn(const std::string& line) const;
  // Publishes the state for getStatus, waitForStatus and the callbacks; under mu_.
  ArRobotStatus publishLocked(Clock::time_point received);
  // The dead-man's moment, if a motion command is in force and a timeout is set.
  std::optional<Clock::time_point> motionDeadline() const;
  // Sends STOP when the program has left a motion command unrenewed too long; false when
  // that send failed.
  bool checkMotionTimeout(Link& link, Clock::time_point now);
  // What a sent command means to the dead-man.
  void noteSent(const proto::Bytes& packet);
  // The tracker's commands for a packet, sent before the status callbacks; false when a send
  // failed.
  bool runMotion(Link& link, const ArRobotStatus& published, const proto::StatusPacket& packet);

  const std::string name_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  WakeFd wake_;  // signalled on stop and on shutdown

  std::vector<std::function<void()>> lists_[4];
  std::shared_ptr<Link> link_;

  bool connecting_ = false;
  std::thread::id connectingThread_;
  bool shutDown_ = false;
  bool stop_ = false;
  std::thread cycle_;
  std::thread::id cycleId_;
  bool cycleExited_ = true;
  std::vector<std::thread::id> inCallback_;
  // A stop gave up waiting for a callback on the cycle, which ends on its own when it returns.
  bool abandoned_ = false;
  std::mutex cycleSendMu_;        // orders the cycle's sends with a close's CLOSE
  bool closedForSignal_ = false;  // under cycleSendMu_: a caught signal's CLOSE went out

  RobotState state_;
  proto::RobotIdentity identity_;
  std::uint64_t session_ = 0;  // connections made so far
  aria::ConnectErrorKind lastConnectKind_ = aria::ConnectErrorKind::None;
  std::string lastConnectError_;
  std::unique_ptr<ArDeviceConnection> owned_;

  struct StatusCallback {
    int id;
    std::function<void(const ArRobotStatus&)> function;
    bool removed = false;  // under mu_
  };
  using StatusCallbacks = std::vector<std::shared_ptr<StatusCallback>>;
  // Replaced whole on each change, so that the cycle takes it without copying the list.
  std::shared_ptr<const StatusCallbacks> statusCallbacks_ = std::make_shared<StatusCallbacks>();
  int nextStatusId_ = 1;
  const StatusCallback* runningStatus_ = nullptr;  // under mu_: being invoked on the cycle

  // Motion dead-man: written by any sending thread, read by the cycle.
  std::atomic<int> motionTimeoutMs_{0};
  std::atomic<bool> motionInForce_{false};
  std::atomic<Clock::rep> lastCommand_{0};

  // Program's motion commands and the tracker's own go out one at a time under this, so that
  // a follower's command computed before a program's STOP never lands after it.
  std::mutex motionSendMu_;
  MotionTracker tracker_;
  std::vector<ArSonarMount> ring_ = defaultSonarRing();  // under mu_
  std::atomic<double> stopDistance_{300};

  // Read without any lock by getStatus: cache lines of their own, away from the lock's, so
  // that readers and lockers do not take the line from each other. connected_ is written
  // under mu_.
  alignas(64) std::atomic<bool> connected_{false};
  // Who this robot is for each thread's "last status seen"; never reused.
  const std::uint64_t id_;
  alignas(64) StatusBoard board_;
};

}  // namespace aria_detail
