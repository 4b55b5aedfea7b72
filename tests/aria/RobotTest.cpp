// The robot library against robot-sim over real loopback sockets.
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "Aria.h"
#include "Helpers.h"
#include "RobotCycle.h"
#include "Timings.h"
#include "arproto/FrameDecoder.h"
#include "arproto/Packet.h"
#include "testsupport/Listener.h"
#include "testsupport/Sim.h"
#include "testsupport/TcpClient.h"

using testsupport::after;
using testsupport::commandsAfterOpen;
using testsupport::isEvent;
using testsupport::isPacket;
using testsupport::Sim;
using namespace std::chrono_literals;

namespace {

// Short waits, so that a failing handshake step takes 0.75 s instead of 3 s and a stalled
// link is noticed after 0.7 s; still long enough for a loaded sanitizer build.
aria_detail::Timings fastTimings() {
  // Fields not set here keep the defaults of Timings. Two of these values are quoted as text in
  // the tests below: 250 ms and 600 ms in the handshake reasons, 700 ms in the stalled-link
  // reason, so a change here must be made there too.
  aria_detail::Timings t;
  t.stepWait = 250ms;
  t.staleDrain = 100ms;
  t.firstStatus = 600ms;
  t.pulse = 200ms;
  t.linkTimeout = 700ms;
  return t;
}
// Initialising this constant runs the lambda before the tests start, so they begin with the short
// waits. The bool only gives the call a place to run. A test that needs other values puts them in
// place with ScopedTimings.
const bool kFastTimings = [] {
  aria_detail::setTimings(fastTimings());
  return true;
}();

using aria_test::ScopedTimings;

// Counts each callback kind and lets a test wait for one, with a deadline.
class Recorder {
 public:
  // ArFunctorC takes an object and a member function without arguments, so the name and the action
  // have to travel in an object of their own, one for each functor handed out.
  struct Hook {
    Recorder* owner;
    std::string name;
    std::function<void()> action;
    void fire() { owner->fire(*this); }
  };

  ArFunctor* functor(const std::string& name, std::function<void()> action = {}) {
    // The functor keeps a raw pointer to its Hook. Allocating each Hook separately keeps that
    // address valid when the vector grows. Both lists are changed without the lock, so functors
    // are made before another thread can fire them.
    hooks_.push_back(std::make_unique<Hook>(Hook{this, name, std::move(action)}));
    functors_.push_back(std::make_unique<ArFunctorC<Hook>>(hooks_.back().get(), &Hook::fire));
    return functors_.back().get();
  }

  int count(const std::string& name) const {
    std::lock_guard lock(mu_);
    int n = 0;
    for (const auto& s : calls_) n += s == name;
    return n;
  }
  std::vector<std::string> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  // The predicate recounts the whole list under the lock and is tested before the first sleep, so
  // a callback that ran before this call counts as well. The result is false if the deadline
  // passes with fewer than n calls.
  bool waitFor(const std::string& name, int n = 1, std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] {
      int c = 0;
      for (const auto& s : calls_) c += s == name;
      return c >= n;
    });
  }

 private:
  // The lock is dropped before the action runs, because an action may make the robot invoke
  // another hook on the same thread, and std::mutex cannot be locked twice. The waiters are
  // notified first, so waitFor can return while the action is still running.
  void fire(Hook& hook) {
    {
      std::lock_guard lock(mu_);
      calls_.push_back(hook.name);
    }
    cv_.notify_all();
    if (hook.action) hook.action();
  }

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> calls_;
  std::vector<std::unique_ptr<Hook>> hooks_;
  std::vector<std::unique_ptr<ArFunctor>> functors_;
};

// The library's lines, through the log function, while a test runs.
class LogCapture {
 public:
  LogCapture() {
    // Lines can come from the cycle thread while the test reads the text, hence the lock. The
    // lambda holds this, so it must be taken out of the library before the object goes, which the
    // destructor sees to.
    Aria::setLogFunction([this](Aria::LogLevel, const char* line) {
      std::lock_guard lock(mu_);
      text_ += line;
      // One newline for each call of the log function; FailsWithItsReason counts them to learn how
      // many lines were logged.
      text_ += '\n';
    });
  }
  ~LogCapture() { restore(); }
  std::string text() const {
    std::lock_guard lock(mu_);
    return text_;
  }
  // Tests call this before they examine the text, and the destructor calls it again, so it has to
  // bear being called twice.
  void restore() { Aria::setLogFunction(nullptr); }

 private:
  mutable std::mutex mu_;
  std::string text_;
};

// Members are destroyed in reverse order, so the robot goes before the connection it was given a
// pointer to.
struct Client {
  ArTcpConnection connection;
  ArRobot robot{"test-robot"};
  Recorder rec;

  // With record false no callback is registered, which leaves the test free to choose the order,
  // the names and the actions itself.
  explicit Client(bool record = true) {
    if (!record) return;
    robot.addConnectCB(rec.functor("connected"));
    robot.addFailedConnectCB(rec.functor("failed"));
    robot.addDisconnectNormallyCB(rec.functor("normal"));
    robot.addDisconnectOnErrorCB(rec.functor("error"));
  }
  // The robot gets the connection only once the open has succeeded with status 0. After a failure
  // it has no device connection at all.
  bool open(int port) {
    if (connection.open("127.0.0.1", port) != 0) return false;
    robot.setDeviceConnection(&connection);
    return true;
  }
  aria_detail::RobotImpl& impl() { return *aria_detail::Access::impl(&robot); }
};

TEST(Connect, HandshakeThenCallbacksInListOrder) {
  Sim sim({"--name", "Rover", "--class", "Wheeled", "--subclass", "diff-2"});
  Client c(false);
  // Registered out of order on purpose: "second" goes in alone, "first" goes in front of it, and
  // "third", given no position, is expected behind both, as if it had been added with LAST.
  c.robot.addConnectCB(c.rec.functor("second"), ArListPos::LAST);
  c.robot.addConnectCB(c.rec.functor("first"), ArListPos::FIRST);
  c.robot.addConnectCB(c.rec.functor("third"));
  ASSERT_TRUE(c.open(sim.port()));
  ASSERT_TRUE(c.robot.blockingConnect());
  // Read without waiting: the connect callbacks have to be finished by the time blockingConnect
  // returns.
  EXPECT_EQ(c.rec.calls(), (std::vector<std::string>{"first", "second", "third"}));
  EXPECT_EQ(c.impl().identity().name, "Rover");
  EXPECT_EQ(c.impl().identity().robotClass, "Wheeled");
  EXPECT_EQ(c.impl().identity().subclass, "diff-2");
  EXPECT_GE(c.impl().state().statusPackets, 1u);
  const auto names = [&] {
    std::vector<std::string> n;
    for (const auto& p : sim.log().packets()) n.push_back(p.value("name", ""));
    return n;
  }();
  // Guards the begin() + 4 below. Only the first four packets are compared, so whatever the client
  // sends after OPEN does not matter.
  ASSERT_GE(names.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + 4),
            (std::vector<std::string>{"SYNC0", "SYNC1", "SYNC2", "OPEN"}));
}

TEST(Commands, ArriveInOrderWithSignedArguments) {
  Sim sim;
  Client c;
  ASSERT_TRUE(c.open(sim.port()));
  ASSERT_TRUE(c.robot.blockingConnect());
  // The last two arguments are the ends of the int16 range, and -15 checks that a small negative
  // number keeps its sign on the way.
  const std::pair<std::uint8_t, std::int16_t> sent[] = {{28, 0},   {4, 1},      {92, 0},
                                                        {21, -15}, {11, 32767}, {11, -32768}};
  for (auto [cmd, arg] : sent) EXPECT_TRUE(c.robot.comInt(cmd, arg));
  // The two VEL commands are sent last, so on an ordered stream everything before them has arrived
  // once both are logged. The match must be at position 0: "RVEL -15" contains VEL at position 1
  // and does not count.
  ASSERT_TRUE(sim.log().waitUntil([](const auto& ev) {
    auto cmds = commandsAfterOpen(ev);
    return std::count_if(cmds.begin(), cmds.end(),
                         [](auto& s) { return s.rfind("VEL", 0) == 0; }) >= 2;
  }));
  std::vector<std::string> got;
  for (const auto& s : commandsAfterOpen(sim.log().lines())) {
    // Keep-alive pulses depend on time and may fall between the commands, so they are left out
    // before the exact comparison.
    if (s != "PULSE") got.push_back(s);
  }
  EXPECT_EQ(got, (std::vector<std::string>{"SONAR 0", "ENABLE 1", "SOUNDTOG 0", "RVEL -15",
                                           "VEL 32767", "VEL -32768"}));
  EXPECT_EQ(sim.log().count(isPacket("unknown")), 0u);
}

TEST(Commands, RefusedWhenNotConnected) {
  Client c;
  EXPECT_FALSE(c.robot.comInt(4, 1));
}

TEST(Cycle, StatusPacketsUpdateTheRobotState) {
  Sim sim({"--period", "20"});
  Client c;
  ASSERT_TRUE(c.open(sim.port()));
  ASSERT_TRUE(c.robot.blockingConnect());
  c.robot.runAsync(true);
  ASSERT_TRUE(c.robot.comInt(4, 1));
  ASSERT_TRUE(c.robot.comInt(11, 300));
  // Woken by each status packet until the robot has driven forward.
  c.impl().waitForState([](const aria_detail::RobotState& s) { return s.xMm >= 20; }, 10s);
  // The result of the wait is not looked at. If it timed out, this fresh snapshot still has x
  // below 20 and the next check fails.
  const auto state = c.impl().state();
  EXPECT_GE(state.xMm, 20);
  EXPECT_TRUE(state.flags & proto::kFlagMotorsEnabled);
  // The sum tells driving forward from turning on the spot, where the two wheel speeds have
  // opposite signs and cancel.
  EXPECT_GT(state.leftVel + state.rightVel, 0);
  c.robot.stopRunning(true);
  EXPECT_EQ(c.rec.count("normal"), 1);
  EXPECT_EQ(c.rec.count("error"), 0);
}

TEST(Cycle, PulseKeepsTheSessionPastTheWatchdog) {
  // Default timings replace the short ones here. With the 200 ms pulse of fastTimings, seven
  // pulses would span only 6 x 200 ms = 1.2 s, and the test would end before the watchdog could
  // have fired.
  const ScopedTimings real{aria_detail::Timings{}};
  Sim sim;
  Client c;
  ASSERT_TRUE(c.open(sim.port()));
  ASSERT_TRUE(c.robot.blockingConnect());
  c.robot.runAsync(true);
  // Six pulses span 3 s, past the server's 2 s watchdog.
  ASSERT_EQ(sim.log().waitForCount(isPacket("PULSE"), 7, after(15s)).size(), 7u);
  EXPECT_EQ(sim.log().count(isEvent("watchdog")), 0u);
  EXPECT_TRUE(c.impl().connected());
  EXPECT_EQ(c.rec.count("error"), 0);
  Aria::shutdown();
  EXPECT_TRUE(sim.log().waitFor(isEvent("close")));
  EXPECT_EQ(c.rec.count("normal"), 0);  // shutdown invokes no callback
}

struct LostCase {
  const char* name;
  std::vector<std::string> simArgs;
  const char* reason;  // expected after "lost the connection: "
};

class LostLink : public ::testing::TestWithParam<LostCase> {};

// After the error callback has been seen, stopRunning is still called on the robot that lost its
// link. It must add neither a second error nor a normal disconnect.
TEST_P(LostLink, ReportedOnce) {
  Sim sim(GetParam().simArgs);
  Client c;
  LogCapture err;
  ASSERT_TRUE(c.open(sim.port()));
  ASSERT_TRUE(c.robot.blockingConnect());
  c.robot.runAsync(false);
  ASSERT_TRUE(c.rec.waitFor("error", 1, 15s));
  c.robot.stopRunning(true);  // joins the cycle: nothing can come later
  EXPECT_EQ(c.rec.count("error"), 1);
  EXPECT_EQ(c.rec.count("normal"), 0);
  EXPECT_FALSE(c.robot.comInt(4, 1));
  err.restore();
  EXPECT_NE(err.text().find("lost the connection: "), std::string::npos) << err.text();
  EXPECT_NE(err.text().find(GetParam().reason), std::string::npos) << err.text();
}

// The stall reason spells out linkTimeout from fastTimings. The lambda turns each case's name into
// the test's suffix, and gtest accepts only letters, digits and underscores there.
INSTANTIATE_TEST_SUITE_P(
    ByDropAndStall, LostLink,
    ::testing::Values(
        LostCase{"drop", {"--period", "20", "--drop-after", "5"}, "closed the connection"},
        LostCase{"stall", {"--period", "20", "--stall-after", "5"}, "for 700 ms"}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(FailedConnect, NothingListening) {
  const int port = testsupport::closedLoopbackPort();

  ArTcpConnection connection;
  const int status = connection.open("127.0.0.1", port);
  EXPECT_EQ(status, ArTcpConnection::OPEN_CON_REFUSED);
  // The message is asked of the connection that made the attempt, since the text includes the host
  // and port it was given.
  EXPECT_EQ(std::string(connection.getOpenMessage(status)),
            "Connection refused by 127.0.0.1 port " + std::to_string(port));
}

TEST(FailedConnect, OpenStatusesAreDistinctAndNamed) {
  ArTcpConnection connection;
  // The .invalid top-level domain is reserved and never resolves, so this fails on name lookup
  // whatever network the test runs in.
  const int badHost = connection.open("no-such-host.invalid", 8101);
  EXPECT_EQ(badHost, ArTcpConnection::OPEN_BAD_HOST);
  EXPECT_NE(std::string(connection.getOpenMessage(badHost)).find("no-such-host.invalid port 8101"),
            std::string::npos);
  // 70000 is above 65535, the highest TCP port. Cut down to 16 bits it would become 4464, and the
  // message must show the number as given.
  const int badPort = connection.open("127.0.0.1", 70000);
  EXPECT_EQ(badPort, ArTcpConnection::OPEN_FAILED);
  EXPECT_NE(std::string(connection.getOpenMessage(badPort)).find("127.0.0.1 port 70000"),
            std::string::npos);
}

TEST(FailedConnect, WithoutAnOpenLink) {
  Client c;
  LogCapture err;
  EXPECT_FALSE(c.robot.blockingConnect());  // no device connection
  c.robot.setDeviceConnection(&c.connection);
  EXPECT_FALSE(c.robot.blockingConnect());  // set but never opened
  // One failed callback for each of the two attempts: a connect refused before it sends anything
  // is still reported.
  EXPECT_EQ(c.rec.count("failed"), 2);
  EXPECT_EQ(c.rec.count("connected"), 0);
  err.restore();
  const std::string text = err.text();
  EXPECT_NE(text.find("no device connection"), std::string::npos) << text;
  EXPECT_NE(text.find("is not open"), std::string::npos) << text;
}

struct MissingAnswer {
  const char* name;
  std::vector<std::string> simArgs;
  const char* reason;  // expected in the line on standard error
  const char* wait;    // the wait it names, as the test's timings make it
};

class FailedHandshake : public ::testing::TestWithParam<MissingAnswer> {};

TEST_P(FailedHandshake, FailsWithItsReason) {
  Sim sim(GetParam().simArgs);
  Client c;
  LogCapture err;
  ASSERT_TRUE(c.open(sim.port()));
  EXPECT_FALSE(c.robot.blockingConnect());
  EXPECT_EQ(c.rec.count("failed"), 1);
  EXPECT_EQ(c.rec.count("connected"), 0);
  EXPECT_FALSE(c.robot.comInt(4, 1));
  err.restore();
  const std::string text = err.text();
  EXPECT_NE(text.find(GetParam().reason), std::string::npos) << text;
  EXPECT_NE(text.find(GetParam().wait), std::string::npos) << text;
  EXPECT_NE(text.find("127.0.0.1 port " + std::to_string(sim.port())), std::string::npos) << text;
  // One newline means one logged line, so the three tries of a step must not be reported one by
  // one.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
}

// The silent and sync0 cases expect the same text, as both leave the first step unanswered. A
// synchronising step gives up after 3 x 250 ms, while the wait after OPEN is a single one of 600
// ms. The dropped case ends by the closed connection, so its text names what was awaited and no
// duration.
INSTANTIATE_TEST_SUITE_P(
    EachStep, FailedHandshake,
    ::testing::Values(
        MissingAnswer{"silent", {"--silent"}, "no answer to SYNC0", "within 250 ms (sent 3 times)"},
        MissingAnswer{"sync0",
                      {"--no-answer", "sync0"},
                      "no answer to SYNC0",
                      "within 250 ms (sent 3 times)"},
        MissingAnswer{"sync1",
                      {"--no-answer", "sync1"},
                      "no answer to SYNC1",
                      "within 250 ms (sent 3 times)"},
        MissingAnswer{"sync2",
                      {"--no-answer", "sync2"},
                      "no answer to SYNC2",
                      "within 250 ms (sent 3 times)"},
        MissingAnswer{"open", {"--no-answer", "open"}, "no status packet", "within 600 ms of OPEN"},
        MissingAnswer{
            "dropped", {"--drop-after", "0"}, "closed the connection", "waiting for the"}),
    [](const auto& p) { return std::string(p.param.name); });

// A client that leaves without CLOSE, as one behind a serial bridge does.
void leaveSessionOpen(int port) {
  // ASSERT macros need a function returning void, and a failed one only leaves this helper; the
  // calling test goes on to its next line.
  auto client = testsupport::TcpClient::connect(static_cast<std::uint16_t>(port));
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->handshake());
}

TEST(FailedConnect, StaleSessionIsClosedAndConnectsAgain) {
  Sim sim({"--keep-session"});
  leaveSessionOpen(sim.port());
  // Waits until the simulator has seen the first client go, so that the next connect event in its
  // log belongs to the robot.
  ASSERT_TRUE(sim.log().waitFor(isEvent("drop")));
  Client c;
  ASSERT_TRUE(c.open(sim.port()));
  ASSERT_TRUE(c.robot.blockingConnect());
  EXPECT_EQ(c.rec.count("connected"), 1);
  // After the second connection: CLOSE of the stale session, then a fresh handshake.
  std::vector<std::string> second;
  int connects = 0;
  for (const auto& e : sim.log().lines()) {
    // The first connect event is the client that left and the second is the robot, so packets are
    // collected only while the count is exactly 2.
    if (e.value("event", "") == "connect") ++connects;
    if (connects == 2 && e.value("event", "") == "packet") second.push_back(e.value("name", ""));
  }
  ASSERT_GE(second.size(), 5u);
  EXPECT_EQ(second.front(), "PULSE");  // SYNC0 sent into the live session reads as a PULSE
  // Found by searching, not by index, because the number of packets sent into the stale session
  // before it is not fixed.
  const auto close = std::find(second.begin(), second.end(), "CLOSE");
  ASSERT_NE(close, second.end());
  EXPECT_EQ(std::vector<std::string>(close + 1, close + 5),
            (std::vector<std::string>{"SYNC0", "SYNC1", "SYNC2", "OPEN"}));
}

TEST(Reentrancy, StopRunningFromTheConnectCallback) {
  Sim sim;
  Client c(false);
  // The callback runs inside blockingConnect, so the robot is stopped before that call returns.
  // The handshake did succeed, so the result is still true, although the robot is no longer
  // connected afterwards.
  c.robot.addConnectCB(c.rec.functor("connected", [&] { c.robot.stopRunning(true); }));
  c.robot.addDisconnectNormallyCB(c.rec.functor("normal"));
  ASSERT_TRUE(c.open(sim.port()));
  EXPECT_TRUE(c.robot.blockingConnect());
  EXPECT_EQ(c.rec.count("normal"), 1);
  EXPECT_FALSE(c.robot.comInt(4, 1));
  EXPECT_TRUE(sim.log().waitFor(isEvent("close")));
}

TEST(Reentrancy, ShutdownAndStopFromTheLostLinkCallback) {
  Sim sim({"--period", "20", "--drop-after", "3"});
  Client c(false);
  // The callback runs on the cycle thread, so both calls are made by the very thread they would
  // otherwise wait for. Neither may try to join it, and the second shutdown must find nothing left
  // to do.
  c.robot.addDisconnectOnErrorCB(c.rec.functor("error", [&] {
    c.robot.stopRunning(true);
    Aria::shutdown();
    Aria::shutdown();
  }));
  ASSERT_TRUE(c.open(sim.port()));
  ASSERT_TRUE(c.robot.blockingConnect());
  c.robot.runAsync(false);
  // The name is recorded before the action starts, so the shutdown below may overlap the ones made
  // inside the callback.
  ASSERT_TRUE(c.rec.waitFor("error"));
  Aria::shutdown();  // joins the cycle, which ended inside its own callback
  EXPECT_EQ(c.rec.count("error"), 1);
}

// Fulfils its promise when the last copy goes: the callbacks holding it are freed with the
// robot's internals, so the test sees when the cycle thread let go of them.
class FreedFlag {
 public:
  // Only a reference is kept, so the promise must outlive every holder of the flag. Setting a
  // promise twice throws, which is why copying is disabled and holders share one object through a
  // shared_ptr.
  explicit FreedFlag(std::promise<void>& freed) : freed_(freed) {}
  ~FreedFlag() { freed_.set_value(); }
  FreedFlag(const FreedFlag&) = delete;
  FreedFlag& operator=(const FreedFlag&) = delete;

 private:
  std::promise<void>& freed_;
};

struct SelfDelete {
  const char* name;
  std::vector<std::string> simArgs;
  bool fromStatus;  // else from the lost-link callback
};

class DestroyedFromItsCallback : public ::testing::TestWithParam<SelfDelete> {};

TEST_P(DestroyedFromItsCallback, OnTheCycleThreadWhichThenEndsOnItsOwn) {
  Sim sim(GetParam().simArgs);
  LogCapture err;
  ArTcpConnection connection;
  auto* robot = new ArRobot("doomed");
  std::promise<void> destroyed, freed;
  std::atomic<bool> deleted{false};
  std::atomic<int> late{0};
  // The order matters: deleted turns true only after the destructor has returned, so late counts
  // just the callbacks that start after that. The promise comes last and lets the test go on.
  const auto destroy = [&] {
    delete robot;
    deleted = true;
    destroyed.set_value();
  };
  if (GetParam().fromStatus) {
    robot->addStatusCB([&](const ArRobotStatus& s) {
      if (s.statusPackets >= 3) destroy();  // once: nothing runs after the destructor
    });
  } else {
    robot->addDisconnectOnErrorCB(destroy);
  }
  // Callbacks behind the one that destroys: none may run once the destructor returned.
  auto flag = std::make_shared<FreedFlag>(freed);
  // Each lambda keeps its own copy of the shared_ptr, so the flag lives as long as either callback
  // does.
  robot->addStatusCB([&, flag](const ArRobotStatus&) { late += deleted ? 1 : 0; });
  robot->addDisconnectOnErrorCB([&, flag] { late += deleted ? 1 : 0; });
  // Drops the test's own reference. Without this the flag would live until the end of the test and
  // the wait for freed would time out.
  flag.reset();
  ASSERT_EQ(connection.open("127.0.0.1", sim.port()), 0);
  robot->setDeviceConnection(&connection);
  ASSERT_TRUE(robot->blockingConnect());
  robot->runAsync(false);
  ASSERT_EQ(destroyed.get_future().wait_for(15s), std::future_status::ready);
  // The cycle thread frees what it still held as it leaves, joined by nobody.
  ASSERT_EQ(freed.get_future().wait_for(15s), std::future_status::ready);
  // Checked after freed is ready: by then the callbacks that could raise the number have been
  // destroyed.
  EXPECT_EQ(late, 0);
  // In the status case the link is still up when the robot is deleted, so the simulator must see a
  // session close. In the other case it is already gone, and the log is examined instead.
  if (GetParam().fromStatus) {
    EXPECT_TRUE(sim.log().waitFor(isEvent("close")));
  } else {
    err.restore();
    EXPECT_NE(err.text().find("lost the connection: "), std::string::npos) << err.text();
    // The first and the last occurrence being at the same position means that the loss was logged
    // exactly once.
    EXPECT_EQ(err.text().find("lost the connection: "), err.text().rfind("lost the connection: "))
        << err.text();
  }
}

INSTANTIATE_TEST_SUITE_P(
    LostLinkOrStatus, DestroyedFromItsCallback,
    ::testing::Values(SelfDelete{"lostLink", {"--period", "20", "--drop-after", "5"}, false},
                      SelfDelete{"status", {"--period", "20"}, true}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(Reentrancy, FailedConnectCallbackStopsAndShutsDown) {
  Sim sim({"--no-answer", "sync1"});
  Client c(false);
  c.robot.addFailedConnectCB(c.rec.functor("failed", [&] {
    c.robot.stopRunning(true);
    Aria::shutdown();
  }));
  // Placed behind the callback that shuts down, to show that the rest of the list is skipped after
  // a shutdown. The exact comparison at the end would reveal its name.
  c.robot.addFailedConnectCB(c.rec.functor("after-shutdown"));
  LogCapture err;
  ASSERT_TRUE(c.open(sim.port()));
  EXPECT_FALSE(c.robot.blockingConnect());
  Aria::shutdown();
  EXPECT_EQ(c.rec.calls(), std::vector<std::string>{"failed"});
}

TEST(Shutdown, DuringAConnectToASilentServer) {
  // The first wait for the SYNC0 answer outlasts any delay before the shutdown.
  aria_detail::Timings longWait = fastTimings();
  longWait.stepWait = 10min;
  const ScopedTimings timings(longWait);
  // Never idle-dropped: on a loaded machine the shutdown may come seconds after the SYNC0.
  Sim sim({"--silent", "--idle-timeout", "0"});
  Client c;
  LogCapture err;
  ASSERT_TRUE(c.open(sim.port()));
  // Starts as true, so the false expected below can only have come from the connecting thread.
  std::atomic<bool> result{true};
  std::thread connecting([&] { result = c.robot.blockingConnect(); });
  // Once SYNC0 is logged the connecting thread is known to be in the handshake, so the shutdown
  // meets a connect under way and not one that has yet to begin.
  ASSERT_TRUE(sim.log().waitFor(isPacket("SYNC0")));
  Aria::shutdown();
  // Once shutdown has returned the attempt is over and called nothing back.
  EXPECT_TRUE(c.rec.calls().empty());
  connecting.join();
  EXPECT_FALSE(result);
  EXPECT_TRUE(c.rec.calls().empty());
  // One try, not three: the wait was cut short.
  EXPECT_EQ(sim.log().count(isPacket("SYNC0")), 1u);
}

// Only the first robot runs a cycle; the second is connected with no thread of its own. Shutdown
// has to close both kinds.
TEST(Shutdown, ClosesEveryConnectedRobotWithoutCallbacks) {
  Sim first, second;
  Client a, b;
  ASSERT_TRUE(a.open(first.port()));
  ASSERT_TRUE(b.open(second.port()));
  ASSERT_TRUE(a.robot.blockingConnect());
  ASSERT_TRUE(b.robot.blockingConnect());
  a.robot.runAsync(true);
  Aria::shutdown();
  Aria::shutdown();
  EXPECT_TRUE(first.log().waitFor(isEvent("close")));
  EXPECT_TRUE(second.log().waitFor(isEvent("close")));
  for (Client* c : {&a, &b}) {
    // Counts cannot be negative, so a sum of zero means that neither callback ran.
    EXPECT_EQ(c->rec.count("normal") + c->rec.count("error"), 0);
    EXPECT_FALSE(c->robot.comInt(4, 1));
  }
}

// Closing a link while another thread waits for its packets ends that wait at once; the
// descriptor is released only after the waiting thread has left it.
TEST(Link, CloseWhileAThreadReceives) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  aria_detail::Link link;
  // The link takes over this end and closes it, as the fcntl check below confirms; the other end
  // stays with the test.
  link.adopt(pair[0]);
  aria_detail::WakeFd wake;
  const auto pulse = proto::encodeCommand(proto::cmd::PULSE);
  // Written before the receiver starts, so its first receive finds a complete packet waiting.
  ASSERT_EQ(::write(pair[1], pulse.data(), pulse.size()), static_cast<ssize_t>(pulse.size()));

  std::promise<bool> gotFirst;
  // Starts as a value other than the expected one, so Closed must come from the receiver. It is a
  // plain variable, readable here only after the join.
  aria_detail::Link::Received second = aria_detail::Link::Received::Packet;
  std::thread receiver([&] {
    proto::Bytes body;
    // Far beyond the length of the test, so the second receive cannot end by its deadline and only
    // close() is left to end it.
    const auto far = aria_detail::Clock::now() + 10min;
    gotFirst.set_value(link.receive(far, wake.fd(), body, nullptr) ==
                       aria_detail::Link::Received::Packet);
    second = link.receive(far, wake.fd(), body, nullptr);
  });
  auto first = gotFirst.get_future();
  ASSERT_EQ(first.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(first.get());
  link.close();
  receiver.join();
  EXPECT_EQ(second, aria_detail::Link::Received::Closed);
  EXPECT_FALSE(link.isOpen());
  EXPECT_EQ(::fcntl(pair[0], F_GETFD), -1);  // released once the receiver left
  ::close(pair[1]);
}

TEST(Lifetime, DestroyingTheConnectionStopsTheRobotUsingIt) {
  Sim sim;
  // Held by pointer so that it can be destroyed in mid-test, while the robot that uses it is still
  // alive and running its cycle.
  auto connection = std::make_unique<ArTcpConnection>();
  ArRobot robot;
  Recorder rec;
  robot.addDisconnectOnErrorCB(rec.functor("error"));
  robot.addDisconnectNormallyCB(rec.functor("normal"));
  ASSERT_EQ(connection->open("127.0.0.1", sim.port()), 0);
  robot.setDeviceConnection(connection.get());
  ASSERT_TRUE(robot.blockingConnect());
  robot.runAsync(true);
  connection.reset();
  EXPECT_TRUE(sim.log().waitFor(isEvent("close")));
  EXPECT_FALSE(robot.comInt(4, 1));
  // Losing the connection object counts neither as a lost link nor as a normal disconnect, so no
  // callback is expected.
  EXPECT_TRUE(rec.calls().empty());
}

}  // namespace
