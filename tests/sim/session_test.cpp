// The emulator's session state machine and robot model, driven without sockets or a clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <numbers>
#include <string>
#include <tuple>
#include <vector>

#include "arproto/Config.h"
#include "arproto/FrameDecoder.h"
#include "arproto/Packet.h"
#include "arproto/Status.h"
#include "robotsim/EventLog.h"
#include "robotsim/Session.h"
#include "robotsim/World.h"
#include "testsupport/BuildPaths.h"
#include "testsupport/Bytes.h"

namespace {

using namespace std::chrono_literals;
using proto::Bytes;
using robotsim::Outputs;
using robotsim::Record;
using robotsim::Robot;
using robotsim::Session;
using robotsim::SessionConfig;
using robotsim::State;
using robotsim::Step;
using testsupport::concat;
using testsupport::fromHex;
namespace cmd = proto::cmd;

// Bodies (type byte first) of everything a session asked to send.
std::vector<Bytes> bodies(const Outputs& outputs) {
  // One decoder takes all the outputs in order, so a packet that ran across two of them would
  // still be put together. The pending check then fails if bytes of an unfinished packet are left
  // over. It is an EXPECT because the fatal ASSERT form cannot be used in a function that returns
  // a value.
  proto::FrameDecoder decoder;
  std::vector<Bytes> out;
  for (const auto& o : outputs) decoder.feed(o.bytes, out);
  EXPECT_EQ(decoder.pending(), 0u);
  return out;
}

// at(0) throws on an empty body, so a malformed packet fails the test instead of reading past the
// end.
std::vector<int> types(const Outputs& outputs) {
  std::vector<int> t;
  for (const Bytes& b : bodies(outputs)) t.push_back(b.at(0));
  return t;
}

// Later status packets overwrite earlier ones and other packet types are skipped. The result is
// empty when no status packet was sent, so callers check it before they dereference it.
std::optional<proto::StatusPacket> lastStatus(const Outputs& outputs) {
  std::optional<proto::StatusPacket> s;
  for (const Bytes& b : bodies(outputs)) {
    if (proto::isStatusType(b.at(0))) s = proto::decodeStatus(b);
  }
  return s;
}

// The name is a file name within the test worlds directory. The world is shared and const, so the
// config and the session can hold the same one.
std::shared_ptr<const robotsim::World> exampleWorld(const std::string& name) {
  return std::make_shared<const robotsim::World>(
      robotsim::World::load(std::string(testsupport::kWorldsDir) + "/" + name));
}

// A default-constructed world has nothing in it to hit: sonar reads kNoEcho there, and long runs
// do not end at a wall. A config without a world gets a walled room instead, as the sonar tests
// show.
std::shared_ptr<const robotsim::World> openFloor() {
  return std::make_shared<const robotsim::World>();
}

// Gives a signed distance as the status packet carries it, in 15 bits. For -300 the low 15 bits
// are 32768 - 300 = 32468.
int wrapped(int mm) { return mm & 0x7FFF; }

// A silent session still decodes and logs what it receives, but it answers nothing and stays in
// the wait state.
SessionConfig silent() {
  SessionConfig c;
  c.silent = true;
  return c;
}

// Unlike silent, this holds back just the answers to the listed steps. The state machine still
// takes those steps, so a client that ignores the missing answer can go on to Connected.
SessionConfig noAnswer(std::vector<Step> steps) {
  SessionConfig c;
  c.noAnswer = std::move(steps);
  return c;
}

// Keeps a copy of each record in arrival order and drops the time stamp, since the tests check
// what was logged and in which order.
class RecordingSink : public robotsim::EventSink {
 public:
  void record(robotsim::TimePoint, const Record& fields) override { records.push_back(fields); }
  // Gives one entry per record of the kind: its name if it has one, otherwise the kind itself.
  // Packet records therefore yield command names, while for kinds such as "watchdog" the size of
  // the result is what counts.
  std::vector<std::string> events(const std::string& kind) const {
    std::vector<std::string> found;
    for (const Record& r : records) {
      if (r.value("event", "") == kind) found.push_back(r.value("name", kind));
    }
    return found;
  }
  std::vector<Record> records;
};

// Time moves only when a test changes now, and the session learns of it through receive, advance
// or connect. Commands sent one after the other without a wait therefore all arrive at the same
// instant, which makes the expected positions exact.
class SessionTest : public ::testing::Test {
 protected:
  // Can be called repeatedly within one test, as the table-driven tests do: log, session and clock
  // all start anew. The log is reassigned in place, so its address stays valid for the session.
  // The false passed to connect asks for a fresh session instead of a kept one.
  void make(SessionConfig config = {}) {
    log = RecordingSink{};
    session = std::make_unique<Session>(std::move(config), &log);
    now = robotsim::TimePoint{} + 1h;
    session->connect(now, false);
  }
  Outputs send(const Bytes& bytes) { return session->receive(bytes, now); }
  // The value is narrowed to the 16 bits an argument has, so it must lie within -32768..32767 to
  // arrive unchanged.
  Outputs sendInt(std::uint8_t command, int value) {
    return send(proto::encodeIntCommand(command, static_cast<std::int16_t>(value)));
  }
  Outputs sendCmd(std::uint8_t command) { return send(proto::encodeCommand(command)); }
  // Makes one jump of dt, not a series of small steps, and returns what became due by the new
  // time.
  Outputs wait(std::chrono::milliseconds dt) {
    now += dt;
    return session->advance(now);
  }
  // Handshake through OPEN; returns what OPEN produced.
  Outputs open() {
    // SYNC1 and OPEN share command number 1, and SYNC2 and CLOSE share 2; the session's state
    // decides which one is meant. These four must therefore go out in this order.
    sendCmd(cmd::SYNC0);
    sendCmd(cmd::SYNC1);
    sendCmd(cmd::SYNC2);
    return sendCmd(cmd::OPEN);
  }
  // Runs for `duration` in 100 ms steps with a PULSE every 500 ms, as a client would;
  // returns the last status packet.
  proto::StatusPacket drive(std::chrono::milliseconds duration) {
    // The PULSEs keep the session's 2 s watchdog from stopping the wheels during long runs. They
    // are counted from the start of each call, so a call shorter than 500 ms sends none. A
    // duration below 100 ms runs no step at all and fails the check after the loop.
    std::optional<proto::StatusPacket> last;
    for (auto t = 100ms; t <= duration; t += 100ms) {
      if (auto s = lastStatus(wait(100ms))) last = s;
      if (t % 500ms == 0ms) sendCmd(cmd::PULSE);
    }
    EXPECT_TRUE(last.has_value());
    // The default packet lets a test without any status packet report its failure instead of
    // dereferencing an empty optional.
    return last.value_or(proto::StatusPacket{});
  }

  // Declared before the session, which holds its address: members are destroyed in reverse order,
  // so the sink outlives its user.
  RecordingSink log;
  std::unique_ptr<Session> session;
  robotsim::TimePoint now;
};

// Uses literal bytes on both sides, so an error that the encoder and the decoder have in common
// would still show.
TEST_F(SessionTest, HandshakeAnswersAreByteExact) {
  SessionConfig config;
  config.identity = {"Rover", "Wheeled", "diff-2"};
  make(config);
  struct Case {
    const char* sent;
    const char* answer;
    State after;
  };
  // SYNC0 and SYNC1 are echoed; SYNC2 is answered with the identity as three zero-terminated
  // strings. Its length byte 0x18 is 24: 1 for the type, 6 + 8 + 7 for the strings with their
  // zeros, and 2 for the checksum. The checksum adds big-endian byte pairs modulo 2^16, from
  // 0x0252 + 0x6F76 up to 0x0CBD.
  const Case steps[] = {
      {"FA FB 03 00 00 00", "FA FB 03 00 00 00", State::Sync0Done},
      {"FA FB 03 01 00 01", "FA FB 03 01 00 01", State::Sync1Done},
      {"FA FB 03 02 00 02",
       "FA FB 18 02 52 6F 76 65 72 00 57 68 65 65 6C 65 64 00 64 69 66 66 2D 32 00 0C BD",
       State::Ready},
  };
  for (const Case& c : steps) {
    SCOPED_TRACE(c.sent);
    const Outputs out = send(fromHex(c.sent));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].bytes, fromHex(c.answer));
    // The status mark separates the periodic status packets from answers such as these.
    EXPECT_FALSE(out[0].status);
    EXPECT_EQ(session->state(), c.after);
  }

  // OPEN: servers started (sonar on, motors off, buzzer on), first status packet at once.
  const Outputs out = send(fromHex("FA FB 03 01 00 01"));
  // The bytes were the same as those of SYNC1; they mean OPEN here because the session was in
  // Ready.
  EXPECT_EQ(session->state(), State::Connected);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_TRUE(out[0].status);
  const auto s = lastStatus(out);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->type, proto::kTypeStatusStopped);
  // Comparing the whole flags word, not just the sonar bits, also shows that the motors-enabled
  // bit is clear.
  EXPECT_EQ(s->flags, proto::kFlagSonarMask);
  EXPECT_TRUE(session->robot().buzzerOn());
  EXPECT_TRUE(s->batteryX10 && s->chargeState);
  EXPECT_FALSE(s->rotVel);  // the emulator's firmware ends at CHARGESTATE

  sendCmd(cmd::PULSE);
  // The first and the last packet both carry command 0. The log names it SYNC0 during the
  // handshake and PULSE once the session is open.
  EXPECT_EQ(log.events("packet"),
            (std::vector<std::string>{"SYNC0", "SYNC1", "SYNC2", "OPEN", "PULSE"}));
  EXPECT_EQ(log.events("open").size(), 1u);
}

TEST_F(SessionTest, HandshakeStepsInOrderRepeatableAndRestartable) {
  struct Case {
    const char* what;
    std::vector<std::uint8_t> sent;
    std::vector<int> answerTypes;
    State after;
  };
  // Numbers 0, 1 and 2 are the handshake steps. An ignored command gets no answer and leaves the
  // state as it was. A repeated step is answered again without moving on, and SYNC0 takes the
  // handshake back to its start from either later state.
  const Case cases[] = {
      {"CLOSE in the wait state is ignored", {2}, {}, State::Wait},
      {"SYNC1 before SYNC0 is ignored", {1}, {}, State::Wait},
      {"SYNC2 before SYNC1 is ignored", {0, 2}, {0}, State::Sync0Done},
      {"a step repeated", {0, 0, 1, 1}, {0, 0, 1, 1}, State::Sync1Done},
      {"restart at SYNC0 after SYNC1", {0, 1, 0, 1, 2}, {0, 1, 0, 1, 2}, State::Ready},
      {"restart at SYNC0 after SYNC2", {0, 1, 2, 0, 1, 2}, {0, 1, 2, 0, 1, 2}, State::Ready},
      {"SYNC2 asked again", {0, 1, 2, 2}, {0, 1, 2, 2}, State::Ready},
      {"other commands ignored while waiting", {4, 0, 11, 1}, {0, 1}, State::Sync1Done},
      {"the whole handshake", {0, 1, 2, 1}, {0, 1, 2, 0x32}, State::Connected},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    make();
    std::vector<int> answers;
    for (std::uint8_t command : c.sent) {
      // Commands above 2 are sent with an integer argument, so the ignored ones are complete,
      // well-formed packets.
      const Outputs out = command > 2 ? sendInt(command, 1) : sendCmd(command);
      for (int t : types(out)) answers.push_back(t);
    }
    EXPECT_EQ(answers, c.answerTypes);
    EXPECT_EQ(session->state(), c.after);
    EXPECT_EQ(log.events("packet").size(), c.sent.size());  // everything is logged
  }
}

// With a 250 ms period, one packet must be due at each multiple of the period after OPEN and none
// in between.
TEST_F(SessionTest, StatusPacketsFollowThePeriod) {
  SessionConfig config;
  config.period = 250ms;
  make(config);
  ASSERT_EQ(types(open()), std::vector<int>{0x32});
  const auto opened = now;
  EXPECT_EQ(session->nextDeadline(), opened + 250ms);
  // One millisecond before the period ends nothing is due yet. The loop below sets now from
  // opened, so this wait does not shift the later times.
  EXPECT_TRUE(wait(249ms).empty());
  for (int i = 1; i <= 8; ++i) {
    now = opened + i * 250ms;
    const Outputs out = session->advance(now);
    ASSERT_EQ(out.size(), 1u) << i;
    ASSERT_TRUE(out[0].status);
    const auto s = lastStatus(out);
    ASSERT_TRUE(s && s->batteryX10 && s->chargeState);
    EXPECT_EQ(*s->batteryX10, s->battery);
    // Each packet sent moves the deadline on by one period; a caller can sleep until then without
    // missing one.
    EXPECT_EQ(session->nextDeadline(), now + 250ms);
    // Every fourth period is 1 s, well inside the 2 s watchdog.
    if (i % 4 == 0) sendCmd(cmd::PULSE);
  }
}

// The session is first brought away from its resting values, with motors on, wheels turning and
// buzzer off, so that each reset after CLOSE is a visible change.
TEST_F(SessionTest, CloseStopsResetsAndReturnsToWait) {
  make();
  open();
  sendInt(cmd::ENABLE, 1);
  sendInt(cmd::VEL, 300);
  sendInt(cmd::SOUNDTOG, 0);
  drive(500ms);

  // CLOSE has no answer; the client sees its effect in the end of the status stream.
  EXPECT_TRUE(sendCmd(cmd::CLOSE).empty());
  EXPECT_EQ(session->state(), State::Wait);
  EXPECT_EQ(log.events("close").size(), 1u);
  const auto& r = session->robot();
  EXPECT_FALSE(r.motorsEnabled());
  EXPECT_FALSE(r.sonarOn());
  EXPECT_TRUE(r.buzzerOn());
  EXPECT_EQ(r.transVel(), 0);
  // A closed session has nothing scheduled. The handshake limit is not part of this deadline: it
  // is reported separately by handshakeDeadline(), and passing it does not stop the session from
  // answering, as the SYNC0 sent 5 s later shows.
  EXPECT_FALSE(session->nextDeadline());
  EXPECT_TRUE(wait(5s).empty());  // no status packets, no watchdog
  EXPECT_TRUE(log.events("watchdog").empty());

  // Command 0 is SYNC0 again, and a new session starts as the first one did.
  EXPECT_EQ(types(sendCmd(0)), std::vector<int>{0});
  EXPECT_EQ(log.events("packet").back(), "SYNC0");
  sendCmd(cmd::SYNC1);
  sendCmd(cmd::SYNC2);
  const auto s = lastStatus(sendCmd(cmd::OPEN));
  ASSERT_TRUE(s);
  // The reopened session reports the flags of a first OPEN: sonar on and motors off, although the
  // previous client had enabled them.
  EXPECT_EQ(s->flags, proto::kFlagSonarMask);
}

TEST_F(SessionTest, MotionFollowsCommandsOnlyWithMotorsEnabled) {
  // vel is in mm/s and rvel in deg/s, positive to the left. A left turn slows the left wheel and
  // speeds up the right: with 200 mm/s forward, 90 deg/s gives 200 - 259 = -59 and 200 + 259 =
  // 459.
  struct Case {
    const char* what;
    bool enable;
    int vel, rvel;
    std::chrono::milliseconds time;
    // Status units: x and y in mm, th in 4096ths of a turn, so 90 degrees is 1024. The quarter arc
    // at 200 mm/s and pi/2 rad/s has a radius of 127 mm, which is why it ends at (127, 127).
    // Driving back 200 mm reads 0x8000 - 200 = 32568 in the 15-bit field.
    int x, y, th, left, right;
  };
  // Track 330 mm: 90 deg/s puts the wheels at -/+ 259 mm/s.
  const Case cases[] = {
      {"motors disabled: still", false, 200, 30, 1000ms, 0, 0, 0, 0, 0},
      {"straight ahead", true, 200, 0, 1000ms, 200, 0, 0, 200, 200},
      {"backwards wraps x", true, -100, 0, 2000ms, 0x8000 - 200, 0, 0, -100, -100},
      {"turn left on the spot", true, 0, 90, 1000ms, 0, 0, 1024, -259, 259},
      {"turn right on the spot", true, 0, -90, 1000ms, 0, 0, -1024, 259, -259},
      {"quarter arc", true, 200, 90, 1000ms, 127, 127, 1024, -59, 459},
      {"speed saturates", true, 30000, 0, 1000ms, robotsim::Robot::kMaxTransVel, 0, 0,
       robotsim::Robot::kMaxTransVel, robotsim::Robot::kMaxTransVel},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    make();
    open();
    if (c.enable) sendInt(cmd::ENABLE, 1);
    sendInt(cmd::VEL, c.vel);
    sendInt(cmd::RVEL, c.rvel);
    const auto s = drive(c.time);
    EXPECT_EQ(s.xPos, c.x);
    EXPECT_EQ(s.yPos, c.y);
    EXPECT_EQ(s.thPos, c.th);
    EXPECT_EQ(s.leftVel, c.left);
    EXPECT_EQ(s.rightVel, c.right);
    // Either wheel turning counts as moving, so a turn on the spot is reported as moving although
    // x and y stand still.
    EXPECT_EQ(s.type, c.left || c.right ? proto::kTypeStatusMoving : proto::kTypeStatusStopped);
    // The motors-enabled flag is bit 0, so the masked value can be compared with 1 directly.
    EXPECT_EQ(s.flags & proto::kFlagMotorsEnabled, c.enable ? 1 : 0);
  }
}

TEST_F(SessionTest, PausedTheWheelsReadStandingAndTheCommandedMotionResumes) {
  make();
  open();
  sendInt(cmd::ENABLE, 1);
  sendInt(cmd::VEL, 200);
  sendInt(cmd::RVEL, 90);
  auto s = drive(1000ms);
  ASSERT_EQ(s.type, proto::kTypeStatusMoving);
  ASSERT_EQ(s.leftVel, -59);
  ASSERT_EQ(s.rightVel, 459);
  // Pausing leaves the commanded speeds in place; what changes is that the wheels read 0 and the
  // pose stands still. Status packets go on, as drive() needs at least one to succeed.
  session->setPaused(true, now);
  const auto before = s;
  s = drive(1000ms);
  EXPECT_EQ(s.type, proto::kTypeStatusStopped);
  EXPECT_EQ(s.leftVel, 0);
  EXPECT_EQ(s.rightVel, 0);
  EXPECT_EQ(std::tuple(s.xPos, s.yPos, s.thPos),
            std::tuple(before.xPos, before.yPos, before.thPos));
  // The accessors must agree with the packets, since other code can read the wheel speeds without
  // going through a status packet.
  EXPECT_EQ(session->leftWheel(), 0);
  EXPECT_EQ(session->rightWheel(), 0);
  // Resumed: the same motion, without a new command.
  session->setPaused(false, now);
  s = drive(500ms);
  EXPECT_EQ(s.type, proto::kTypeStatusMoving);
  EXPECT_EQ(s.leftVel, -59);
  EXPECT_EQ(s.rightVel, 459);
  // Half a second at 90 deg/s adds 512 units of heading, so an unchanged value would mean that
  // just the reported speeds had come back and not the motion.
  EXPECT_NE(s.thPos, before.thPos);
}

// Motion must come from a command given while the motors are on. A speed from before ENABLE, or
// from before the motors were switched off, must not start the wheels later.
TEST_F(SessionTest, StopKeepsMotorsAndToggledMotorsNeverLurch) {
  make();
  open();
  sendInt(cmd::VEL, 250);  // while disabled: accepted, not driven
  sendInt(cmd::ENABLE, 1);
  EXPECT_EQ(drive(500ms).type, proto::kTypeStatusStopped);
  // Both stops clear the commanded speed and leave the motors enabled, so the next round's VEL
  // moves the robot without another ENABLE.
  for (std::uint8_t stop : {cmd::STOP, cmd::ESTOP}) {
    sendInt(cmd::VEL, 250);
    EXPECT_EQ(drive(200ms).type, proto::kTypeStatusMoving);
    sendCmd(stop);
    const auto s = drive(200ms);
    EXPECT_EQ(s.type, proto::kTypeStatusStopped) << int(stop);
    EXPECT_EQ(s.flags & proto::kFlagMotorsEnabled, 1);
  }
  // No time passes between these three commands. The robot does not have to come to rest in
  // between: switching the motors off is what discards the speed.
  sendInt(cmd::VEL, 250);
  sendInt(cmd::ENABLE, 0);
  sendInt(cmd::ENABLE, 1);
  EXPECT_EQ(drive(200ms).type, proto::kTypeStatusStopped);
}

TEST_F(SessionTest, OdometryWrapsAt15BitsAndSetoResets) {
  SessionConfig config;
  config.world = openFloor();  // 34 m without a wall
  make(config);
  open();
  sendInt(cmd::ENABLE, 1);
  sendInt(cmd::VEL, 2000);
  std::optional<proto::StatusPacket> previous;
  // Sums the differences between neighbouring packets, as a client has to do: the reported x falls
  // from near 32767 to near 0 at the wrap, and odometryDelta turns that drop into the small
  // forward step it stands for.
  long travelled = 0;
  for (int step = 1; step <= 170; ++step) {  // 17 s at 2 m/s: 34 m, past 2^15 mm
    const auto s = lastStatus(wait(100ms));
    ASSERT_TRUE(s);
    ASSERT_LE(s->xPos, 0x7FFF);
    if (previous) travelled += proto::odometryDelta(previous->xPos, s->xPos);
    previous = s;
    if (step % 5 == 0) sendCmd(cmd::PULSE);
  }
  EXPECT_NEAR(static_cast<double>(travelled), 34000 - 200,
              1);  // the first packet was at 0.1 s, x = 200
  // 34000 - 32768 = 1232, the distance driven past the wrap.
  EXPECT_EQ(previous->xPos, 34000 - 0x8000);
  EXPECT_EQ(previous->yPos, 0);

  sendCmd(cmd::SETO);
  // SETO acts when it is received, without waiting for the next advance.
  EXPECT_EQ(session->robot().pose().x, 0);
  // The robot was still driving at 2 m/s; without this stop it would be 200 mm away from the new
  // origin by the next packet.
  sendInt(cmd::VEL, 0);
  const auto s = drive(100ms);
  EXPECT_EQ(s.xPos, 0);
  EXPECT_EQ(s.thPos, 0);
}

// The watchdog lapses 2 s after the last packet from the client. It holds the wheels but does not
// forget the commanded speed, and unlike CLOSE it leaves the session open.
TEST_F(SessionTest, WatchdogStopsTheWheelsAndTheNextCommandMovesAgain) {
  make();
  open();
  sendInt(cmd::ENABLE, 1);
  sendInt(cmd::VEL, 300);
  const auto start = now;

  // Packets 1.5 s apart keep it moving.
  for (auto t : {1500ms, 3000ms}) {
    while (now < start + t) wait(100ms);
    sendCmd(cmd::PULSE);
  }
  EXPECT_TRUE(log.events("watchdog").empty());
  // The nearest deadline is the next status packet, 100 ms away, and not the watchdog, which a
  // PULSE has just moved 2 s into the future.
  EXPECT_EQ(session->nextDeadline(), now + 100ms);

  // 2 s of silence: the wheels stop exactly at the lapse, the session stays.
  std::optional<proto::StatusPacket> s;
  // The last PULSE came at 3 s, so the lapse is at 5 s. Packets before that must show motion; the
  // loop then runs 1 s longer to show that the robot stays where it stopped.
  while (now < start + 6000ms) {
    if (auto got = lastStatus(wait(100ms))) s = got;
    ASSERT_TRUE(s);
    if (now < start + 5000ms) {
      EXPECT_EQ(s->type, proto::kTypeStatusMoving);
    }
  }
  // The lapse is logged once, not again for each further step of the same silence.
  EXPECT_EQ(log.events("watchdog").size(), 1u);
  EXPECT_EQ(session->state(), State::Connected);
  EXPECT_EQ(s->type, proto::kTypeStatusStopped);
  EXPECT_EQ(s->leftVel, 0);
  EXPECT_EQ(s->xPos, 1500);  // 5 s at 300 mm/s
  EXPECT_EQ(s->flags & proto::kFlagMotorsEnabled, 1);

  // Any command resumes the commanded motion.
  sendCmd(cmd::PULSE);
  s = lastStatus(wait(100ms));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->type, proto::kTypeStatusMoving);
  EXPECT_EQ(s->leftVel, 300);
  // Driving starts again at the PULSE: 100 ms at 300 mm/s adds 30 mm to 1500. The second spent
  // standing is not made up for.
  EXPECT_EQ(s->xPos, 1530);
}

// Each packet carries four sonar readings, so a round of the 16 sonars takes four packets. With
// the sonar off, packets still come, but with an empty reading list.
TEST_F(SessionTest, SonarCyclesRingWithRoomRangesAndCountsZeroWhenOff) {
  make();
  Outputs out = open();
  std::vector<proto::SonarReading> readings;
  // The first pass uses the packet that OPEN produced, so the ring is followed from sonar 0. Eight
  // packets of four readings make 32, two full rounds.
  for (int i = 0; i < 8; ++i, out = wait(100ms)) {
    const auto s = lastStatus(out);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->sonar.size(), 4u);
    readings.insert(readings.end(), s->sonar.begin(), s->sonar.end());
  }
  for (std::size_t i = 0; i < readings.size(); ++i) {
    EXPECT_EQ(readings[i].number, i % 16);
    EXPECT_GT(readings[i].range, 0);
    EXPECT_LT(readings[i].range, robotsim::Robot::kNoEcho);
  }
  // The side sonars look at walls 2 m away from a body 130 mm wide.
  for (std::size_t side : {0u, 7u, 8u, 15u}) EXPECT_EQ(readings[side].range, 1870) << side;

  // Driving towards the front wall shortens the front readings.
  const std::uint16_t before = session->robot().sonarRange(3);
  sendInt(cmd::ENABLE, 1);
  sendInt(cmd::VEL, 1000);
  drive(1000ms);
  // Sonar 3 looks 10 degrees (pi / 18) off straight ahead, so its beam meets the wall at a slant.
  // 1000 mm of driving shortens it by 1000 / cos(10 degrees), about 1015 mm; the tolerance of 2
  // covers rounding.
  EXPECT_NEAR(session->robot().sonarRange(3), before - 1000 / std::cos(std::numbers::pi / 18), 2);

  sendInt(cmd::SONAR, 0);
  auto s = lastStatus(wait(100ms));
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->sonar.empty());
  EXPECT_EQ(s->flags & proto::kFlagSonarMask, 0);
  sendInt(cmd::SONAR, 1);
  s = lastStatus(wait(100ms));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->sonar.size(), 4u);
  EXPECT_EQ(s->flags & proto::kFlagSonarMask, proto::kFlagSonarMask);
}

TEST_F(SessionTest, CommandsInOneSegmentAreAllProcessedAtAnySplit) {
  // TCP keeps no packet boundaries, so several commands can arrive in one read and a packet can be
  // spread over two. Each command after PULSE changes a different part of the robot, so a lost or
  // misread one shows up in the checks below.
  const Bytes segment =
      concat({proto::encodeCommand(cmd::OPEN), proto::encodeCommand(cmd::PULSE),
              proto::encodeIntCommand(cmd::ENABLE, 1), proto::encodeIntCommand(cmd::SONAR, 0),
              proto::encodeIntCommand(cmd::SOUNDTOG, 0), proto::encodeIntCommand(cmd::VEL, 150),
              proto::encodeIntCommand(cmd::RVEL, -15)});
  const std::vector<std::string> names{"OPEN",     "PULSE", "ENABLE", "SONAR",
                                       "SOUNDTOG", "VEL",   "RVEL"};
  // Split 0 is the whole segment in one read; every other split cuts it in two.
  for (std::size_t split = 0; split < segment.size(); ++split) {
    // The segment is 2 packets of 6 bytes and 5 of 9, 57 bytes in all. The splits therefore fall
    // inside headers, arguments and checksums as well as between packets.
    SCOPED_TRACE(split);
    make();
    sendCmd(cmd::SYNC0);
    sendCmd(cmd::SYNC1);
    sendCmd(cmd::SYNC2);
    // Drops the three handshake packets, so the log can be compared with the segment's commands
    // alone.
    log.records.clear();
    // With split 0 this passes an empty buffer, which must have no effect. The cast gives the
    // signed offset that iterator arithmetic uses.
    Outputs out = send(Bytes(segment.begin(), segment.begin() + static_cast<long>(split)));
    const Outputs rest = send(Bytes(segment.begin() + static_cast<long>(split), segment.end()));
    out.insert(out.end(), rest.begin(), rest.end());
    EXPECT_EQ(log.events("packet"), names);
    // One packet is the answer to OPEN; the other commands produce nothing, and no time passes for
    // a periodic status packet.
    EXPECT_EQ(types(out), std::vector<int>{0x32});
    const auto& r = session->robot();
    EXPECT_TRUE(r.motorsEnabled());
    EXPECT_FALSE(r.sonarOn());
    EXPECT_FALSE(r.buzzerOn());
    EXPECT_EQ(r.transVel(), 150);
    EXPECT_EQ(r.rotVel(), -15);
  }
}

// An argument is logged under a key that tells its form: arg for an integer, text for a string,
// raw for bytes that are neither. A command without an argument has none of the three.
TEST_F(SessionTest, PacketsAreLoggedWithTheirArguments) {
  struct Case {
    const char* what;
    Bytes sent;
    nlohmann::json expected;
  };
  // The byte after the command gives the argument's form: 0x3B a positive integer, 0x1B a negative
  // one sent as its magnitude, low byte first, so 1B 0F 00 is -15. 0x2B marks a string. In the
  // last case the pairs 0x043B + 0x0100 give 0x053B while 0x053C is sent, so the checksum is off
  // by one.
  const Case cases[] = {
      {"no argument",
       proto::encodeCommand(cmd::PULSE),
       {{"event", "packet"}, {"command", 0}, {"name", "PULSE"}, {"checksum_ok", true}}},
      {"negative integer",
       fromHex("FA FB 06 15 1B 0F 00 24 1B"),
       {{"event", "packet"},
        {"command", 21},
        {"name", "RVEL"},
        {"arg", -15},
        {"checksum_ok", true}}},
      {"string with its length byte",
       fromHex("FA FB 09 2A 2B 04 54 45 53 54 73 86"),
       {{"event", "packet"},
        {"command", 42},
        {"name", "unknown"},
        {"text", "TEST"},
        {"checksum_ok", true}}},
      {"string without its length byte",
       proto::frame(Bytes{15, 0x2B, 'T', 'E', 'S', 'T'}),
       {{"event", "packet"},
        {"command", 15},
        {"name", "SAY"},
        {"text", "TEST"},
        {"checksum_ok", true}}},
      {"other argument bytes",
       proto::frame(Bytes{32, 0x05, 0x0A}),
       {{"event", "packet"},
        {"command", 32},
        {"name", "VEL2"},
        {"raw", {5, 10}},
        {"checksum_ok", true}}},
      {"bad checksum, not acted on",
       fromHex("FA FB 06 04 3B 01 00 05 3C"),
       {{"event", "packet"},
        {"command", 4},
        {"name", "ENABLE"},
        {"arg", 1},
        {"checksum_ok", false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    make();
    open();
    log.records.clear();
    EXPECT_TRUE(send(c.sent).empty());
    std::vector<Record> packets;
    // Other kinds of record may come along with a packet, so the packet records are picked out
    // before they are counted.
    for (const Record& r : log.records) {
      if (r["event"] == "packet") packets.push_back(r);
    }
    ASSERT_EQ(packets.size(), 1u);
    // Printing and parsing the record makes both sides plain nlohmann::json, whose objects compare
    // equal whatever the order of their keys.
    EXPECT_EQ(nlohmann::json::parse(packets[0].dump()), c.expected);
    // Tells most in the bad checksum case: its ENABLE is logged with its argument but must not
    // switch the motors on.
    EXPECT_FALSE(session->robot().motorsEnabled());
    EXPECT_EQ(session->state(), State::Connected);
    EXPECT_EQ(types(wait(100ms)), std::vector<int>{0x32});  // unharmed
  }
}

TEST_F(SessionTest, BadChecksumInTheWaitStateIsNotAnswered) {
  make();
  // The right checksum for this body is 00 00. The packet is well framed, so it is logged, but it
  // must not count as a SYNC0.
  EXPECT_TRUE(send(fromHex("FA FB 03 00 00 01")).empty());
  EXPECT_EQ(session->state(), State::Wait);
  // One record in all also means that connecting logged nothing and that the bad checksum is a
  // field of the packet record, not an event of its own.
  ASSERT_EQ(log.records.size(), 1u);
  EXPECT_EQ(log.records[0]["name"], "SYNC0");
  EXPECT_EQ(log.records[0]["checksum_ok"], false);
}

// A client can put arbitrary bytes into a string argument. The JSON library by default throws when
// it prints invalid UTF-8, so the formatter has to replace such bytes for the log to survive them.
TEST_F(SessionTest, LogLinesStartWithTimeAndSurviveInvalidText) {
  const std::string line =
      robotsim::JsonLineLog::format(1.25, {{"event", "packet"}, {"text", std::string("a\xff")}});
  // rfind with position 0 can match just at the start of the line, so this checks the prefix and
  // with it the order of the keys. 1.25 is exact in binary and prints without extra digits.
  EXPECT_EQ(line.rfind("{\"t\":1.25,\"event\":\"packet\",", 0), 0u) << line;
  const auto parsed = nlohmann::json::parse(line);
  EXPECT_EQ(parsed["text"], "a\xEF\xBF\xBD");  // U+FFFD
}

// The client here sends all four steps whether or not it was answered. This separates a step that
// was taken without an answer from one that was not taken.
TEST_F(SessionTest, FaultsLeaveHandshakeStepsUnanswered) {
  struct Case {
    const char* what;
    SessionConfig config;
    std::vector<int> answerTypes;
    State after;
  };
  const Case cases[] = {
      {"none", {}, {0, 1, 2, 0x32}, State::Connected},
      {"silent", silent(), {}, State::Wait},
      {"sync0", noAnswer({Step::Sync0}), {1, 2, 0x32}, State::Connected},
      {"sync1", noAnswer({Step::Sync1}), {0, 2, 0x32}, State::Connected},
      {"sync2", noAnswer({Step::Sync2}), {0, 1, 0x32}, State::Connected},
      {"open", noAnswer({Step::Open}), {0, 1, 2}, State::Connected},
      {"sync1 and open", noAnswer({Step::Sync1, Step::Open}), {0, 2}, State::Connected},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    make(c.config);
    Outputs out;
    // The last SYNC1 acts as OPEN when the session has reached Ready. A silent session stays in
    // Wait, where the same command is ignored.
    for (const std::uint8_t command : {cmd::SYNC0, cmd::SYNC1, cmd::SYNC2, cmd::SYNC1}) {
      const Outputs got = sendCmd(command);
      out.insert(out.end(), got.begin(), got.end());
    }
    const Outputs later = wait(1s);
    out.insert(out.end(), later.begin(), later.end());
    std::vector<int> answers = types(out);
    // Beyond the first status packet the stream is just more of them.
    while (answers.size() > c.answerTypes.size() && answers.back() == 0x32) answers.pop_back();
    EXPECT_EQ(answers, c.answerTypes);
    EXPECT_EQ(session->state(), c.after);
    // Faults affect what is sent back, not what is logged.
    EXPECT_EQ(log.events("packet").size(), 4u);
  }
}

// The flag passed to connect decides: true carries the open session and its robot over to the new
// link, false resets both.
TEST_F(SessionTest, NewConnectionStartsAfreshUnlessTheSessionIsKept) {
  make();
  open();
  sendInt(cmd::ENABLE, 1);
  sendInt(cmd::VEL, 200);
  drive(500ms);

  // Kept: status at once, the motion carries on.
  now += 50ms;
  auto s = lastStatus(session->connect(now, true));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->type, proto::kTypeStatusMoving);
  // connect brings the robot up to date before it reports: 500 ms at 200 mm/s is 100 mm, and the
  // 50 ms between the links add 10.
  EXPECT_EQ(s->xPos, 110);

  // Kept across a long absence: the watchdog stopped the wheels, a command restarts them.
  now += 3s;
  s = lastStatus(session->connect(now, true));
  ASSERT_TRUE(s);
  // The watchdog runs on while no client is connected. Its lapse within the 3 s gap is applied
  // during connect, so the first packet on the new link already shows the wheels at rest.
  EXPECT_EQ(s->type, proto::kTypeStatusStopped);
  EXPECT_EQ(log.events("watchdog").size(), 1u);
  sendCmd(cmd::PULSE);
  EXPECT_EQ(drive(100ms).type, proto::kTypeStatusMoving);

  // Not kept: the wait state and a robot at rest at the origin.
  now += 50ms;
  // A fresh link gets nothing until the client starts the handshake.
  EXPECT_TRUE(session->connect(now, false).empty());
  EXPECT_EQ(session->state(), State::Wait);
  EXPECT_FALSE(session->robot().motorsEnabled());
  EXPECT_EQ(session->robot().pose().x, 0);
  EXPECT_FALSE(session->nextDeadline());
}

// The whole handshake has a time limit from the link's start (or a CLOSE) to OPEN: repeating
// SYNC0 or restarting the handshake does not extend it, an open session has none.
TEST_F(SessionTest, HandshakeHasATimeLimitFromTheLinkOrACloseToOpen) {
  // Each action runs on a newly connected session, and the deadline is measured from that connect,
  // not from the end of the action.
  struct Case {
    const char* what;
    std::function<void()> act;  // starts 1 h after the epoch, just connected
    std::optional<std::chrono::milliseconds> deadline;  // after the connect, or none
  };
  // Each round takes 100 ms, so 10 s means 100 repetitions, running well past the limit they must
  // not move.
  const auto sync0Every100ms = [this](std::chrono::milliseconds total) {
    for (auto spent = 0ms; spent < total; spent += 100ms) {
      sendCmd(cmd::SYNC0);
      wait(100ms);
    }
  };
  const Case cases[] = {
      {"says nothing", [] {}, 5000ms},
      {"SYNC0 over and over for 10 s", [&] { sync0Every100ms(10s); }, 5000ms},
      {"restarts the handshake at SYNC2",
       [this] {
         // The handshake gets as far as Ready, and 3 s later SYNC0 starts it again. The limit
         // still ends 5 s after the connect, leaving 2 s to reach OPEN.
         sendCmd(cmd::SYNC0);
         sendCmd(cmd::SYNC1);
         sendCmd(cmd::SYNC2);
         wait(3s);
         sendCmd(cmd::SYNC0);
       },
       5000ms},
      {"opens in the last millisecond",
       [this] {
         // OPEN at 4999 ms is just in time and removes the deadline altogether.
         wait(4999ms);
         open();
       },
       std::nullopt},
      {"opens, then closes 20 s later",
       [this] {
         // The open session has no limit during the 20 s; CLOSE starts a new one, so the deadline
         // is 20 s + 5 s after the connect.
         open();
         drive(20s);
         sendCmd(cmd::CLOSE);
       },
       20'000ms + 5000ms},
      {"a new link 8 s later starts the count again",
       [this] {
         // The first link's limit had already passed at 5 s. The new link does not inherit it and
         // gets its own full 5 s, ending 13 s after the first connect.
         now += 8s;
         session->connect(now, false);
       },
       8000ms + 5000ms},
      {"a kept open session on a new link",
       [this] {
         open();
         now += 8s;
         session->connect(now, true);
       },
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    make();
    const robotsim::TimePoint connected = now;
    c.act();
    const auto deadline = session->handshakeDeadline();
    // Stops here if just one side has a value, so that both can be dereferenced below.
    ASSERT_EQ(deadline.has_value(), c.deadline.has_value());
    if (deadline) {
      // The clock may tick finer than a millisecond; the cast brings the difference to the unit of
      // the table.
      EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - connected),
                *c.deadline);
    }
  }
  SessionConfig shorter;
  shorter.handshakeLimit = 250ms;
  make(shorter);
  EXPECT_EQ(session->handshakeDeadline(), now + 250ms);
}

// Forward motion and turning are separate channels: VEL and MOVE replace each other, as do RVEL
// and HEAD, while one of each can run together. VEL2 and STOP act on both. SETV and SETRV cap the
// speeds of their channel.
TEST_F(SessionTest, MotionCommandsActOnTheirChannel) {
  using proto::encodeBytesCommand;
  using proto::encodeIntCommand;
  struct Case {
    const char* what;
    std::vector<Bytes> commands;  // after ENABLE 1
    // Runs from the last command: sending takes no time, so a command that is replaced within the
    // list has not moved the robot at all.
    std::chrono::milliseconds time;
    // The VEL2 case in numbers: low byte 10 and high byte 5 give 200 mm/s right and 100 left. The
    // turn of 0.303 rad is 0.303 / (2 pi) * 4096, rounded to 198 heading units. HEAD 270 is
    // reached by turning right 90 degrees and reads -1024, not 3072.
    int x, y, th, left, right;
    // Set when the turn is still under way. With SETRV 45, HEAD 90 has turned 45 degrees after 1
    // s, so th is 512 while the set-point is already 1024. Without a heading goal, as under RVEL,
    // control follows th.
    std::optional<int> control;  // heading set-point, when it differs from th
  };
  // Track 330 mm: 45 deg/s puts the wheels at -/+ 130 mm/s, 30 deg/s at -/+ 86.
  const Case cases[] = {
      {"MOVE goes the distance and stops",
       {encodeIntCommand(cmd::MOVE, 500)},
       1000ms,
       500,
       0,
       0,
       0,
       0,
       {}},
      {"MOVE backwards",
       {encodeIntCommand(cmd::MOVE, -300)},
       1000ms,
       wrapped(-300),
       0,
       0,
       0,
       0,
       {}},
      {"SETV caps a MOVE",
       {encodeIntCommand(cmd::SETV, 250), encodeIntCommand(cmd::MOVE, 1000)},
       2000ms,
       500,
       0,
       0,
       250,
       250,
       {}},
      {"SETV caps VEL",
       {encodeIntCommand(cmd::SETV, 300), encodeIntCommand(cmd::VEL, 1000)},
       1000ms,
       300,
       0,
       0,
       300,
       300,
       {}},
      {"VEL replaces a MOVE",
       {encodeIntCommand(cmd::MOVE, 1000), encodeIntCommand(cmd::VEL, 100)},
       1000ms,
       100,
       0,
       0,
       100,
       100,
       {}},
      {"HEAD turns to an absolute heading and stops",
       {encodeIntCommand(cmd::HEAD, 90)},
       1000ms,
       0,
       0,
       1024,
       0,
       0,
       {}},
      {"SETRV slows a HEAD; CONTROL shows the set-point",
       {encodeIntCommand(cmd::SETRV, 45), encodeIntCommand(cmd::HEAD, 90)},
       1000ms,
       0,
       0,
       512,
       -130,
       130,
       1024},
      {"HEAD turns the shorter way",
       {encodeIntCommand(cmd::HEAD, 270)},
       1000ms,
       0,
       0,
       -1024,
       0,
       0,
       {}},
      {"DHEAD turns by degrees", {encodeIntCommand(cmd::DHEAD, -45)}, 1000ms, 0, 0, -512, 0, 0, {}},
      {"RVEL replaces a HEAD",
       {encodeIntCommand(cmd::HEAD, 90), encodeIntCommand(cmd::RVEL, 0)},
       1000ms,
       0,
       0,
       0,
       0,
       0,
       {}},
      {"SETRV caps RVEL",
       {encodeIntCommand(cmd::SETRV, 30), encodeIntCommand(cmd::RVEL, 90)},
       1000ms,
       0,
       0,
       341,
       -86,
       86,
       {}},
      {"MOVE and HEAD together: a quarter arc",
       {encodeIntCommand(cmd::SETV, 200), encodeIntCommand(cmd::SETRV, 90),
        encodeIntCommand(cmd::MOVE, 200), encodeIntCommand(cmd::HEAD, 90)},
       1000ms,
       127,
       127,
       1024,
       0,
       0,
       {}},
      // v = 150 mm/s, w = 100/330 rad/s for 1 s: an arc to (148, 23) at 0.303 rad.
      {"VEL2 as an integer: right wheel low byte, left high, 20 mm/s units",
       {encodeBytesCommand(cmd::VEL2, 10, 5)},
       1000ms,
       148,
       23,
       198,
       100,
       200,
       {}},
      {"VEL2 as two bare bytes, negative",
       {proto::frame(Bytes{cmd::VEL2, 0xFB, 0xFB})},
       1000ms,
       wrapped(-100),
       0,
       0,
       -100,
       -100,
       {}},
      {"VEL2 replaces MOVE and HEAD",
       {encodeIntCommand(cmd::MOVE, 1000), encodeIntCommand(cmd::HEAD, 90),
        encodeBytesCommand(cmd::VEL2, 0, 0)},
       1000ms,
       0,
       0,
       0,
       0,
       0,
       {}},
      {"STOP ends a MOVE and a HEAD",
       {encodeIntCommand(cmd::MOVE, 1000), encodeIntCommand(cmd::HEAD, 90),
        proto::encodeCommand(cmd::STOP)},
       1000ms,
       0,
       0,
       0,
       0,
       0,
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    make();
    open();
    sendInt(cmd::ENABLE, 1);
    // Motion commands have no answer of their own; their effect appears in the next status packet.
    for (const Bytes& b : c.commands) EXPECT_TRUE(send(b).empty());
    const auto s = drive(c.time);
    EXPECT_EQ(s.xPos, c.x);
    EXPECT_EQ(s.yPos, c.y);
    EXPECT_EQ(s.thPos, c.th);
    EXPECT_EQ(s.leftVel, c.left);
    EXPECT_EQ(s.rightVel, c.right);
    EXPECT_EQ(s.control, c.control.value_or(c.th));
    EXPECT_EQ(s.type, c.left || c.right ? proto::kTypeStatusMoving : proto::kTypeStatusStopped);
    EXPECT_EQ(s.stallAndBumpers, 0);
  }
}

// With an acceleration set, speed changes linearly and the position is the area under it: after 1
// s at 500 mm/s^2 the speed is 500 and the distance 500 / 2 = 250 mm. ESTOP skips the ramp that
// STOP follows.
TEST_F(SessionTest, SetaRampsTheSpeedAndStopDeceleratesButEstopDoesNot) {
  SessionConfig config;
  config.world = openFloor();
  make(config);
  open();
  sendInt(cmd::ENABLE, 1);
  sendInt(cmd::SETA, 500);
  sendInt(cmd::VEL, 1000);
  auto s = drive(1000ms);  // v = 500 t: half-way, a quarter of the distance
  EXPECT_EQ(s.leftVel, 500);
  EXPECT_EQ(s.xPos, 250);
  s = drive(1000ms);
  EXPECT_EQ(s.leftVel, 1000);
  EXPECT_EQ(s.xPos, 1000);

  // The sign of SETA picks the setting. Slowing from 1000 by 250 each second leaves 750 after 1 s
  // and covers (1000 + 750) / 2 = 875 mm; the full stop takes 4 s and 1000 * 1000 / (2 * 250) =
  // 2000 mm, ending at 3000.
  sendInt(cmd::SETA, -250);  // deceleration; the acceleration stays
  sendCmd(cmd::STOP);
  s = drive(1000ms);
  EXPECT_EQ(s.leftVel, 750);
  EXPECT_EQ(s.xPos, 1875);
  s = drive(3000ms);
  EXPECT_EQ(s.type, proto::kTypeStatusStopped);
  EXPECT_EQ(s.xPos, 3000);

  // Shows that the acceleration is still 500 after the negative SETA: 0.4 s gives 200 mm/s and 40
  // mm.
  sendInt(cmd::VEL, 1000);
  s = drive(400ms);
  EXPECT_EQ(s.leftVel, 200);
  sendCmd(cmd::ESTOP);
  s = drive(100ms);
  EXPECT_EQ(s.leftVel, 0);
  // No distance is added after ESTOP, so the speed dropped at once instead of along the 250 mm/s^2
  // ramp.
  EXPECT_EQ(s.xPos, 3040);

  // SETA 0: speeds jump again.
  sendInt(cmd::SETA, 0);
  sendInt(cmd::VEL, 700);
  s = drive(100ms);
  EXPECT_EQ(s.leftVel, 700);
  EXPECT_EQ(s.xPos, 3110);

  // CLOSE puts the settings back: a new session jumps too.
  sendInt(cmd::SETA, 100);
  sendCmd(cmd::CLOSE);
  EXPECT_EQ(session->robot().transAccel(), 0);
}

// The robot has to start braking early enough to stop on the target. The move is too short for a
// long cruise, so the speed climbs over the first 1000 mm and falls over the second; the peak is
// sqrt(2 * 1000 * 1000), about 1414 mm/s.
TEST_F(SessionTest, MoveWithAccelerationLimitsArrivesExactlyAndSmoothly) {
  SessionConfig config;
  config.world = openFloor();
  make(config);
  open();
  sendInt(cmd::ENABLE, 1);
  sendInt(cmd::SETA, 1000);
  sendInt(cmd::SETA, -1000);
  sendInt(cmd::MOVE, 2000);
  std::vector<int> speeds;
  proto::StatusPacket s;
  for (int i = 0; i < 50; ++i) {
    s = drive(100ms);
    speeds.push_back(s.leftVel);
    // drive(100ms) is too short to send a PULSE of its own, and the 5 s run would otherwise hit
    // the 2 s watchdog.
    sendCmd(cmd::PULSE);
  }
  EXPECT_EQ(s.xPos, 2000);
  EXPECT_EQ(s.type, proto::kTypeStatusStopped);
  // Up at 1 m/s^2 to about 1414 mm/s half-way (1.41 s), then down to a stop at 2.83 s.
  const auto peak = std::max_element(speeds.begin(), speeds.end());
  EXPECT_GT(*peak, 1300);
  EXPECT_LE(*peak, 1415);
  // The speed may not dip on the way up or rise again on the way down; equal neighbours, such as
  // the zeros after the stop, are allowed by both checks.
  EXPECT_TRUE(std::is_sorted(speeds.begin(), peak));
  EXPECT_TRUE(std::is_sorted(peak, speeds.end(), std::greater<>()));
  // Index 0 is the sample at 0.1 s, so index 29 is the one at 3.0 s, the second sample after the
  // computed stop at 2.83 s.
  EXPECT_EQ(speeds.at(29), 0);
}

// --speed: the same packets in a tenth of the real time; what the robot says of itself
// (period, watchdog) is the simulated time's.
TEST_F(SessionTest, SpeedCompressesPeriodMotionAndWatchdogButNotThePackets) {
  SessionConfig config;
  config.speed = 10;
  make(config);
  open();
  // The 100 ms period divided by the speed of 10. Deadlines are in real time, because the caller
  // waits on a real clock.
  EXPECT_EQ(session->nextDeadline(), now + 10ms);
  sendInt(cmd::ENABLE, 1);
  sendInt(cmd::VEL, 300);
  std::optional<proto::StatusPacket> s;
  int packets = 0;
  for (int i = 0; i < 10; ++i) {
    const auto got = lastStatus(wait(10ms));
    packets += got ? 1 : 0;
    if (got) s = got;
  }
  // Compression changes the spacing of the packets, not their number: each simulated period still
  // yields its own.
  EXPECT_EQ(packets, 10);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->xPos, 300);  // 1 s of simulated time at 300 mm/s
  // 200 ms of real silence is the 2 s watchdog: the wheels stop there.
  for (int i = 0; i < 20; ++i) s = lastStatus(wait(10ms)).value_or(*s);
  EXPECT_EQ(log.events("watchdog").size(), 1u);
  // The last command was VEL at the start, so 2 s of simulated time pass before the lapse: 2 s at
  // 300 mm/s is 600 mm. The loops cover 3 simulated seconds in all, and the last one adds nothing.
  EXPECT_EQ(s->xPos, 600);
  EXPECT_EQ(s->leftVel, 0);
  const auto b = bodies(sendCmd(cmd::CONFIG));
  ASSERT_EQ(b.size(), 1u);
  const auto reply = proto::decodeConfig(b[0]);
  ASSERT_TRUE(reply);
  // The reply states 100 ms and 2000 ms although the client sees packets every 10 ms.
  EXPECT_EQ(reply->periodMs, 100);
  EXPECT_EQ(reply->watchdogMs, 2000);
}

TEST_F(SessionTest, ConfigIsAnsweredWithOneConfigurationPacket) {
  SessionConfig config;
  config.identity = {"Rover", "Wheeled", "diff-2"};
  config.period = 50ms;
  make(config);
  open();
  // These settings change the current limits in the reply and leave the top values, which come
  // from the robot's constants, as they are. The two SETA calls fill separate fields, and the
  // deceleration is reported as a positive number.
  sendInt(cmd::SETV, 750);
  sendInt(cmd::SETRV, 90);
  sendInt(cmd::SETA, 300);
  sendInt(cmd::SETA, -500);
  const Outputs out = sendCmd(cmd::CONFIG);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_FALSE(out[0].status);  // not counted by the transport's status faults
  const auto b = bodies(out);
  ASSERT_EQ(b.size(), 1u);
  proto::RobotConfig want;
  want.robotClass = "Wheeled";
  want.subclass = "diff-2";
  want.serial = "robot-sim";
  want.rotVelTop = robotsim::Robot::kMaxRotVel;
  want.transVelTop = robotsim::Robot::kMaxTransVel;
  want.transAccTop = robotsim::Robot::kMaxTransAcc;
  want.name = "Rover";
  want.periodMs = 50;
  want.watchdogMs = 2000;
  want.transVelMax = 750;
  want.rotVelMax = 90;
  want.transAcc = 300;
  want.transDecel = 500;
  want.sonarCount = 16;
  // decodeConfig returns an optional; an undecodable reply is empty and compares unequal to want,
  // so no separate check is needed before this.
  EXPECT_EQ(proto::decodeConfig(b[0]), want);
  EXPECT_EQ(log.events("packet").back(), "CONFIG");
}

// SAY text is a list of byte pairs, a duration in units of 20 ms and a tone, so 10, 60 becomes 200
// ms of tone 60. An unpaired last byte makes no tone and is logged as ignored.
TEST_F(SessionTest, SayIsLoggedWithItsTones) {
  struct Case {
    const char* what;
    // Built from a list of byte values where tones are meant, so a zero byte is kept as data and
    // does not end the string.
    std::string text;
    nlohmann::json tones;
    std::optional<int> ignored;
  };
  // The empty text still has to produce one record with an empty list. It is written as
  // json::array() because empty braces would make a null value.
  const Case cases[] = {
      {"two tones",
       {10, 60, 25, 72},
       {{{"ms", 200}, {"tone", 60}}, {{"ms", 500}, {"tone", 72}}},
       {}},
      {"an odd last byte", {1, 0, 7}, {{{"ms", 20}, {"tone", 0}}}, 7},
      {"silence", "", nlohmann::json::array(), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    make();
    open();
    EXPECT_TRUE(send(proto::encodeStringCommand(cmd::SAY, c.text)).empty());
    std::vector<Record> says;
    for (const Record& r : log.records) {
      if (r["event"] == "say") says.push_back(r);
    }
    ASSERT_EQ(says.size(), 1u);
    EXPECT_EQ(nlohmann::json::parse(says[0]["tones"].dump()), c.tones);
    EXPECT_EQ(says[0].contains("ignored"), c.ignored.has_value());
    if (c.ignored) {
      EXPECT_EQ(says[0]["ignored"], *c.ignored);
    }
  }
}

// The stall is a state, not an event: the bits are set for as long as the robot stands against
// something, and a command that leads away from it clears them.
TEST_F(SessionTest, DrivingIntoAWallOrObstacleStopsThereAndStallsUntilMovedAway) {
  using robotsim::Robot;
  struct Case {
    const char* what;
    const char* world;
    std::optional<robotsim::Pose> start;  // else the world's first
    int vel;
    // Counted from the start pose, along the robot's first heading. The end wall at 7000 less the
    // 210 mm radius gives 6790. From y = -500 up to the box edge at y = 300 it is 800 - 210 = 590.
    // Backing up ends at -790, which reads 31978 in 15 bits.
    int x, y;  // odometric, where it stops
    std::uint16_t bits;
  };
  const std::uint16_t front = Robot::kStallBits | Robot::kFrontBumpers;
  const std::uint16_t rear = Robot::kStallBits | Robot::kRearBumpers;
  // The body is a disc of 210 mm.
  const Case cases[] = {
      {"corridor's end wall", "corridor.json", {}, 1000, 6790, 0, front},
      {"backing into the corridor's other end", "corridor.json", {}, -500, wrapped(-790), 0, rear},
      {"an obstacle, from below", "corridor.json", robotsim::Pose{3300, -500, std::numbers::pi / 2},
       500, 590, 0, front},
      {"the office's inner wall", "office.json", robotsim::Pose{6000, 1000, std::numbers::pi}, 800,
       1790, 0, front},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SessionConfig config;
    config.world = exampleWorld(c.world);
    // Must follow the assignment of the world, as the default start is read from it.
    config.start = c.start.value_or(config.world->starts().front());
    make(config);
    open();
    sendInt(cmd::ENABLE, 1);
    sendInt(cmd::VEL, c.vel);
    // Enough for the longest run: 6790 mm at 1000 mm/s takes about 6.8 s.
    auto s = drive(9000ms);
    EXPECT_EQ(s.xPos, c.x);
    EXPECT_EQ(s.yPos, c.y);
    EXPECT_EQ(s.stallAndBumpers, c.bits);
    EXPECT_EQ(s.type, proto::kTypeStatusStopped);
    EXPECT_EQ(s.leftVel, 0);
    EXPECT_EQ(s.flags & proto::kFlagMotorsEnabled, 1);

    // Pushing on against it changes nothing; the stall stays while it stands there.
    sendInt(cmd::VEL, c.vel);
    s = drive(500ms);
    EXPECT_EQ(s.xPos, c.x);
    EXPECT_EQ(s.stallAndBumpers, c.bits);

    // Commanded away: it moves and the bits clear.
    sendInt(cmd::VEL, -c.vel / 5);
    s = drive(500ms);
    EXPECT_EQ(s.stallAndBumpers, 0);
    EXPECT_EQ(s.type, proto::kTypeStatusMoving);
    // A fifth of the speed for half a second is a tenth of vel: 1000 gives -200 mm/s and -100 mm.
    // The difference is taken with odometryDelta because the backing case can cross the wrap on
    // its way.
    EXPECT_EQ(proto::odometryDelta(static_cast<std::uint16_t>(c.x), s.xPos), -c.vel / 10);
  }
}

TEST_F(SessionTest, SonarRangesMatchTheWorldWhereTheRobotStalled) {
  SessionConfig config;
  config.world = exampleWorld("corridor.json");
  make(config);
  open();
  sendInt(cmd::ENABLE, 1);
  sendInt(cmd::VEL, 1000);
  drive(9000ms);
  ASSERT_NEAR(session->robot().worldPose().x, 6790, 0.01);
  // At (6790, 0) facing the end wall x = 7000, between walls y = -/+ 1000: the side sonars
  // (130 mm off the centre) see 870, the front pair (10 degrees) 2 mm, and sonar 12 looks
  // back past the left wall's box (x 3000..3600, y from 300) and meets its near side.
  const std::uint16_t expected[Robot::kSonarCount] = {870, 72,   20,   2,    2,    20,   72,   870,
                                                      870, 1175, 1870, 5000, 3028, 1870, 1175, 870};
  // Collected by sonar number, so the result does not depend on where in the ring the first packet
  // starts. Four packets of four readings cover all 16 once.
  std::map<int, std::uint16_t> seen;
  for (int i = 0; i < 4; ++i) {
    const auto s = lastStatus(wait(100ms));
    ASSERT_TRUE(s);
    for (const auto& r : s->sonar) seen[r.number] = r.range;
  }
  // Needed before the loop, since indexing a map with a missing key would quietly insert a range
  // of 0.
  ASSERT_EQ(seen.size(), 16u);
  for (int i = 0; i < Robot::kSonarCount; ++i) EXPECT_EQ(seen[i], expected[i]) << "sonar " << i;
}

TEST_F(SessionTest, OtherRobotsAreSeenBySonarAndStopTheRobot) {
  // Another robot's disc 1 m ahead, as a multi-robot world passes it in.
  SessionConfig config;
  config.world = openFloor();
  // A callback instead of a fixed list, so the session can ask for the other robots' places as
  // they are at that moment.
  config.others = [] { return std::vector<robotsim::Circle>{{{1000, 0}, 210}}; };
  make(config);
  open();
  // Sonar 3 sits at (208, 23) looking 10 degrees left: it meets the disc's near side.
  EXPECT_EQ(session->robot().sonarRange(3, config.others()), 640);
  // Called without the circles, the robot sees just the empty world; the echo above comes from the
  // other robot alone.
  EXPECT_EQ(session->robot().sonarRange(3), Robot::kNoEcho);
  sendInt(cmd::ENABLE, 1);
  sendInt(cmd::VEL, 500);
  const auto s = drive(3000ms);
  // The discs touch when their centres are two radii apart: 1000 - 210 - 210 = 580. Touching
  // another robot sets the same stall and bumper bits as a wall does.
  EXPECT_EQ(s.xPos, 580);
  EXPECT_EQ(s.stallAndBumpers, Robot::kStallBits | Robot::kFrontBumpers);
}

// The robot keeps two poses: pose() is odometric and is what SETO zeroes, while worldPose() is its
// place among the walls and feeds sonar and collisions.
TEST_F(SessionTest, SetoMovesTheOdometricOriginNotTheRobot) {
  make();
  open();
  sendInt(cmd::ENABLE, 1);
  sendInt(cmd::VEL, 1000);
  drive(1000ms);
  const std::uint16_t ahead = session->robot().sonarRange(3);
  sendCmd(cmd::SETO);
  EXPECT_EQ(session->robot().pose(), robotsim::Pose{});
  EXPECT_EQ(session->robot().sonarRange(3), ahead);  // the walls did not move
  // HEAD is odometric: 90 degrees from where SETO was, after turning away first.
  sendInt(cmd::VEL, 0);
  sendInt(cmd::HEAD, 90);
  const auto s = drive(1000ms);
  EXPECT_EQ(s.thPos, 1024);
  // SETO came while the robot still faced its starting direction, so the odometric 90 degrees are
  // also 90 degrees in the world.
  EXPECT_NEAR(session->robot().worldPose().th, std::numbers::pi / 2, 1e-9);
}

}  // namespace
