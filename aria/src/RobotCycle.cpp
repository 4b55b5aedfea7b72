// The robot's thread: its start, its loop over the status stream, its stop and shutdown.
#include "RobotCycle.h"

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "Log.h"
#include "Timings.h"

namespace aria_detail {

namespace {

std::atomic<std::uint64_t> nextRobotId{1};

// The far end gone: a peer's close or reset, or a terminal's hang-up.
std::string goneText(const Link& link) {
  return link.where() + (link.isSocket() ? " closed the connection" : ": the line hung up");
}

}  // namespace

RobotImpl::RobotImpl(const char* name)
    : name_(name && *name ? name : "robot"), id_(nextRobotId.fetch_add(1)) {
  board_.publish(toStatus(state_), 0);
  std::lock_guard lock(liveMu);
  liveIds().insert(id_);
}

RobotImpl::~RobotImpl() {
  {
    std::lock_guard lock(liveMu);
    liveIds().erase(id_);
  }
  shutdown();
  std::thread leftover;
  {
    std::lock_guard lock(mu_);
    leftover = std::move(cycle_);
  }
  if (leftover.joinable()) {
    if (leftover.get_id() == std::this_thread::get_id()) {
      leftover.detach();
    } else {
      leftover.join();
    }
  }
}

void RobotImpl::report(const std::string& line) const {
  log(Aria::LOG_ERROR, "aria: " + name_ + ": " + line);
}

void RobotImpl::warn(const std::string& line) const {
  log(Aria::LOG_WARNING, "aria: " + name_ + ": " + line);
}

void RobotImpl::runAsync(bool stopRunIfNotConnected) {
  std::thread previous;
  {
    std::unique_lock lock(mu_);
    if (shutDown_) return;
    if (!cycleExited_ && !stop_) return;  // already running
    // From a callback on the cycle, which cannot wait for itself to end.
    if (!cycleExited_ && cycleId_ == std::this_thread::get_id()) return;
    if (stopRunIfNotConnected && !connected_) return;
    // A cycle that stopped itself from a callback is still on its way out.
    cv_.wait(lock, [&] { return cycleExited_; });
    previous = std::move(cycle_);
    abandoned_ = false;
    stop_ = false;
    wake_.clear();
    cycleExited_ = false;
  }
  if (previous.joinable()) previous.join();
  startSignalWatcherIfDue();
  std::lock_guard lock(mu_);
  // The last owner may be this thread, when a callback destroyed the ArRobot; the impl then
  // goes when the thread leaves, and its destructor detaches it.
  cycle_ = std::thread([self = shared_from_this()]() mutable {
    self->cycleMain();
    self.reset();
  });
  cycleId_ = cycle_.get_id();
}

void RobotImpl::cycleMain() {
  // Signals go to the program's threads, whose blocked calls they end (Signals.h); this one
  // sees them through its wait.
  sigset_t set;
  sigemptyset(&set);
  for (int s : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&set, s);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  onACycle = true;

  std::shared_ptr<Link> link;
  {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return stop_ || connected_; });
    if (!stop_) link = link_;
  }
  if (link != nullptr) runCycle(*link);
  {
    std::lock_guard lock(mu_);
    cycleExited_ = true;
  }
  cv_.notify_all();
}

ArRobotStatus RobotImpl::publishLocked(Clock::time_point received) {
  ArRobotStatus s = toStatus(state_);
  s.received = received;
  s.connected = true;
  board_.publish(s, session_);
  return s;
}

void RobotImpl::runCycle(Link& link) {
  const Timings t = timings();
  auto lastValid = Clock::now();
  proto::Bytes body;
  for (;;) {
    const auto pulseDue = link.lastSend() + t.pulse;
    auto deadline = std::min(pulseDue, lastValid + t.linkTimeout);
    if (const auto due = motionDeadline()) deadline = std::min(deadline, *due);
    int err = 0;
    const auto r = link.receive(deadline, wake_.fd(), body, &err);
    const auto now = Clock::now();
    switch (r) {
      case Link::Received::Woken: return;
      case Link::Received::Closed: return lost(link, goneText(link));
      case Link::Received::Error:
        return lost(link, "reading from " + link.where() + " failed: " + describeErrno(err));
      case Link::Received::Packet:
        if (proto::isStatusType(body[0])) {
          if (auto status = proto::decodeStatus(body)) {
            lastValid = now;
            ArRobotStatus published;
            bool callbacks = false;
            {
              std::lock_guard lock(mu_);
              state_.update(*status);
              published = publishLocked(now);
              callbacks = !statusCallbacks_->empty();
            }
            cv_.notify_all();
            if (!runMotion(link, published, *status)) {
              return lost(link, "sending a motion command to " + link.where() + " failed");
            }
            if (callbacks) deliverStatus(published);
          }
        }
        // Only status packets count as the robot being alive: a link that carries other
        // frames alone is frozen.
        break;
      case Link::Received::TimedOut: break;
    }
    if (now - lastValid >= t.linkTimeout) {
      return lost(link, "no valid packet from " + link.where() + " for " + describe(t.linkTimeout));
    }
    if (!checkMotionTimeout(link, now)) {
      return lost(link, "sending STOP to " + link.where() + " failed");
    }
    if (now - link.lastSend() >= t.pulse) {
      err = 0;
      const auto s = cycleSend(link, proto::cmd::PULSE, &err);
      if (!s) return;  // being closed
      // A hang-up met by the PULSE reads as one met by a read: which comes first is chance.
      if (*s == IoStatus::Closed) return lost(link, goneText(link));
      if (*s != IoStatus::Ok) {
        return lost(link, "sending to " + link.where() +
                              " failed: " + (err ? describeErrno(err) : std::string("timed out")));
      }
    }
  }
}

void RobotImpl::lost(Link& link, const std::string& why) {
  {
    std::lock_guard lock(mu_);
    if (!connected_ || stop_) return;
    connected_ = false;
  }
  cv_.notify_all();  // waitForStatus returns
  tracker_.end(ArMotionResult::LinkLost);
  link.close();
  report("lost the connection: " + why);
  invoke(CallbackList::DisconnectOnError);
}

void RobotImpl::stopCycle() {
  tracker_.end(ArMotionResult::Cancelled);
  std::thread toJoin;
  const auto bound = timings().callbackWait;
  bool gaveUp = false;
  {
    std::unique_lock lock(mu_);
    stop_ = true;
    wake_.signal();
    cv_.notify_all();
    // Called from a callback on the cycle, or from the destructor as the cycle thread lets go
    // of the impl: it cannot wait for itself, and ends when the callback returns.
    const auto self = std::this_thread::get_id();
    if (cycle_.joinable() ? cycle_.get_id() == self : !cycleExited_ && cycleId_ == self) return;
    // The cycle ends at its next wake-up, unless a callback on it blocks: that one gets a
    // bound, then the cycle is left to end on its own (it owns the impl while it runs).
    if (!abandoned_ && !cv_.wait_for(lock, bound, [&] { return cycleExited_; })) {
      abandoned_ = gaveUp = true;
      cv_.notify_all();
    }
    if (cycleExited_) {
      toJoin = std::move(cycle_);
    } else if (cycle_.joinable()) {
      cycle_.detach();
    }
  }
  if (gaveUp) {
    warn("a callback on the robot's thread still runs after " + describe(bound) +
         ": no longer waiting for it");
  }
  if (toJoin.joinable()) toJoin.join();
}

std::optional<IoStatus> RobotImpl::cycleSend(Link& link, std::uint8_t command, int* err) {
  std::lock_guard order(cycleSendMu_);
  if (!connected_.load(std::memory_order_relaxed) || closedForSignal_) return std::nullopt;
  return link.send(proto::encodeCommand(command), err);
}

void RobotImpl::stopRunning(bool doDisconnect) {
  // CLOSE before waiting for the cycle, whose callback may take long.
  const auto closing = doDisconnect ? sendClose() : nullptr;
  stopCycle();
  if (closing != nullptr) {
    closing->close();
    closed(*closing, "stopRunning");
    invoke(CallbackList::DisconnectNormally);
  }
}

void RobotImpl::shutdown() {
  {
    std::lock_guard lock(mu_);
    shutDown_ = true;
    stop_ = true;
    wake_.signal();
  }
  cv_.notify_all();
  const auto closing = sendClose();
  const auto bound = timings().callbackWait;
  bool gaveUp = false;
  {
    std::unique_lock lock(mu_);
    const auto self = std::this_thread::get_id();
    // A callback or connect attempt on another thread finishes first, within the bound; one
    // on this thread is the caller itself, one on an abandoned cycle is not waited for again.
    gaveUp = !cv_.wait_for(lock, bound, [&] {
      const bool othersInCallbacks = std::any_of(
          inCallback_.begin(), inCallback_.end(),
          [&](std::thread::id id) { return id != self && !(abandoned_ && id == cycleId_); });
      return !othersInCallbacks && (!connecting_ || connectingThread_ == self);
    });
    if (gaveUp) abandoned_ = true;  // the cycle is not waited for a second time
  }
  if (gaveUp) {
    warn("a callback or connect still runs after " + describe(bound) +
         " of shutting down: no longer waiting for it");
  }
  stopCycle();
  if (closing != nullptr) {
    closing->close();
    closed(*closing, "the robot was destroyed, or Aria::shutdown");
  }
}

void RobotImpl::releaseLink(Link* link) {
  {
    std::lock_guard lock(mu_);
    if (link_.get() != link) return;
  }
  stopCycle();
  disconnect("its device connection was closed or reopened");
  std::lock_guard lock(mu_);
  link_ = nullptr;
}

void RobotImpl::closeForSignal() {
  // The robot lock is not held for the send (a send may wait for its deadline), so main may
  // finish Aria::shutdown and destroy the ArTcpConnection meanwhile. The link is shared: this
  // copy keeps it alive for the send, which then finds it open or closed, never freed.
  std::shared_ptr<Link> link;
  bool open = false;
  {
    std::lock_guard lock(mu_);
    open = connected_ || connecting_;
    link = link_;
  }
  if (!open) {
    // Closed, or being closed by another thread (sendClose): its CLOSE goes out before the
    // process ends.
    const std::lock_guard order(cycleSendMu_);
    return;
  }
  if (beforeSignalSend != nullptr) beforeSignalSend();
  if (link == nullptr) return;
  // The watcher may send this while the cycle is in a callback: when the cycle comes back, no
  // PULSE of its (SYNC0 to a server waiting after CLOSE) nor STOP follows the CLOSE.
  std::lock_guard order(cycleSendMu_);
  closedForSignal_ = true;
  link->send(proto::encodeCommand(proto::cmd::CLOSE));
}

proto::RobotIdentity RobotImpl::identity() const {
  std::lock_guard lock(mu_);
  return identity_;
}

}  // namespace aria_detail
