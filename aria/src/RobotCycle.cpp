#include "RobotCycle.h"

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <set>

#include "Handshake.h"
#include "Log.h"
#include "Timings.h"

namespace aria_detail {

namespace {

std::atomic<std::uint64_t> nextRobotId{1};

// The last status each thread was handed, per robot, for waitForStatus: an open-addressing
// table of trivial entries per thread that grows with the robots the thread uses, so that
// getStatus pays no thread_local guard on its way. Robot ids are never reused; entries of
// robots that are gone are dropped when the table would grow.
struct Seen {
  std::uint64_t robot;  // 0: free
  std::uint64_t session;
  std::uint64_t packets;
};
thread_local Seen* seenTable = nullptr;
thread_local std::size_t seenCapacity = 0;  // a power of two, or 0
thread_local std::size_t seenUsed = 0;

// Frees the table when its thread ends; touched only where the table grows.
struct SeenOwner {
  SeenOwner() = default;
  SeenOwner(const SeenOwner&) = delete;
  SeenOwner& operator=(const SeenOwner&) = delete;
  ~SeenOwner() {
    delete[] seenTable;
    seenTable = nullptr;
    seenCapacity = seenUsed = 0;
  }
};
thread_local SeenOwner seenOwner;

// The ids of the robots alive, for dropping the others' entries.
std::mutex liveMu;
std::set<std::uint64_t>& liveIds() {
  static auto* ids = [] {
    // A fork while another thread holds the lock must not leave it held in the child.
    pthread_atfork([] { liveMu.lock(); }, [] { liveMu.unlock(); }, [] { liveMu.unlock(); });
    return new std::set<std::uint64_t>;  // never destroyed: robots may outlive static ones
  }();
  return *ids;
}

std::size_t slotOf(std::uint64_t robot, std::size_t capacity) {
  return static_cast<std::size_t>(robot * 0x9E3779B97F4A7C15ULL) & (capacity - 1);
}

Seen* findSeen(std::uint64_t robot) {
  if (seenCapacity == 0) return nullptr;
  for (std::size_t i = slotOf(robot, seenCapacity);; i = (i + 1) & (seenCapacity - 1)) {
    if (seenTable[i].robot == robot) return &seenTable[i];
    if (seenTable[i].robot == 0) return nullptr;
  }
}

Seen* insertSeen(Seen* table, std::size_t capacity, std::uint64_t robot) {
  std::size_t i = slotOf(robot, capacity);
  while (table[i].robot != 0) i = (i + 1) & (capacity - 1);
  table[i].robot = robot;
  return &table[i];
}

// Room for one more entry, at most half full.
void makeRoom() {
  if (seenCapacity != 0 && 2 * (seenUsed + 1) <= seenCapacity) return;
  (void)&seenOwner;  // registers the table's release at thread exit
  std::vector<Seen> kept;
  {
    std::lock_guard lock(liveMu);
    const auto& live = liveIds();
    for (std::size_t i = 0; i < seenCapacity; ++i) {
      if (seenTable[i].robot != 0 && live.count(seenTable[i].robot) != 0) {
        kept.push_back(seenTable[i]);
      }
    }
  }
  std::size_t capacity = 16;
  while (capacity < 4 * (kept.size() + 1)) capacity *= 2;
  auto* table = new Seen[capacity]();
  for (const Seen& s : kept) *insertSeen(table, capacity, s.robot) = s;
  delete[] seenTable;
  seenTable = table;
  seenCapacity = capacity;
  seenUsed = kept.size();
}

void remember(std::uint64_t robot, std::uint64_t session, std::uint64_t packets) {
  Seen* s = findSeen(robot);
  if (s == nullptr) {
    makeRoom();
    s = insertSeen(seenTable, seenCapacity, robot);
    ++seenUsed;
  }
  s->session = session;
  s->packets = packets;
}

bool isNewer(const PublishedStatus& p, const Seen* seen) {
  if (seen == nullptr) return p.session != 0;
  return p.session != seen->session || p.status.statusPackets != seen->packets;
}

}  // namespace

bool isMotionCommand(std::uint8_t command) {
  switch (command) {
    case proto::cmd::VEL:
    case proto::cmd::RVEL:
    case proto::cmd::VEL2:
    case proto::cmd::MOVE:
    case proto::cmd::HEAD:
    case proto::cmd::DHEAD: return true;
    default: return false;
  }
}

bool isStopCommand(std::uint8_t command, const proto::Bytes& packet) {
  if (command == proto::cmd::STOP || command == proto::cmd::ESTOP) return true;
  // ENABLE 0: FA FB count 04 3B 00 00 ...
  return command == proto::cmd::ENABLE && packet.size() >= 7 && packet[5] == 0 && packet[6] == 0;
}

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

void RobotImpl::addCallback(CallbackList list, std::function<void()> callback,
                            ArListPos::Pos position) {
  if (!callback) return;
  std::lock_guard lock(mu_);
  auto& v = lists_[static_cast<int>(list)];
  if (position == ArListPos::FIRST) {
    v.insert(v.begin(), std::move(callback));
  } else {
    v.push_back(std::move(callback));
  }
}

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

void RobotImpl::invoke(CallbackList which) {
  // A callback may destroy the ArRobot (a connect callback on the caller's thread too).
  const auto keep = weak_from_this().lock();
  std::vector<std::function<void()>> list;
  {
    std::lock_guard lock(mu_);
    list = lists_[static_cast<int>(which)];
  }
  const auto self = std::this_thread::get_id();
  for (const auto& f : list) {
    {
      std::lock_guard lock(mu_);
      if (shutDown_) return;
      inCallback_.push_back(self);
    }
    f();
    {
      std::lock_guard lock(mu_);
      inCallback_.erase(std::find(inCallback_.begin(), inCallback_.end(), self));
    }
    cv_.notify_all();
  }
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

std::optional<Clock::time_point> RobotImpl::motionDeadline() const {
  const int ms = motionTimeoutMs_.load(std::memory_order_relaxed);
  if (ms <= 0 || !motionInForce_.load(std::memory_order_acquire)) return std::nullopt;
  // A program waiting on a motion, or running goTo/followPath, is commanding.
  if (tracker_.commanding()) return std::nullopt;
  return Clock::time_point(Clock::duration(lastCommand_.load(std::memory_order_relaxed))) +
         std::chrono::milliseconds(ms);
}

bool RobotImpl::checkMotionTimeout(Link& link, Clock::time_point now) {
  const auto due = motionDeadline();
  if (!due || now < *due) return true;
  bool inForce = true;
  // A motion command sent meanwhile starts its own wait.
  if (!motionInForce_.compare_exchange_strong(inForce, false)) return true;
  // The STOP first: a slow log function (or a Python handler waiting for the GIL) must not
  // keep the robot driving.
  const auto s = cycleSend(link, proto::cmd::STOP);
  if (!s) return true;  // being closed: CLOSE has gone out
  const bool sent = *s == IoStatus::Ok;
  const int ms = motionTimeoutMs_.load(std::memory_order_relaxed);
  warn("no command for " + describe(std::chrono::milliseconds(ms)) +
       " while a motion command was in force: sent STOP (setMotionTimeout)");
  return sent;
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
      case Link::Received::Closed:
        return lost(link, link.where() +
                              (link.isSocket() ? " closed the connection" : ": the line hung up"));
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

std::shared_ptr<Link> RobotImpl::sendClose() {
  std::shared_ptr<Link> link;
  {
    std::lock_guard lock(mu_);
    if (!connected_) return nullptr;
    connected_ = false;
    link = link_;
  }
  cv_.notify_all();
  std::lock_guard order(cycleSendMu_);
  link->send(proto::encodeCommand(proto::cmd::CLOSE));
  return link;
}

std::optional<IoStatus> RobotImpl::cycleSend(Link& link, std::uint8_t command, int* err) {
  std::lock_guard order(cycleSendMu_);
  if (!connected_.load(std::memory_order_relaxed)) return std::nullopt;
  return link.send(proto::encodeCommand(command), err);
}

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

void RobotImpl::noteSent(const proto::Bytes& packet) {
  const std::uint8_t command = packet.size() > 3 ? packet[3] : 0;
  lastCommand_.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
  if (isMotionCommand(command)) {
    motionInForce_.store(true, std::memory_order_release);
  } else if (isStopCommand(command, packet)) {
    motionInForce_.store(false, std::memory_order_release);
  }
}

std::pair<aria::ConnectErrorKind, std::string> RobotImpl::lastConnectError() const {
  std::lock_guard lock(mu_);
  return {lastConnectKind_, lastConnectError_};
}

void RobotImpl::own(std::unique_ptr<ArDeviceConnection> connection) {
  std::lock_guard lock(mu_);
  owned_ = std::move(connection);
}

std::unique_ptr<ArDeviceConnection> RobotImpl::releaseOwned() {
  std::lock_guard lock(mu_);
  return std::move(owned_);
}

bool RobotImpl::send(const proto::Bytes& packet) {
  std::shared_ptr<Link> link;
  {
    std::lock_guard lock(mu_);
    if (!connected_) return false;
    link = link_;
  }
  const std::uint8_t command = packet.size() > 3 ? packet[3] : 0;
  const bool stop = isStopCommand(command, packet);
  if (!stop && !isMotionCommand(command)) {
    if (link->send(packet) != IoStatus::Ok) return false;
    noteSent(packet);
    return true;
  }
  std::int16_t argument = 0;
  if (packet.size() >= 7) {
    const int magnitude = packet[5] | packet[6] << 8;
    argument = static_cast<std::int16_t>(packet[4] == 0x1B ? -magnitude : magnitude);
  }
  std::lock_guard order(motionSendMu_);
  tracker_.programCommand(command, argument, stop, board_.read().status);
  if (link->send(packet) != IoStatus::Ok) {
    tracker_.end(ArMotionResult::LinkLost);
    return false;
  }
  noteSent(packet);
  return true;
}

bool RobotImpl::runMotion(Link& link, const ArRobotStatus& published,
                          const proto::StatusPacket& packet) {
  std::lock_guard order(motionSendMu_);
  for (const proto::Bytes& p : tracker_.onStatus(published, packet)) {
    if (link.send(p) != IoStatus::Ok) {
      tracker_.end(ArMotionResult::LinkLost);
      return false;
    }
    noteSent(p);
  }
  return true;
}

ArMotionResult RobotImpl::waitForMotion(int timeoutMs) {
  const ArMotionResult r = tracker_.wait(std::chrono::milliseconds(std::max(timeoutMs, 0)));
  // The dead-man counts from the end of the wait, as from a command.
  lastCommand_.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
  if (r == ArMotionResult::TimedOut && !connected()) return ArMotionResult::LinkLost;
  return r;
}

bool RobotImpl::waitUntil(const std::function<bool(const ArRobotStatus&)>& predicate, int timeoutMs,
                          ArRobotStatus* status) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(std::max(timeoutMs, 0));
  const PublishedStatus start = board_.read();
  ArRobotStatus s;
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (!waitForStatus(static_cast<int>(std::max<std::int64_t>(left.count(), 0)), s)) {
      return false;
    }
    const PublishedStatus now = board_.read();
    const bool newer = now.session != start.session || s.statusPackets > start.status.statusPackets;
    if (newer && predicate(s)) {
      if (status != nullptr) *status = s;
      return true;
    }
  }
}

bool RobotImpl::followPath(std::vector<ArPathPoint> points, std::optional<double> headingRad,
                           const ArPathOptions& options) {
  if (points.empty() || !connected()) return false;
  for (const ArPathPoint& p : points) {
    if (!std::isfinite(p.x) || !std::isfinite(p.y)) return false;
  }
  if (headingRad && !std::isfinite(*headingRad)) return false;
  const double stop = options.stopDistance < 0 ? stopDistance() : options.stopDistance;
  std::lock_guard order(motionSendMu_);
  tracker_.startPath(std::move(points), headingRad, options, stop, board_.read().status);
  return true;
}

void RobotImpl::setSonarRing(const std::vector<ArSonarMount>& ring) {
  std::vector<ArSonarMount> kept(
      ring.begin(),
      ring.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(ring.size(), 32)));
  tracker_.setRing(kept);
  std::lock_guard lock(mu_);
  ring_ = std::move(kept);
}

std::vector<ArSonarMount> RobotImpl::sonarRing() const {
  std::lock_guard lock(mu_);
  return ring_;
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
  {
    std::lock_guard lock(mu_);
    if (!connected_ && !connecting_) return;
    link = link_;
  }
  if (beforeSignalSend != nullptr) beforeSignalSend();
  if (link != nullptr) link->send(proto::encodeCommand(proto::cmd::CLOSE));
}

RobotState RobotImpl::state() const {
  std::lock_guard lock(mu_);
  return state_;
}

bool RobotImpl::waitForState(const std::function<bool(const RobotState&)>& done,
                             std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return done(state_); });
}

int RobotImpl::addStatusCallback(std::function<void(const ArRobotStatus&)> callback) {
  if (!callback) return 0;
  std::lock_guard lock(mu_);
  auto next = std::make_shared<StatusCallbacks>(*statusCallbacks_);
  const int id = nextStatusId_++;
  next->push_back(std::make_shared<StatusCallback>(StatusCallback{id, std::move(callback)}));
  statusCallbacks_ = std::move(next);
  return id;
}

bool RobotImpl::removeStatusCallback(int id) {
  std::unique_lock lock(mu_);
  const auto& list = *statusCallbacks_;
  const auto it =
      std::find_if(list.begin(), list.end(), [&](const auto& c) { return c->id == id; });
  if (it == list.end()) return false;
  const StatusCallback* removed = it->get();
  (*it)->removed = true;
  auto next = std::make_shared<StatusCallbacks>();
  for (const auto& c : list) {
    if (c->id != id) next->push_back(c);
  }
  statusCallbacks_ = std::move(next);
  // From inside a callback on the cycle it may be the one running: it just ends.
  if (cycleId_ != std::this_thread::get_id() || cycleExited_) {
    cv_.wait(lock, [&] { return runningStatus_ != removed || abandoned_; });
  }
  return true;
}

void RobotImpl::deliverStatus(const ArRobotStatus& status) {
  std::shared_ptr<const StatusCallbacks> list;
  {
    std::lock_guard lock(mu_);
    list = statusCallbacks_;
  }
  const auto self = std::this_thread::get_id();
  for (const auto& c : *list) {
    {
      std::lock_guard lock(mu_);
      if (shutDown_ || stop_) return;
      if (c->removed) continue;
      runningStatus_ = c.get();
      inCallback_.push_back(self);
    }
    c->function(status);
    {
      std::lock_guard lock(mu_);
      runningStatus_ = nullptr;
      inCallback_.erase(std::find(inCallback_.begin(), inCallback_.end(), self));
    }
    cv_.notify_all();
  }
}

void RobotImpl::status(ArRobotStatus& out) {
  const std::uint64_t session = board_.read(out);
  out.connected = connected_.load(std::memory_order_relaxed);
  remember(id_, session, out.statusPackets);
}

bool RobotImpl::waitForStatus(int timeoutMs, ArRobotStatus& status) {
  const Seen* seen = findSeen(id_);
  const Seen before = seen ? *seen : Seen{id_, 0, 0};
  PublishedStatus latest;
  const auto newer = [&] {
    latest = board_.read();
    return isNewer(latest, seen ? &before : nullptr);
  };
  {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::milliseconds(std::max(timeoutMs, 0)),
                 [&] { return newer() || !connected_ || stop_ || shutDown_; });
  }
  // One more look: the last packets before a loss still count.
  if (!newer()) return false;
  latest.status.connected = connected_.load(std::memory_order_relaxed);
  remember(id_, latest.session, latest.status.statusPackets);
  status = latest.status;
  return true;
}

void RobotImpl::setMotionTimeout(int ms) {
  motionTimeoutMs_.store(std::max(ms, 0), std::memory_order_relaxed);
}

int RobotImpl::motionTimeout() const { return motionTimeoutMs_.load(std::memory_order_relaxed); }

proto::RobotIdentity RobotImpl::identity() const {
  std::lock_guard lock(mu_);
  return identity_;
}

}  // namespace aria_detail
