// The public API over the robot implementation.
#include "Aria.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <netdb.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include "Log.h"
#include "RobotImpl.h"

using aria_detail::Access;
using aria_detail::CallbackList;
using aria_detail::Link;
using aria_detail::OpenError;
using aria_detail::Registry;
using aria_detail::RobotImpl;

// ---- ArDeviceConnection / ArTcpConnection ----

namespace {

// Every robot that talks through `link` stops using it, silently.
void releaseFromRobots(Link* link) {
  for (const auto& robot : Registry::instance().robots()) robot->releaseLink(link);
}

}  // namespace

ArDeviceConnection::ArDeviceConnection() : link_(new Link) {}

ArDeviceConnection::~ArDeviceConnection() {
  releaseFromRobots(link_);
  delete link_;
}

ArTcpConnection::ArTcpConnection() { message_[0] = '\0'; }

ArTcpConnection::~ArTcpConnection() = default;

int ArTcpConnection::open(const char* host, int port) {
  Link* link = Access::link(this);
  releaseFromRobots(link);
  link->close();
  link->setPeer(host, port);
  const auto r = aria_detail::connectTcp(host, port, std::chrono::seconds(5));
  int status = OPEN_OK;
  switch (r.error) {
    case OpenError::None:
      link->adopt(r.fd);
      status = OPEN_OK;
      break;
    case OpenError::NoSocket: status = OPEN_NET_FAIL; break;
    case OpenError::BadHost: status = OPEN_BAD_HOST; break;
    case OpenError::Refused: status = OPEN_CON_REFUSED; break;
    case OpenError::TimedOut: status = OPEN_TIMED_OUT; break;
    case OpenError::Other: status = OPEN_FAILED; break;
  }
  link->setOpenOutcome(status, r.sysError);
  return status;
}

const char* ArTcpConnection::getOpenMessage(int status) {
  const Link* link = Access::link(this);
  const std::string where = link->where();
  const auto [lastStatus, sysError] = link->openOutcome();
  // The system's reason is known only for the status the last open() returned.
  const std::string reason = status == lastStatus && sysError != 0
                                 ? (status == OPEN_BAD_HOST ? std::string(gai_strerror(sysError))
                                                            : aria_detail::describeErrno(sysError))
                                 : std::string();
  const std::string suffix = reason.empty() ? "" : ": " + reason;
  std::string text;
  switch (status) {
    case OPEN_OK: text = "Connected to " + where; break;
    case OPEN_NET_FAIL: text = "Could not create a socket for " + where + suffix; break;
    case OPEN_BAD_HOST: text = "Could not find the host of " + where + suffix; break;
    case OPEN_CON_REFUSED: text = "Connection refused by " + where; break;
    case OPEN_TIMED_OUT: text = "No answer from " + where + " within 5 s"; break;
    case OPEN_FAILED: text = "Could not connect to " + where + suffix; break;
    default: text = "Unknown open status " + std::to_string(status) + " for " + where; break;
  }
  std::snprintf(message_, sizeof message_, "%s", text.c_str());
  return message_;
}

// ---- ArRobot ----

ArRobot::ArRobot(const char* name, bool, bool, bool, bool) {
  auto impl = std::make_shared<RobotImpl>(name);
  impl_ = impl.get();
  Registry::instance().add(impl);
}

ArRobot::~ArRobot() {
  impl_->shutdown();
  Registry::instance().remove(impl_);
}

void ArRobot::addConnectCB(ArFunctor* functor, ArListPos::Pos position) {
  impl_->addCallback(CallbackList::Connect, functor, position);
}
void ArRobot::addFailedConnectCB(ArFunctor* functor, ArListPos::Pos position) {
  impl_->addCallback(CallbackList::FailedConnect, functor, position);
}
void ArRobot::addDisconnectNormallyCB(ArFunctor* functor, ArListPos::Pos position) {
  impl_->addCallback(CallbackList::DisconnectNormally, functor, position);
}
void ArRobot::addDisconnectOnErrorCB(ArFunctor* functor, ArListPos::Pos position) {
  impl_->addCallback(CallbackList::DisconnectOnError, functor, position);
}
void ArRobot::setDeviceConnection(ArDeviceConnection* connection) { impl_->setDevice(connection); }
bool ArRobot::blockingConnect() { return impl_->blockingConnect(); }
void ArRobot::runAsync(bool stopRunIfNotConnected) { impl_->runAsync(stopRunIfNotConnected); }
bool ArRobot::comInt(std::uint8_t command, std::int16_t argument) {
  return impl_->comInt(command, argument);
}
void ArRobot::stopRunning(bool doDisconnect) { impl_->stopRunning(doDisconnect); }

ArRobotStatus aria_detail::toStatus(const RobotState& state) {
  ArRobotStatus out{};
  out.x = state.xMm;
  out.y = state.yMm;
  out.heading = state.thetaRad;
  out.leftVelocity = state.leftVel;
  out.rightVelocity = state.rightVel;
  out.batteryVolts = state.battery / 10.0;
  out.motorsEnabled = (state.flags & proto::kFlagMotorsEnabled) != 0;
  out.sonarEnabled = (state.flags & proto::kFlagSonarMask) != 0;
  out.moving = state.last && state.last->type == proto::kTypeStatusMoving;
  out.sonarCount = state.sonarCount;
  static_assert(RobotState::kMaxSonars == sizeof out.sonarRange / sizeof out.sonarRange[0]);
  std::copy(state.sonarRange.begin(), state.sonarRange.end(), out.sonarRange);
  out.statusPackets = state.statusPackets;
  return out;
}

// One copy taken under the robot's lock: every field comes from the same packet.
ArRobotStatus ArRobot::getStatus() const { return aria_detail::toStatus(impl_->state()); }

// ---- Aria ----

namespace {

const char* signalName(int sig) {
  switch (sig) {
    case SIGINT: return "SIGINT";
    case SIGTERM: return "SIGTERM";
    case SIGHUP: return "SIGHUP";
    default: return "a signal";
  }
}

[[noreturn]] void endOnSignal(int sig) {
  // The robot must not keep driving after the program is gone.
  for (const auto& robot : Registry::instance().robots()) robot->closeForSignal();
  aria_detail::log(Aria::LOG_WARNING,
                   std::string("aria: caught ") + signalName(sig) +
                       ": closed the robot connection, exiting with status " +
                       std::to_string(128 + sig),
                   std::chrono::seconds(1));
  // Keep what the program printed, unless a thread is stuck holding standard output.
  if (ftrylockfile(stdout) == 0) std::fflush(stdout);
  _exit(128 + sig);
}

}  // namespace

void Aria::init(SigHandleMethod method, bool, bool) {
  // Leaked on purpose: a callback may call exit() while this thread is in sigwait.
  static std::mutex* mu = new std::mutex;
  static bool done = false;
  std::lock_guard lock(*mu);
  if (done) return;
  done = true;
  if (method != SIGHANDLE_THREAD) return;
  sigset_t set;
  sigemptyset(&set);
  for (int s : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&set, s);
  // Threads started from here on inherit the mask; only the signal thread takes them.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread([set] {
    for (;;) {
      int sig = 0;
      if (sigwait(&set, &sig) == 0) endOnSignal(sig);
    }
  }).detach();
}

void Aria::setLogFunction(LogFunction function) {
  aria_detail::setLogFunction(std::move(function));
}

void Aria::shutdown() {
  for (const auto& robot : Registry::instance().robots()) robot->shutdown();
}
