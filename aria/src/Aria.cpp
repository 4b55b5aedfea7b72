// The public API over the robot implementation.
#include "Aria.h"

#include <netdb.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <mutex>
#include <numbers>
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
using aria_detail::releaseFromRobots;
using aria_detail::RobotImpl;

// ---- ArDeviceConnection / ArTcpConnection ----

void aria_detail::releaseFromRobots(Link* link) {
  // The link is offered to each registered robot in turn; both callers, open() and the base
  // destructor, do this before they close the link, so no robot is left holding a link that is
  // about to change under it.
  for (const auto& robot : Registry::instance().robots()) robot->releaseLink(link);
}

namespace {

// What each outcome of connectTcp makes of open(): its status and its sentence.
struct OpenOutcome {
  // The key when open() looks a row up; getOpenMessage() looks rows up by status instead, so both
  // columns must stay free of duplicates.
  OpenError error;
  int status;
  const char* text;                              // followed by "HOST port PORT"
  bool timeout;                                  // then " within <open timeout>"
  enum Reason { None, Errno, Resolver } reason;  // then ": <the system's reason>", if known
};

// The first match wins in both lookups. Each OpenError that connectTcp can return needs a row
// here, because open() dereferences the row it finds without a null check.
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

// Null is a normal result here: the status comes from the caller of getOpenMessage() and may be
// any integer, which then gets the "Unknown open status" text.
const OpenOutcome* findOutcome(int status) {
  for (const auto& o : kOpenOutcomes) {
    if (o.status == status) return &o;
  }
  return nullptr;
}

}  // namespace

// The link is held by shared_ptr so that another thread can keep it alive past this object; the
// destructor therefore closes it explicitly instead of relying on the last reference.
ArDeviceConnection::ArDeviceConnection() : link_(std::make_shared<Link>()) {}

// Robots are made to let go first and the link is closed second; in the reverse order a robot
// would still be using the link while it closes and could take that for a lost connection.
ArDeviceConnection::~ArDeviceConnection() {
  releaseFromRobots(link_.get());
  // A thread still holding the link (one ending the process for a signal) finds it closed.
  link_->close();
}

// Makes the buffer a valid empty string before any message has been written to it.
ArTcpConnection::ArTcpConnection() { message_[0] = '\0'; }

ArTcpConnection::~ArTcpConnection() = default;

// Reopening is allowed: the old session's robots are released and the old descriptor closed before
// the new attempt, so a failed open() leaves the link closed, not on its former peer. The peer is
// set before connecting so that getOpenMessage() names the right host after a failure too. The
// link takes over the descriptor only on success.
int ArTcpConnection::open(const char* host, int port) {
  Link* link = Access::link(this).get();
  releaseFromRobots(link);
  link->close();
  link->setPeer(host, port);
  const auto r = aria_detail::connectTcp(host, port, aria_detail::timings().openTimeout);
  if (r.error == OpenError::None) link->adopt(r.fd);
  // Status and system error are stored as a pair, which lets getOpenMessage() add the system's
  // reason only when it is asked about this very outcome.
  openStatus_ = findOutcome(r.error)->status;
  openError_ = r.sysError;
  return openStatus_;
}

// Builds the sentence from the table row, e.g. status OPEN_CON_REFUSED for host "robot" and port
// 8101 gives "Connection refused by robot port 8101". The returned pointer is to a buffer inside
// this object: the next call overwrites it, and it dies with the connection.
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
  // snprintf cuts a text that is too long for the buffer and still terminates it.
  std::snprintf(message_, sizeof message_, "%s", text.c_str());
  return message_;
}

// ---- ArRobot ----

ArRobot::ArRobot(const char* name, bool, bool, bool, bool) {
  // The four unnamed flags of the constructor have no effect. The local shared_ptr ends with the
  // constructor, so impl_ stays valid only through the reference that the registry keeps until the
  // destructor calls remove().
  auto impl = std::make_shared<RobotImpl>(name);
  impl_ = impl.get();
  Registry::instance().add(impl);
}

ArRobot::~ArRobot() {
  // The order matters: the cycle and session end first, then the owned connection is taken out of
  // the robot, then the registry forgets the robot. The local `owned` is destroyed after the body,
  // so the connection's own destructor runs when this robot is no longer registered.
  impl_->shutdown();
  // A link of aria::connect's goes once nothing uses it any more.
  const auto owned = impl_->releaseOwned();
  Registry::instance().remove(impl_);
}

namespace {

// Adapts the functor interface to the std::function one. A null functor becomes an empty function.
// The lambda holds the bare pointer, so the caller keeps ownership and the functor must outlive
// its last invocation.
std::function<void()> call(ArFunctor* functor) {
  if (functor == nullptr) return {};
  return [functor] { functor->invoke(); };
}

// The protocol's integer arguments: rounded, and clamped to what a 16-bit sign-and-magnitude
// field carries (a NaN sends 0).
std::int16_t toArgument(double v) {
  // NaN is the one value unequal to itself. It has to be caught here because clamp passes it
  // through and lround has no defined result for it.
  if (!(v == v)) return 0;
  // Clamping precedes rounding so that the cast cannot overflow: 1234.5 becomes 1235 (halves go
  // away from zero), 40000 becomes 32767, and -40000 becomes -32767, not -32768, which has no
  // sign-and-magnitude form.
  return static_cast<std::int16_t>(std::lround(std::clamp(v, -32767.0, 32767.0)));
}

// One VEL2 byte: a wheel speed in the protocol's 20 mm/s steps.
std::int8_t toWheelSteps(double mmPerSecond) {
  if (!(mmPerSecond == mmPerSecond)) return 0;
  // For example 250 mm/s is 12.5 steps and is sent as 13, that is 260 mm/s; 3000 mm/s would be 150
  // steps and is held at 127, or 2540 mm/s. Speeds under 10 mm/s round to 0.
  return static_cast<std::int8_t>(std::lround(std::clamp(mmPerSecond / 20.0, -127.0, 127.0)));
}

}  // namespace

// The functor and std::function overloads of each kind feed the same list, so callbacks added
// either way are ordered together by `position`.
void ArRobot::addConnectCB(ArFunctor* functor, ArListPos::Pos position) {
  impl_->addCallback(CallbackList::Connect, call(functor), position);
}
void ArRobot::addFailedConnectCB(ArFunctor* functor, ArListPos::Pos position) {
  impl_->addCallback(CallbackList::FailedConnect, call(functor), position);
}
void ArRobot::addDisconnectNormallyCB(ArFunctor* functor, ArListPos::Pos position) {
  impl_->addCallback(CallbackList::DisconnectNormally, call(functor), position);
}
void ArRobot::addDisconnectOnErrorCB(ArFunctor* functor, ArListPos::Pos position) {
  impl_->addCallback(CallbackList::DisconnectOnError, call(functor), position);
}
void ArRobot::addConnectCB(std::function<void()> callback, ArListPos::Pos position) {
  impl_->addCallback(CallbackList::Connect, std::move(callback), position);
}
void ArRobot::addFailedConnectCB(std::function<void()> callback, ArListPos::Pos position) {
  impl_->addCallback(CallbackList::FailedConnect, std::move(callback), position);
}
void ArRobot::addDisconnectNormallyCB(std::function<void()> callback, ArListPos::Pos position) {
  impl_->addCallback(CallbackList::DisconnectNormally, std::move(callback), position);
}
void ArRobot::addDisconnectOnErrorCB(std::function<void()> callback, ArListPos::Pos position) {
  impl_->addCallback(CallbackList::DisconnectOnError, std::move(callback), position);
}
// The returned id is the handle that removeStatusCB() takes; a status callback has no other way to
// be named, since std::function objects cannot be compared with each other.
int ArRobot::addStatusCB(std::function<void(const ArRobotStatus&)> callback) {
  return impl_->addStatusCallback(std::move(callback));
}
bool ArRobot::removeStatusCB(int id) { return impl_->removeStatusCallback(id); }
bool ArRobot::setDeviceConnection(ArDeviceConnection* connection) {
  return impl_->setDevice(connection);
}
bool ArRobot::blockingConnect() { return impl_->blockingConnect(); }
// The implementation hands out the failure as a pair of kind and sentence; this takes the sentence
// and getLastConnectErrorKind() the kind.
std::string ArRobot::getLastConnectError() const { return impl_->lastConnectError().second; }
aria::ConnectErrorKind ArRobot::getLastConnectErrorKind() const {
  return impl_->lastConnectError().first;
}
void ArRobot::runAsync(bool stopRunIfNotConnected) { impl_->runAsync(stopRunIfNotConnected); }
bool ArRobot::isConnected() const { return impl_->connected(); }
std::string ArRobot::getRobotName() const { return impl_->identity().name; }
std::string ArRobot::getRobotClass() const { return impl_->identity().robotClass; }
std::string ArRobot::getRobotSubclass() const { return impl_->identity().subclass; }

// The four com calls differ only in how they encode the packet. The motion calls below go through
// them, so their bool is the result of this send and says nothing about whether the robot carried
// the command out.
bool ArRobot::com(std::uint8_t command) { return impl_->send(proto::encodeCommand(command)); }
bool ArRobot::comInt(std::uint8_t command, std::int16_t argument) {
  return impl_->send(proto::encodeIntCommand(command, argument));
}
// A null argument is sent as an empty string.
bool ArRobot::comStr(std::uint8_t command, const char* argument) {
  return impl_->send(proto::encodeStringCommand(command, argument ? argument : ""));
}
// The encoder takes the low byte first, the reverse of this signature, so the arguments are
// swapped here. The casts keep the bit pattern: -1 goes out as 0xFF.
bool ArRobot::com2Bytes(std::uint8_t command, std::int8_t high, std::int8_t low) {
  return impl_->send(proto::encodeBytesCommand(command, static_cast<std::uint8_t>(low),
                                               static_cast<std::uint8_t>(high)));
}

bool ArRobot::enableMotors(bool on) { return comInt(ArCommands::ENABLE, on ? 1 : 0); }
bool ArRobot::setVelocity(double mmPerSecond) {
  return comInt(ArCommands::VEL, toArgument(mmPerSecond));
}
bool ArRobot::setRotationalVelocity(double degPerSecond) {
  return comInt(ArCommands::RVEL, toArgument(degPerSecond));
}
bool ArRobot::setWheelVelocities(double leftMmPerSecond, double rightMmPerSecond) {
  // The left wheel goes in the high byte and the right wheel in the low one; exchanging them would
  // mirror every turn.
  return com2Bytes(ArCommands::VEL2, toWheelSteps(leftMmPerSecond), toWheelSteps(rightMmPerSecond));
}
// Distances are whole millimetres in 16 bits, so one call covers at most 32767 mm either way; a
// longer one is shortened to that without an error.
bool ArRobot::move(double mm) { return comInt(ArCommands::MOVE, toArgument(mm)); }
// Whole degrees, and not wrapped to one turn: 89.6 is sent as 90, and 400 as 400.
bool ArRobot::setHeading(double deg) { return comInt(ArCommands::HEAD, toArgument(deg)); }
bool ArRobot::turnBy(double deg) { return comInt(ArCommands::DHEAD, toArgument(deg)); }
bool ArRobot::setMaxVelocity(double mmPerSecond) {
  return comInt(ArCommands::SETV, toArgument(mmPerSecond));
}
bool ArRobot::setMaxRotationalVelocity(double degPerSecond) {
  return comInt(ArCommands::SETRV, toArgument(degPerSecond));
}
bool ArRobot::setAcceleration(double mmPerSecond2) {
  return comInt(ArCommands::SETA, toArgument(mmPerSecond2));
}
bool ArRobot::stop() { return com(ArCommands::STOP); }
bool ArRobot::emergencyStop() { return com(ArCommands::ESTOP); }
bool ArRobot::say(const char* tones) { return comStr(ArCommands::SAY, tones); }
bool ArRobot::resetOdometry() { return com(ArCommands::SETO); }

ArMotionResult ArRobot::waitForMotion(int timeoutMs) { return impl_->waitForMotion(timeoutMs); }
bool ArRobot::isMoveDone() const { return impl_->tracker().moveDone(); }
bool ArRobot::isHeadingDone() const { return impl_->tracker().headingDone(); }
// There is no separate cancel command: this is STOP, and true means that it was sent.
bool ArRobot::cancelMotion() { return stop(); }
bool ArRobot::waitUntil(const std::function<bool(const ArRobotStatus&)>& predicate, int timeoutMs,
                        ArRobotStatus* status) {
  // Calling an empty std::function would throw; an empty predicate returns false at once instead
  // and leaves *status untouched.
  if (!predicate) return false;
  return impl_->waitUntil(predicate, timeoutMs, status);
}
bool ArRobot::goTo(double xMm, double yMm, double headingDeg, const ArPathOptions& options) {
  // A NaN heading means that no final heading is wanted. Any finite one is converted to radians
  // and wrapped to within half a turn, e.g. 270 degrees becomes -pi/2. The path itself is a single
  // point handed to followPath.
  std::optional<double> heading;
  if (!std::isnan(headingDeg))
    heading = std::remainder(headingDeg * std::numbers::pi / 180.0, 2 * std::numbers::pi);
  return impl_->followPath({{xMm, yMm}}, heading, options);
}
bool ArRobot::followPath(const std::vector<ArPathPoint>& points, const ArPathOptions& options) {
  return impl_->followPath(points, std::nullopt, options);
}
void ArRobot::setSonarRing(const std::vector<ArSonarMount>& mounts) { impl_->setSonarRing(mounts); }
std::vector<ArSonarMount> ArRobot::getSonarRing() const { return impl_->sonarRing(); }
void ArRobot::setObstacleStopDistance(double mm) {
  // NaN and the infinities are turned into 0 so that later comparisons with the distance stay
  // meaningful.
  impl_->setStopDistance(std::isfinite(mm) ? mm : 0);
}
double ArRobot::getObstacleStopDistance() const { return impl_->stopDistance(); }
const char* ArRobot::motionResultName(ArMotionResult result) {
  // With no default case the compiler can warn when a new result lacks a name; a value outside the
  // enum falls through to "unknown". The strings are literals, so callers may keep the pointers.
  switch (result) {
    case ArMotionResult::Reached: return "reached";
    case ArMotionResult::Stalled: return "stalled";
    case ArMotionResult::Obstacle: return "obstacle";
    case ArMotionResult::Cancelled: return "cancelled";
    case ArMotionResult::Superseded: return "superseded";
    case ArMotionResult::TimedOut: return "timed out";
    case ArMotionResult::LinkLost: return "link lost";
    case ArMotionResult::NoMotion: return "no motion";
  }
  return "unknown";
}

void ArRobot::setMotionTimeout(int ms) { impl_->setMotionTimeout(ms); }
int ArRobot::getMotionTimeout() const { return impl_->motionTimeout(); }
void ArRobot::stopRunning(bool doDisconnect) { impl_->stopRunning(doDisconnect); }

namespace {

// (-pi, pi] to (-180, 180], keeping the half-open end.
double degrees(double rad) {
  constexpr double kPi = 3.14159265358979323846;
  const double deg = rad * (180.0 / kPi);
  // Rounding or an input of exactly -pi can land on -180, which is the same direction as 180 but
  // outside the half-open range, hence the replacement.
  return deg <= -180.0 ? 180.0 : deg;
}

}  // namespace

// Flattens the robot's internal state into the public struct. Fields that need a status packet are
// first given defaults and then overwritten if state.last holds one, so the result is fully
// defined before the first packet as well.
ArRobotStatus aria_detail::toStatus(const RobotState& state) {
  ArRobotStatus out{};
  out.x = state.xMm;
  out.y = state.yMm;
  out.heading = state.thetaRad;
  out.headingDeg = degrees(out.heading);
  out.leftVelocity = state.leftVel;
  out.rightVelocity = state.rightVel;
  // Tenths of a volt: 125 reads as 12.5 V. A packet that carries the batteryX10 field replaces
  // this value further down.
  out.batteryVolts = state.battery / 10.0;
  out.motorsEnabled = (state.flags & proto::kFlagMotorsEnabled) != 0;
  out.sonarEnabled = (state.flags & proto::kFlagSonarMask) != 0;
  out.moving = state.last && state.last->type == proto::kTypeStatusMoving;
  out.sonarCount = state.sonarCount;
  // The copy below writes the whole internal array, so a public array of another size would be
  // overrun or left partly unfilled; a mismatch stops the build.
  static_assert(RobotState::kMaxSonars == sizeof out.sonarRange / sizeof out.sonarRange[0]);
  std::copy(state.sonarRange.begin(), state.sonarRange.end(), out.sonarRange);
  out.statusPackets = state.statusPackets;
  // NaN and -1 mark values that the robot has not reported; they remain when the packet lacks the
  // optional field, so a reader can tell "unknown" from a real 0.
  out.rotationalVelocity = std::numeric_limits<double>::quiet_NaN();
  out.chargeState = -1;
  if (state.last) {
    const proto::StatusPacket& p = *state.last;
    if (p.batteryX10) out.batteryVolts = *p.batteryX10 / 10.0;
    // One 16-bit word holds both sides: bit 0 is the left stall, bits 1-7 the rear bumpers, bit 8
    // the right stall and bits 9-15 the front bumpers. For example 0x0201 gives a left stall, rear
    // 0 and front 1.
    out.stallLeft = (p.stallAndBumpers & 0x0001) != 0;
    out.stallRight = (p.stallAndBumpers & 0x0100) != 0;
    out.rearBumpers = static_cast<std::uint8_t>((p.stallAndBumpers >> 1) & 0x7F);
    out.frontBumpers = static_cast<std::uint8_t>((p.stallAndBumpers >> 9) & 0x7F);
    if (p.rotVel) out.rotationalVelocity = *p.rotVel;
    out.headingSetpoint = aria_detail::headingRadians(p.control);
    out.headingSetpointDeg = degrees(out.headingSetpoint);
    out.stopButton = (p.flags & 0x0020) != 0;
    if (p.chargeState) {
      // A signed byte on the wire (0xFF: -1, unknown).
      const auto raw = static_cast<std::uint8_t>(*p.chargeState);
      // Sign extension by hand: 0x80 becomes -128 and 0x7F stays 127, whatever the signedness of
      // the field's own type.
      out.chargeState = raw >= 0x80 ? raw - 0x100 : raw;
    }
  }
  return out;
}

// Copied from the latest publish, without the robot's lock: every field from one packet.
ArRobotStatus ArRobot::getStatus() const {
  ArRobotStatus out;
  impl_->status(out);
  return out;
}
bool ArRobot::waitForStatus(int timeoutMs) {
  ArRobotStatus ignored;
  return waitForStatus(timeoutMs, ignored);
}
bool ArRobot::waitForStatus(int timeoutMs, ArRobotStatus& status) {
  return impl_->waitForStatus(timeoutMs, status);
}

// ---- Aria ----

void Aria::init(SigHandleMethod method, bool, bool) {
  // Leaked on purpose: a callback may call exit() while another thread is here.
  static std::mutex* mu = new std::mutex;
  static bool done = false;
  std::lock_guard lock(*mu);
  if (done) return;
  // Set before the method is looked at, so a first call with SIGHANDLE_NONE uses up the one
  // initialisation and a later SIGHANDLE_THREAD installs nothing.
  done = true;
  if (method != SIGHANDLE_THREAD) return;
  aria_detail::installSignalHandling(aria_detail::endForSignal);
  // A log function or callback installed before init: its watcher starts here.
  aria_detail::startSignalWatcherIfDue();
}

void Aria::setLogFunction(LogFunction function) {
  aria_detail::setLogFunction(std::move(function));
}

void Aria::shutdown() {
  // A signal that is already caught is dealt with before the robots are closed, so that the
  // process ends with that signal's status and not as a normal shutdown.
  aria_detail::endOnPendingSignal();
  for (const auto& robot : Registry::instance().robots()) robot->shutdown();
}
