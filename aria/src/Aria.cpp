// The public API over the robot implementation.
#include "Aria.h"

#include <netdb.h>

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <string>

#include "Log.h"
#include "Registry.h"
#include "RobotCycle.h"
#include "Signals.h"
#include "Timings.h"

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

// What each outcome of connectTcp makes of open(): its status and its sentence.
struct OpenOutcome {
  OpenError error;
  int status;
  const char* text;                              // followed by "HOST port PORT"
  bool timeout;                                  // then " within <open timeout>"
  enum Reason { None, Errno, Resolver } reason;  // then ": <the system's reason>", if known
};

constexpr OpenOutcome kOpenOutcomes[] = {
    {OpenError::None, ArTcpConnection::OPEN_OK, "Connected to ", false, OpenOutcome::None},
    {OpenError::NoSocket, ArTcpConnection::OPEN_NET_FAIL, "Could not create a socket for ", false,
     OpenOutcome::Errno},
    {OpenError::BadHost, ArTcpConnection::OPEN_BAD_HOST, "Could not find the host of ", false,
     OpenOutcome::Resolver},
    {OpenError::Refused, ArTcpConnection::OPEN_CON_REFUSED, "Connection refused by ", false,
     OpenOutcome::None},
    {OpenError::TimedOut, ArTcpConnection::OPEN_TIMED_OUT, "No answer from ", true,
     OpenOutcome::None},
    {OpenError::Other, ArTcpConnection::OPEN_FAILED, "Could not connect to ", false,
     OpenOutcome::Errno},
};

const OpenOutcome* findOutcome(OpenError error) {
  for (const auto& o : kOpenOutcomes) {
    if (o.error == error) return &o;
  }
  return nullptr;
}

const OpenOutcome* findOutcome(int status) {
  for (const auto& o : kOpenOutcomes) {
    if (o.status == status) return &o;
  }
  return nullptr;
}

}  // namespace

ArDeviceConnection::ArDeviceConnection() : link_(std::make_shared<Link>()) {}

ArDeviceConnection::~ArDeviceConnection() {
  releaseFromRobots(link_.get());
  // A thread still holding the link (the signal thread) finds it closed.
  link_->close();
}

ArTcpConnection::ArTcpConnection() { message_[0] = '\0'; }

ArTcpConnection::~ArTcpConnection() = default;

int ArTcpConnection::open(const char* host, int port) {
  Link* link = Access::link(this).get();
  releaseFromRobots(link);
  link->close();
  link->setPeer(host, port);
  const auto r = aria_detail::connectTcp(host, port, aria_detail::timings().openTimeout);
  if (r.error == OpenError::None) link->adopt(r.fd);
  openStatus_ = findOutcome(r.error)->status;
  openError_ = r.sysError;
  return openStatus_;
}

const char* ArTcpConnection::getOpenMessage(int status) {
  const std::string where = Access::link(this)->where();
  const OpenOutcome* o = findOutcome(status);
  std::string text;
  if (o == nullptr) {
    text = "Unknown open status " + std::to_string(status) + " for " + where;
  } else {
    text = o->text + where;
    if (o->timeout) text += " within " + aria_detail::describe(aria_detail::timings().openTimeout);
    // The system's reason is known only for the status the last open() returned.
    if (o->reason != OpenOutcome::None && status == openStatus_ && openError_ != 0) {
      text += ": " + (o->reason == OpenOutcome::Resolver ? std::string(gai_strerror(openError_))
                                                         : aria_detail::describeErrno(openError_));
    }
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
bool ArRobot::setDeviceConnection(ArDeviceConnection* connection) {
  impl_->setDevice(connection);
  return true;
}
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

void Aria::init(SigHandleMethod method, bool, bool) {
  // Leaked on purpose: a callback may call exit() while another thread is here.
  static std::mutex* mu = new std::mutex;
  static bool done = false;
  std::lock_guard lock(*mu);
  if (done) return;
  done = true;
  if (method == SIGHANDLE_THREAD) aria_detail::installSignalHandling(aria_detail::endForSignal);
}

void Aria::setLogFunction(LogFunction function) {
  aria_detail::setLogFunction(std::move(function));
}

void Aria::shutdown() {
  aria_detail::endOnPendingSignal();
  for (const auto& robot : Registry::instance().robots()) robot->shutdown();
}
