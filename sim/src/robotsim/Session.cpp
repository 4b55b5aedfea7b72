/*
 * Runs the robot's side of the protocol: it takes bytes and times, steps the handshake, moves the
 * simulated robot and returns the frames to send. receive(), advance(), carry(), drive() and
 * setPaused() first call integrate(), which brings the robot up to the given time under the
 * commands in force until then, so a new command never acts on time already past. Received bytes
 * pass through the decoder and the log to handle(), which hands over to handleConnected() once the
 * session is open. lastPacket_ drives the watchdog and nextStatus_ the status packets;
 * nextDeadline() tells the caller when advance() is needed for either.
 */
#include "robotsim/Session.h"

#include <algorithm>
#include <utility>

#include "arproto/Config.h"
#include "arproto/Status.h"

namespace robotsim {
namespace {

// Divides by the speed, which must be above zero: 100 ms at speed 4 become 25 ms of real time.
TimePoint::duration inRealTime(std::chrono::milliseconds simulated, double speed) {
  return std::chrono::duration_cast<TimePoint::duration>(
      std::chrono::duration<double, std::milli>(static_cast<double>(simulated.count()) / speed));
}

double seconds(TimePoint from, TimePoint to) {
  return std::chrono::duration<double>(to - from).count();
}

const char* fixedName(std::uint8_t command) {
  namespace c = proto::cmd;
  switch (command) {
    case c::ENABLE: return "ENABLE";
    case c::SETA: return "SETA";
    case c::SETV: return "SETV";
    case c::SETO: return "SETO";
    case c::MOVE: return "MOVE";
    case c::SETRV: return "SETRV";
    case c::VEL: return "VEL";
    case c::HEAD: return "HEAD";
    case c::DHEAD: return "DHEAD";
    case c::SAY: return "SAY";
    case c::CONFIG: return "CONFIG";
    case c::RVEL: return "RVEL";
    case c::SONAR: return "SONAR";
    case c::STOP: return "STOP";
    case c::VEL2: return "VEL2";
    case c::ESTOP: return "ESTOP";
    case c::SOUNDTOG: return "SOUNDTOG";
    default: return "unknown";
  }
}

}  // namespace

// The parameter is moved from, so the later initialisers read config_. That relies on config_
// being declared before robot_, period_ and watchdog_ in the class, as members are built in that
// order.
Session::Session(SessionConfig config, EventSink* log)
    : config_(std::move(config)),
      log_(log),
      robot_(config_.world, config_.start),
      period_(inRealTime(config_.period, config_.speed)),
      watchdog_(inRealTime(config_.watchdog, config_.speed)) {}

std::vector<Circle> Session::others() const {
  // Calling an empty std::function would throw, so an unset callback stands for no other robots.
  return config_.others ? config_.others() : std::vector<Circle>{};
}

// Numbers 0 to 2 change meaning with the state: 1 is SYNC1 during the early handshake, but OPEN in
// Ready and Connected. The test for larger numbers also keeps the index inside the three-entry
// tables.
std::string Session::commandName(State state, std::uint8_t command) {
  static const char* const kWait[] = {"SYNC0", "SYNC1", "SYNC2"};
  static const char* const kReady[] = {"SYNC0", "OPEN", "SYNC2"};
  static const char* const kConnected[] = {"PULSE", "OPEN", "CLOSE"};
  if (command > 2) return fixedName(command);
  switch (state) {
    case State::Connected: return kConnected[command];
    case State::Ready: return kReady[command];
    default: return kWait[command];
  }
}

bool Session::noAnswer(Step step) const {
  return config_.silent || std::find(config_.noAnswer.begin(), config_.noAnswer.end(), step) !=
                               config_.noAnswer.end();
}

// An unanswered OPEN still connects, so leaving Step::Open out has to suppress the later status
// packets as well as the first.
bool Session::statusEnabled() const { return !noAnswer(Step::Open); }

void Session::logEvent(TimePoint now, const Record& fields) {
  if (log_) log_->record(now, fields);
}

Record Session::packetRecord(State state, const proto::Bytes& body, bool checksumOk) {
  const proto::Command c = proto::decodeCommand(body);
  Record r;
  r["event"] = "packet";
  r["command"] = c.number;
  r["name"] = commandName(state, c.number);
  switch (c.arg) {
    case proto::Command::Arg::None: break;
    case proto::Command::Arg::Int: r["arg"] = c.intValue; break;
    case proto::Command::Arg::String: r["text"] = c.text; break;
    case proto::Command::Arg::Raw: r["raw"] = c.raw; break;
  }
  r["checksum_ok"] = checksumOk;
  return r;
}

// Names the command by the current state_, so it has to run before the packet is handled: a CLOSE
// logged after its handling would be named SYNC2.
void Session::logPacket(const proto::Bytes& body, bool checksumOk, TimePoint now) {
  if (log_) log_->record(now, packetRecord(state_, body, checksumOk));
}

Outputs Session::connect(TimePoint now, bool keepSession) {
  Outputs out;
  // Half a packet from the previous link belongs to nobody.
  decoder_.reset();
  // Restarted for a kept session too, so a client that reconnects halfway through a handshake gets
  // the full limit again.
  handshakeFrom_ = now;
  if (!keepSession) {
    robot_.reset();
    state_ = State::Wait;
    // Without this the first integrate() would count the time since the previous client as time to
    // simulate.
    last_ = now;
    return out;
  }
  // A kept session has gone on without a client: the robot is moved through the gap and the
  // watchdog may trip before the status packet is built.
  integrate(now);
  if (state_ == State::Connected && statusEnabled()) sendStatus(now, out);
  return out;
}

Outputs Session::receive(std::span<const std::uint8_t> bytes, TimePoint now) {
  Outputs out;
  integrate(now);
  std::vector<proto::Bytes> good, bad;
  // One byte at a time keeps valid and bad-checksum frames in the order they arrived.
  for (std::uint8_t b : bytes) {
    decoder_.feed(std::span<const std::uint8_t>(&b, 1), good, &bad);
    for (const proto::Bytes& body : bad) logPacket(body, false, now);
    // Both lists are emptied for each byte so that no body is logged or handled twice.
    bad.clear();
    for (const proto::Bytes& body : good) {
      lastValid_ = now;
      logPacket(body, true, now);
      handle(body, now, out);
    }
    good.clear();
  }
  return out;
}

Outputs Session::advance(TimePoint now) {
  Outputs out;
  integrate(now);
  if (state_ == State::Connected && statusEnabled() && now >= nextStatus_) sendStatus(now, out);
  return out;
}

std::optional<TimePoint> Session::handshakeDeadline() const {
  if (state_ == State::Connected) return std::nullopt;
  return handshakeFrom_ + config_.handshakeLimit;
}

// The earlier of the next status packet and the watchdog's lapse. A held robot has already
// tripped, so its watchdog no longer counts; if status packets are off as well, nothing is
// scheduled.
std::optional<TimePoint> Session::nextDeadline() const {
  if (state_ != State::Connected) return std::nullopt;
  std::optional<TimePoint> next;
  if (statusEnabled()) next = nextStatus_;
  if (!robot_.held()) {
    const TimePoint watchdog = lastPacket_ + watchdog_;
    next = next ? std::min(*next, watchdog) : watchdog;
  }
  return next;
}

void Session::carry(const Pose& world, TimePoint now) {
  integrate(now);
  robot_.carry(world);
}

// Leaves lastPacket_ and the held flag alone: driving from the view does not stand in for client
// packets, and the watchdog runs on.
void Session::drive(int mmPerSecond, int degPerSecond, TimePoint now) {
  integrate(now);
  if (mmPerSecond == 0 && degPerSecond == 0) {
    robot_.stop();  // a stop leaves the motors as they were
    return;
  }
  if (!robot_.motorsEnabled()) robot_.setMotorsEnabled(true);
  robot_.setTransVel(mmPerSecond);
  robot_.setRotVel(degPerSecond);
}

void Session::setPaused(bool paused, TimePoint now) {
  // Has to come before the flag changes. On pausing, the motion so far still counts; on resuming,
  // last_ moves up to now without motion, so the paused time is not made up in one jump.
  integrate(now);
  paused_ = paused;
}

// Moves the robot from last_ to `now` and trips the watchdog on the way. The first call and a
// clock that went backwards only set last_, so the robot is never given a negative time.
void Session::integrate(TimePoint now) {
  // Paused: time passes (status packets, the watchdog) but nothing moves.
  if (!last_ || now < *last_ || paused_) {
    // Trips here too, because nextDeadline() would otherwise keep returning a time already past
    // for as long as the pause lasts.
    if (paused_ && state_ == State::Connected && !robot_.held() && now >= lastPacket_ + watchdog_) {
      robot_.setHeld(true);
      logEvent(now, {{"event", "watchdog"}});
    }
    last_ = now;
    return;
  }
  if (state_ == State::Connected && !robot_.held()) {
    const TimePoint trip = lastPacket_ + watchdog_;
    if (now >= trip) {
      // Move only up to the moment the watchdog lapsed, then hold the wheels.
      if (trip > *last_) {
        // Example at speed 1: last packet at 0 ms, watchdog 2000 ms, last_ 1900 and now 2100. The
        // robot moves for 100 ms, is held, and the call below covers the remaining 100 ms as held.
        // The trip time is in real time, so only the span passed to the robot is multiplied by the
        // speed.
        robot_.advance(seconds(*last_, trip) * config_.speed, others());
        last_ = trip;
      }
      robot_.setHeld(true);
      logEvent(now, {{"event", "watchdog"}});
    }
  }
  robot_.advance(seconds(*last_, now) * config_.speed, others());
  last_ = now;
}

void Session::sendStatus(TimePoint now, Outputs& out) {
  proto::StatusPacket status = robot_.status(others());
  if (paused_) {  // nothing moves: a client must not read the speeds it drove at
    status.type = proto::kTypeStatusStopped;
    status.leftVel = status.rightVel = 0;
  }
  out.push_back({proto::frame(proto::encodeStatusBody(status)), true});
  // Counts from the due time, not from now, so small delays do not add up: due at 1000 and sent at
  // 1030 with a 100 ms period, the next is due at 1100. Sent at 1250, 1100 is already past and the
  // next becomes 1350.
  nextStatus_ += period_;
  // After a pause (no client, a stopped process) carry on from now instead of bursting.
  if (nextStatus_ <= now) nextStatus_ = now + period_;
}

// Only the reply is held back here; the callers change the state whether or not it is sent.
void Session::answer(Step step, proto::Bytes frame, Outputs& out) const {
  if (!noAnswer(step)) out.push_back({std::move(frame), false});
}

void Session::open(TimePoint now, Outputs& out) {
  state_ = State::Connected;
  robot_.open();
  // Starts the watchdog afresh; a time left from an earlier session could trip it at once.
  lastPacket_ = now;
  logEvent(now, {{"event", "open"}});
  // Must be set before sendStatus(), which adds one period to it: the first packet goes out now
  // and the second one period later.
  nextStatus_ = now;
  if (statusEnabled()) sendStatus(now, out);
}

void Session::handle(const proto::Bytes& body, TimePoint now, Outputs& out) {
  // The state never leaves Wait for a silent robot, so the handshake deadline stays in force.
  if (config_.silent) return;
  const proto::Command c = proto::decodeCommand(body);
  // The echo is the client's own body framed again, while the SYNC2 reply is built from the
  // configured identity. A full handshake is the numbers 0, 1, 2, 1, the last being OPEN.
  const auto echo = [&](Step step) { answer(step, proto::frame(body), out); };
  const auto sync2Reply = [&] {
    answer(Step::Sync2, proto::encodeSync2Reply(config_.identity), out);
  };
  switch (state_) {
    case State::Wait:
      if (c.number == 0) {
        echo(Step::Sync0);
        state_ = State::Sync0Done;
      }
      break;
    case State::Sync0Done:
      if (c.number == 0) {
        echo(Step::Sync0);
      } else if (c.number == 1) {
        echo(Step::Sync1);
        state_ = State::Sync1Done;
      }
      break;
    case State::Sync1Done:
      if (c.number == 0) {
        echo(Step::Sync0);
        state_ = State::Sync0Done;
      } else if (c.number == 1) {
        echo(Step::Sync1);
      } else if (c.number == 2) {
        sync2Reply();
        state_ = State::Ready;
      }
      break;
    case State::Ready:
      if (c.number == 0) {
        echo(Step::Sync0);
        state_ = State::Sync0Done;
      } else if (c.number == 1) {
        open(now, out);
      } else if (c.number == 2) {
        sync2Reply();  // the client missed the reply and asks again
      }
      break;
    case State::Connected: handleConnected(c, now, out); break;
  }
}

void Session::logSay(const std::string& text, TimePoint now) {
  // Pairs of a duration in 20 ms units and a tone; an odd last byte is no tone.
  Record tones = Record::array();
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
    // The casts keep bytes above 127 positive: 200 gives 4000 ms, not a negative duration.
    tones.push_back({{"ms", static_cast<unsigned char>(text[i]) * 20},
                     {"tone", static_cast<unsigned char>(text[i + 1])}});
  }
  Record r{{"event", "say"}, {"tones", tones}};
  if (text.size() % 2 != 0) r["ignored"] = static_cast<unsigned char>(text.back());
  logEvent(now, r);
}

// Mixes the robot's fixed top values with the limits and accelerations currently set, so the reply
// changes after SETA, SETV or SETRV take effect.
proto::Bytes Session::configReply() const {
  proto::RobotConfig c;
  c.robotClass = config_.identity.robotClass;
  c.subclass = config_.identity.subclass;
  c.serial = "robot-sim";
  c.rotVelTop = Robot::kMaxRotVel;
  c.transVelTop = Robot::kMaxTransVel;
  c.transAccTop = Robot::kMaxTransAcc;
  c.name = config_.identity.name;
  // Limits the value before narrowing it to 16 bits: 70000 ms is reported as 65535, where a bare
  // cast would wrap to 4464.
  const auto ms = [](std::chrono::milliseconds d) {
    return static_cast<std::uint16_t>(std::clamp<long long>(d.count(), 0, 0xFFFF));
  };
  c.periodMs = ms(config_.period);
  c.watchdogMs = ms(config_.watchdog);
  c.transVelMax = static_cast<std::uint16_t>(robot_.maxTransVel());
  c.rotVelMax = static_cast<std::uint16_t>(robot_.maxRotVel());
  c.transAcc = static_cast<std::uint16_t>(robot_.transAccel());
  c.transDecel = static_cast<std::uint16_t>(robot_.transDecel());
  c.sonarCount = Robot::kSonarCount;
  return proto::encodeConfigReply(c);
}

void Session::handleConnected(const proto::Command& c, TimePoint now, Outputs& out) {
  namespace cmd = proto::cmd;
  // Every valid packet in this state feeds the watchdog, even an unknown command or one whose
  // argument has the wrong type and is ignored below.
  lastPacket_ = now;
  robot_.setHeld(false);  // any command after a watchdog stop moves the robot again
  const bool hasInt = c.arg == proto::Command::Arg::Int;
  switch (c.number) {
    case cmd::CLOSE:
      robot_.close();
      state_ = State::Wait;
      // The link stays open after CLOSE, so the client gets a fresh time limit for its next
      // handshake.
      handshakeFrom_ = now;
      logEvent(now, {{"event", "close"}});
      break;
    case cmd::ENABLE:
      if (hasInt) robot_.setMotorsEnabled(c.intValue != 0);
      break;
    case cmd::SETA:
      if (hasInt) robot_.setTransAccel(c.intValue);
      break;
    case cmd::SETV:
      if (hasInt) robot_.setMaxTransVel(c.intValue);
      break;
    case cmd::SETRV:
      if (hasInt) robot_.setMaxRotVel(c.intValue);
      break;
    case cmd::SETO: robot_.resetOdometry(); break;
    case cmd::MOVE:
      if (hasInt) robot_.move(c.intValue);
      break;
    case cmd::VEL:
      if (hasInt) robot_.setTransVel(c.intValue);
      break;
    case cmd::HEAD:
      if (hasInt) robot_.setHeading(c.intValue);
      break;
    case cmd::DHEAD:
      if (hasInt) robot_.turnBy(c.intValue);
      break;
    case cmd::SAY:
      if (c.arg == proto::Command::Arg::String) logSay(c.text, now);
      break;
    case cmd::CONFIG: out.push_back({configReply(), false}); break;
    case cmd::RVEL:
      if (hasInt) robot_.setRotVel(c.intValue);
      break;
    case cmd::VEL2: {
      // The two bytes come as an integer argument (its 16 bits) or bare; either way the
      // low byte is the right wheel and the high byte the left, signed, in 20 mm/s.
      std::optional<std::uint16_t> bytes;
      if (hasInt) bytes = static_cast<std::uint16_t>(c.intValue);
      if (c.arg == proto::Command::Arg::Raw && c.raw.size() == 2) {
        bytes = static_cast<std::uint16_t>(c.raw[0] | c.raw[1] << 8);
      }
      if (bytes) {
        // The cast to int8_t restores the sign of each byte: 0xFB05 gives 5 * 20 = 100 mm/s on the
        // right and -5 * 20 = -100 mm/s on the left.
        const int right = static_cast<std::int8_t>(*bytes & 0xFF) * 20;
        const int left = static_cast<std::int8_t>(*bytes >> 8) * 20;
        robot_.setWheels(left, right);
      }
      break;
    }
    case cmd::SONAR:
      if (hasInt) robot_.setSonar(c.intValue != 0);
      break;
    case cmd::STOP: robot_.stop(); break;
    case cmd::ESTOP: robot_.stopNow(); break;
    case cmd::SOUNDTOG:
      if (hasInt) robot_.setBuzzer(c.intValue != 0);
      break;
    default: break;  // PULSE, a repeated OPEN, and commands this robot does not implement
  }
}

}  // namespace robotsim
