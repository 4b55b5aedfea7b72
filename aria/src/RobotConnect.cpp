// Connecting and closing: the handshake, the device connection, the CLOSE.
#include "RobotCycle.h"

#include <algorithm>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "Handshake.h"
#include "Log.h"

namespace aria_detail {

// Starts and ends a session on the link taken from a device connection. blockingConnect claims the
// attempt under mu_, runs the handshake without that lock, then takes mu_ again to publish the
// first state and wakes the waiters, among them a cycle waiting for connected_. Closing runs
// through sendClose, which clears connected_ and sends CLOSE; disconnect then closes the link and
// logs. setDevice replaces the link only while no session or attempt exists, so it has to come
// before blockingConnect.
bool RobotImpl::setDevice(ArDeviceConnection* connection) {
  std::string why;
  {
    std::lock_guard lock(mu_);
    if (!connected_ && !connecting_) {
      link_ = connection ? Access::link(connection) : nullptr;
      return true;
    }
    why = std::string(connecting_ ? "connecting" : "connected") + " to " + link_->where();
  }
  report("not switching the device connection while " + why + ": call stopRunning first");
  return false;
}

bool RobotImpl::blockingConnect(bool reportFailure) {
  std::shared_ptr<Link> link;
  std::string why;
  auto kind = aria::ConnectErrorKind::Other;
  {
    std::lock_guard lock(mu_);
    if (connected_) return true;
    if (shutDown_) {
      why = "not connecting: the library has been shut down";
    } else if (connecting_) {
      why = "not connecting: another connect is under way";
    } else if (link_ == nullptr) {
      why = "cannot connect: no device connection was set";
    } else if (!link_->isOpen()) {
      why = "cannot connect: the connection to " + link_->where() + " is not open";
    } else {
      link = link_;
      connecting_ = true;
      connectingThread_ = std::this_thread::get_id();
      // An earlier stop leaves stop_ set and wake_ signalled, and the handshake below is given
      // that descriptor. Both are cleared only once the cycle has exited, because one still on its
      // way out needs them to end.
      if (cycleExited_) {
        stop_ = false;
        wake_.clear();
      }
    }
  }
  HandshakeResult result;
  if (link != nullptr) {
    // Whatever an earlier session left unread is not part of this one.
    link->discardReceived();
    result = handshake(*link, wake_.fd());
    if (!result.ok) {
      why = result.error;
      kind = aria::ConnectErrorKind::Handshake;
    }
  }
  bool ok = false;
  {
    std::lock_guard lock(mu_);
    // A call refused because another connect is under way has a null link here and must leave that
    // attempt's flag alone.
    if (link != nullptr) connecting_ = false;
    if (result.ok && !shutDown_) {
      ok = true;
      lastConnectKind_ = aria::ConnectErrorKind::None;
      lastConnectError_.clear();
      connected_ = true;
      identity_ = result.identity;
      state_ = RobotState{};
      state_.sonarCount = static_cast<int>(std::min<std::size_t>(ring_.size(), 32));
      state_.update(result.firstStatus);
      tracker_.reset();
      // Raised before publishLocked, so the board carries the new number: waitUntil then takes a
      // status of this session as newer, whatever its packet count.
      ++session_;
      motionInForce_ = false;
      publishLocked(Clock::now());
    }
  }
  cv_.notify_all();
  if (ok) {
    const auto& id = result.identity;
    log(Aria::LOG_INFO, "aria: " + name_ + ": connected to " + link->where() + " (robot " +
                            id.name + ", class " + id.robotClass + ", subclass " + id.subclass +
                            ")");
    invoke(CallbackList::Connect);
    return true;
  }
  if (result.ok) why = "connecting to " + link->where() + " was cancelled by a shutdown";
  {
    std::lock_guard lock(mu_);
    lastConnectKind_ = kind;
    lastConnectError_ = why;
  }
  // Leave a half-opened server in its wait state.
  if (link != nullptr) link->send(proto::encodeCommand(proto::cmd::CLOSE));
  if (reportFailure) report(why);
  invoke(CallbackList::FailedConnect);
  return false;
}

// Testing and clearing connected_ under one lock lets a single closer win: a second thread gets
// null and sends no CLOSE. cycleSendMu_ is taken before mu_, so callers must not hold mu_.
std::shared_ptr<Link> RobotImpl::sendClose() {
  // Held from before the robot reads as closed until the CLOSE is out: a signal's
  // closeForSignal that finds it closed waits for this CLOSE before the process ends.
  std::lock_guard order(cycleSendMu_);
  std::shared_ptr<Link> link;
  {
    std::lock_guard lock(mu_);
    if (!connected_) return nullptr;
    connected_ = false;
    link = link_;
  }
  cv_.notify_all();
  link->send(proto::encodeCommand(proto::cmd::CLOSE));
  return link;
}

// False also when another thread has already claimed the close through sendClose. No callback list
// is run.
bool RobotImpl::disconnect(const char* why) {
  const auto link = sendClose();
  if (link == nullptr) return false;
  link->close();
  closed(*link, why);
  return true;
}

void RobotImpl::closed(const Link& link, const char* why) const {
  // After the CLOSE: a log function must not delay it.
  log(Aria::LOG_INFO,
      "aria: " + name_ + ": closed the connection to " + link.where() + " (" + why + ")");
}

std::pair<aria::ConnectErrorKind, std::string> RobotImpl::lastConnectError() const {
  std::lock_guard lock(mu_);
  return {lastConnectKind_, lastConnectError_};
}

void RobotImpl::own(std::unique_ptr<ArDeviceConnection> connection) {
  std::lock_guard lock(mu_);
  owned_ = std::move(connection);
}

// Leaves owned_ null, so a second call returns null.
std::unique_ptr<ArDeviceConnection> RobotImpl::releaseOwned() {
  std::lock_guard lock(mu_);
  return std::move(owned_);
}

}  // namespace aria_detail
