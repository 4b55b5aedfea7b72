// RobotImpl, the robot behind ArRobot: its connection state, its callback lists and the
// robot cycle, the thread that reads the status stream and keeps the session alive.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Aria.h"
#include "Link.h"
#include "RobotState.h"
#include "Socket.h"
#include "arproto/Status.h"

namespace aria_detail {

struct Access {
  static const std::shared_ptr<Link>& link(ArDeviceConnection* c) { return c->link_; }
  static RobotImpl* impl(ArRobot* r) { return r->impl_; }
};

// ArRobot::getStatus's view of a state.
ArRobotStatus toStatus(const RobotState& state);

enum class CallbackList { Connect, FailedConnect, DisconnectNormally, DisconnectOnError };

class RobotImpl {
 public:
  explicit RobotImpl(const char* name);
  ~RobotImpl();
  RobotImpl(const RobotImpl&) = delete;
  RobotImpl& operator=(const RobotImpl&) = delete;

  void addCallback(CallbackList list, ArFunctor* functor, ArListPos::Pos position);
  void setDevice(ArDeviceConnection* connection);
  bool blockingConnect();
  void runAsync(bool stopRunIfNotConnected);
  bool comInt(std::uint8_t command, std::int16_t argument);
  void stopRunning(bool doDisconnect);

  // Aria::shutdown for this robot: no callback after it returns.
  void shutdown();
  // The connection object is going away or reopening: stop using `link`, without callbacks.
  void releaseLink(Link* link);
  // For a caught signal: tell the robot to stop before the process ends.
  void closeForSignal();
  // Tests only: runs in closeForSignal between taking the link and sending on it.
  static inline void (*beforeSignalSend)() = nullptr;

  bool connected() const;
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
  // Sends CLOSE and closes the link if connected; true when it was.
  bool disconnect();
  void invoke(CallbackList which);
  void report(const std::string& line) const;

  const std::string name_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  WakeFd wake_;  // signalled on stop and on shutdown

  std::vector<ArFunctor*> lists_[4];
  std::shared_ptr<Link> link_;

  bool connected_ = false;
  bool connecting_ = false;
  std::thread::id connectingThread_;
  bool shutDown_ = false;
  bool stop_ = false;
  std::thread cycle_;
  std::thread::id cycleId_;
  bool cycleExited_ = true;
  std::vector<std::thread::id> inCallback_;

  RobotState state_;
  proto::RobotIdentity identity_;
};

}  // namespace aria_detail
