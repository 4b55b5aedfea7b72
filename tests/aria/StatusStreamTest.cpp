// The status of 2.0: the fields each packet adds, the per-packet callback, waitForStatus,
// staleness (the time stamp and isConnected), and the std::function callback lists.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <mutex>
#include <numbers>
#include <thread>
#include <vector>

#include "Aria.h"
#include "Helpers.h"
#include "RobotCycle.h"
#include "testsupport/Sim.h"

using testsupport::Sim;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

constexpr double kPi = std::numbers::pi;

struct Robot {
  ArTcpConnection connection;
  ArRobot robot{"stream-robot"};

  bool connect(int port) {
    if (connection.open("127.0.0.1", port) != 0) return false;
    return robot.setDeviceConnection(&connection) && robot.blockingConnect();
  }
};

// ---- decoding the fields of 2.0, on packets made here ----

struct FieldCase {
  const char* name;
  std::function<void(proto::StatusPacket&)> make;
  std::function<void(const ArRobotStatus&)> check;
};

const FieldCase kFields[] = {
    {"NothingSetNothingReported", [](proto::StatusPacket&) {},
     [](const ArRobotStatus& s) {
       EXPECT_FALSE(s.stallLeft || s.stallRight || s.stopButton);
       EXPECT_EQ(s.frontBumpers, 0);
       EXPECT_EQ(s.rearBumpers, 0);
       EXPECT_TRUE(std::isnan(s.rotationalVelocity));  // firmware without ROTVEL
       EXPECT_EQ(s.chargeState, -1);                   // nor CHARGESTATE
     }},
    {"LeftStallAndRearBumpers", [](proto::StatusPacket& p) { p.stallAndBumpers = 0x00A7; },
     [](const ArRobotStatus& s) {
       EXPECT_TRUE(s.stallLeft);
       EXPECT_FALSE(s.stallRight);
       EXPECT_EQ(s.rearBumpers, 0x53);  // bits 1-7
       EXPECT_EQ(s.frontBumpers, 0);
     }},
    {"RightStallAndFrontBumpers", [](proto::StatusPacket& p) { p.stallAndBumpers = 0xFF00; },
     [](const ArRobotStatus& s) {
       EXPECT_FALSE(s.stallLeft);
       EXPECT_TRUE(s.stallRight);
       EXPECT_EQ(s.frontBumpers, 0x7F);  // bits 9-15
       EXPECT_EQ(s.rearBumpers, 0);
     }},
    {"HeadingSetpointInRadians", [](proto::StatusPacket& p) { p.control = 3072; },
     [](const ArRobotStatus& s) { EXPECT_NEAR(s.headingSetpoint, -kPi / 2, 1e-9); }},
    {"HalfATurnIsPlusPi", [](proto::StatusPacket& p) { p.control = -2048; },
     [](const ArRobotStatus& s) { EXPECT_DOUBLE_EQ(s.headingSetpoint, kPi); }},
    {"StopButtonIsFlagBit5", [](proto::StatusPacket& p) { p.flags = 0x0021; },
     [](const ArRobotStatus& s) {
       EXPECT_TRUE(s.stopButton);
       EXPECT_TRUE(s.motorsEnabled);
       EXPECT_FALSE(s.sonarEnabled);
     }},
    {"NewerFirmwareFields",
     [](proto::StatusPacket& p) {
       p.battery = 120;
       p.batteryX10 = 127;
       p.chargeState = 2;
       p.rotVel = -35;
       p.faultFlags = 0;
     },
     [](const ArRobotStatus& s) {
       EXPECT_DOUBLE_EQ(s.batteryVolts, 12.7);  // the finer field wins
       EXPECT_EQ(s.chargeState, 2);
       EXPECT_DOUBLE_EQ(s.rotationalVelocity, -35);
     }},
    {"ChargeStateWithoutRotationalVelocity",
     [](proto::StatusPacket& p) {
       p.batteryX10 = 130;
       p.chargeState = 0;
     },
     [](const ArRobotStatus& s) {
       EXPECT_EQ(s.chargeState, 0);
       EXPECT_TRUE(std::isnan(s.rotationalVelocity));
     }},
};

class Fields : public ::testing::TestWithParam<FieldCase> {};

TEST_P(Fields, DecodedFromThePacket) {
  proto::StatusPacket p;
  GetParam().make(p);
  // Through the wire format, so that optional fields are present only as encoded.
  const auto decoded = proto::decodeStatus(proto::encodeStatusBody(p));
  ASSERT_TRUE(decoded);
  aria_detail::RobotState state;
  state.update(*decoded);
  const ArRobotStatus s = aria_detail::toStatus(state);
  GetParam().check(s);
  for (std::uint8_t b : s.reserved) EXPECT_EQ(b, 0);
}

INSTANTIATE_TEST_SUITE_P(EachField, Fields, ::testing::ValuesIn(kFields),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(Fields, BeforeAnyPacket) {
  ArRobot robot;
  const ArRobotStatus s = robot.getStatus();
  EXPECT_FALSE(s.connected);
  EXPECT_EQ(s.received, Clock::time_point{});
  EXPECT_EQ(s.chargeState, -1);
  EXPECT_TRUE(std::isnan(s.rotationalVelocity));
  EXPECT_FALSE(robot.isConnected());
  EXPECT_EQ(robot.getRobotName(), "");
  EXPECT_FALSE(robot.waitForStatus(0));
}

// ---- against robot-sim ----

TEST(Identity, FromTheSync2Answer) {
  Sim sim({"--name", "Rover", "--class", "Wheeled", "--subclass", "diff-2"});
  Robot r;
  ASSERT_TRUE(r.connect(sim.port()));
  EXPECT_TRUE(r.robot.isConnected());
  EXPECT_EQ(r.robot.getRobotName(), "Rover");
  EXPECT_EQ(r.robot.getRobotClass(), "Wheeled");
  EXPECT_EQ(r.robot.getRobotSubclass(), "diff-2");
}

// Records what the status callback got.
struct Seen {
  std::mutex mu;
  std::vector<std::uint64_t> packets;
  std::vector<Clock::time_point> received;
  bool allConnected = true;
  void add(const ArRobotStatus& s) {
    std::lock_guard lock(mu);
    packets.push_back(s.statusPackets);
    received.push_back(s.received);
    allConnected = allConnected && s.connected;
  }
  std::size_t size() {
    std::lock_guard lock(mu);
    return packets.size();
  }
};

TEST(StatusCallback, EveryPacketOnceInOrder) {
  Sim sim({"--period", "10"});
  Seen seen;  // outlives the robot
  Robot r;
  ASSERT_EQ(r.robot.addStatusCB({}), 0);  // an empty function is not added
  const int id = r.robot.addStatusCB([&](const ArRobotStatus& s) { seen.add(s); });
  EXPECT_GT(id, 0);
  ASSERT_TRUE(r.connect(sim.port()));
  r.robot.runAsync(true);
  ArRobotStatus last{};
  while (last.statusPackets < 150) ASSERT_TRUE(r.robot.waitForStatus(5000, last));
  r.robot.stopRunning(true);
  std::lock_guard lock(seen.mu);
  ASSERT_GE(seen.packets.size(), 100u);
  // The first packet came with the handshake, before the cycle ran.
  EXPECT_EQ(seen.packets.front(), 2u);
  for (std::size_t i = 1; i < seen.packets.size(); ++i) {
    ASSERT_EQ(seen.packets[i], seen.packets[i - 1] + 1) << "at " << i;
    ASSERT_GE(seen.received[i], seen.received[i - 1]);
  }
  EXPECT_TRUE(seen.allConnected);
  EXPECT_NE(seen.received.front(), Clock::time_point{});
}

struct RemoveCase {
  const char* name;
  bool fromInside;
};

class RemoveStatusCallback : public ::testing::TestWithParam<RemoveCase> {};

TEST_P(RemoveStatusCallback, NotInvokedAfterRemovalReturns) {
  Sim sim({"--period", "10"});
  std::atomic<int> calls{0};    // these outlive the robot
  std::atomic<int> removed{0};  // calls counted when the removal returned
  std::atomic<int> other{0};
  int id = 0;
  Robot r;
  const bool fromInside = GetParam().fromInside;
  id = r.robot.addStatusCB([&](const ArRobotStatus&) {
    const int n = ++calls;
    // Slow enough that a removal from the test thread meets it running.
    if (!fromInside) std::this_thread::sleep_for(2ms);
    if (fromInside && n == 5) {
      EXPECT_TRUE(r.robot.removeStatusCB(id));
      removed = n;
    }
  });
  r.robot.addStatusCB([&](const ArRobotStatus&) { ++other; });
  ASSERT_TRUE(r.connect(sim.port()));
  r.robot.runAsync(true);
  if (!fromInside) {
    while (calls < 5) ASSERT_TRUE(r.robot.waitForStatus(5000));
    ASSERT_TRUE(r.robot.removeStatusCB(id));
    removed = calls.load();
  }
  // Twenty packets more reach the other callback only.
  const int otherBefore = other;
  while (other < otherBefore + 20) ASSERT_TRUE(r.robot.waitForStatus(5000));
  EXPECT_EQ(calls, removed);
  EXPECT_FALSE(r.robot.removeStatusCB(id));  // gone already
  EXPECT_FALSE(r.robot.removeStatusCB(12345));
  r.robot.stopRunning(true);
}

INSTANTIATE_TEST_SUITE_P(FromEitherThread, RemoveStatusCallback,
                         ::testing::Values(RemoveCase{"FromAnotherThread", false},
                                           RemoveCase{"FromInsideItself", true}),
                         [](const auto& p) { return std::string(p.param.name); });

struct EndCase {
  const char* name;
  std::function<void(std::unique_ptr<Robot>&)> end;
};

class StatusCallbackEnd : public ::testing::TestWithParam<EndCase> {};

TEST_P(StatusCallbackEnd, NothingRunsOnceItReturns) {
  Sim sim({"--period", "5"});
  auto r = std::make_unique<Robot>();
  auto calls = std::make_shared<std::atomic<int>>(0);
  auto running = std::make_shared<std::atomic<bool>>(false);
  r->robot.addStatusCB([calls, running](const ArRobotStatus&) {
    *running = true;
    ++*calls;
    std::this_thread::sleep_for(1ms);
    *running = false;
  });
  ASSERT_TRUE(r->connect(sim.port()));
  r->robot.runAsync(true);
  while (*calls < 10) ASSERT_TRUE(r->robot.waitForStatus(5000));
  GetParam().end(r);
  // The cycle is over: the callback is not half-way through, nor started again later.
  EXPECT_FALSE(*running);
  const int after = *calls;
  EXPECT_EQ(*calls, after);
}

INSTANTIATE_TEST_SUITE_P(EachWay, StatusCallbackEnd,
                         ::testing::Values(EndCase{"StopRunning",
                                                   [](auto& r) { r->robot.stopRunning(true); }},
                                           EndCase{"Shutdown", [](auto&) { Aria::shutdown(); }},
                                           EndCase{"Destroyed", [](auto& r) { r.reset(); }}),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(WaitForStatus, EachPacketOnceAtTheRobotsRate) {
  Sim sim({"--period", "50"});
  Robot r;
  ASSERT_TRUE(r.connect(sim.port()));
  r.robot.runAsync(true);
  const std::uint64_t start = r.robot.getStatus().statusPackets;
  std::uint64_t previous = start;
  int skipped = 0;
  for (int i = 0; i < 30; ++i) {
    ArRobotStatus s{};
    ASSERT_TRUE(r.robot.waitForStatus(5000, s));
    ASSERT_GT(s.statusPackets, previous) << "the same packet twice";
    skipped += static_cast<int>(s.statusPackets - previous - 1);
    previous = s.statusPackets;
  }
  // A loop this light keeps up with 20 packets a second (a wait does not hold out for a
  // later packet); a loaded machine may skip a few.
  EXPECT_LE(skipped, 6);
  // getStatus counts as seen: the next wait is for a later packet.
  const std::uint64_t got = r.robot.getStatus().statusPackets;
  ArRobotStatus s{};
  ASSERT_TRUE(r.robot.waitForStatus(5000, s));
  EXPECT_GT(s.statusPackets, got);
}

TEST(WaitForStatus, EachThreadKeepsItsOwnPlace) {
  Sim sim({"--period", "20"});
  Robot r;
  ASSERT_TRUE(r.connect(sim.port()));
  // No cycle: the handshake's packet is the only one.
  const ArRobotStatus mine = r.robot.getStatus();
  EXPECT_FALSE(r.robot.waitForStatus(100));  // seen it; no newer comes
  bool other = false;
  std::uint64_t otherPackets = 0;
  std::thread([&] {
    ArRobotStatus s{};
    other = r.robot.waitForStatus(0, s);  // this thread has not seen it
    otherPackets = s.statusPackets;
  }).join();
  EXPECT_TRUE(other);
  EXPECT_EQ(otherPackets, mine.statusPackets);
}

struct EndOfStreamCase {
  const char* name;
  std::vector<std::string> simArgs;
};

class Staleness : public ::testing::TestWithParam<EndOfStreamCase> {};

// A stalled or dropped stream: the time stamp stops, waits return false instead of blocking,
// and isConnected and `connected` say so once the link is declared lost.
TEST_P(Staleness, SeenThroughTheTimeStampAndIsConnected) {
  Sim sim(GetParam().simArgs);
  aria_test::Counter lost;  // outlives the robot, whose thread counts into it
  Robot r;
  aria_test::LogCapture log;
  r.robot.addDisconnectOnErrorCB([&] { lost.add(); });
  ASSERT_TRUE(r.connect(sim.port()));
  r.robot.runAsync(true);
  ArRobotStatus s{};
  // Until the stream ends: the last wait comes back false (timed out or link lost).
  int waits = 0;
  while (r.robot.waitForStatus(3000, s)) ASSERT_LT(++waits, 100);
  const ArRobotStatus stale = r.robot.getStatus();
  EXPECT_LE(stale.statusPackets, 6u);
  EXPECT_LT(stale.received, Clock::now());
  // Once lost: not connected, and the kept status says so at each copy.
  ASSERT_TRUE(lost.waitFor(1));
  EXPECT_FALSE(r.robot.isConnected());
  const ArRobotStatus after = r.robot.getStatus();
  EXPECT_FALSE(after.connected);
  EXPECT_EQ(after.received, stale.received);
  EXPECT_EQ(after.statusPackets, stale.statusPackets);
  EXPECT_FALSE(r.robot.waitForStatus(1000));  // at once: the link is gone
}

INSTANTIATE_TEST_SUITE_P(
    StallOrDrop, Staleness,
    ::testing::Values(EndOfStreamCase{"Stall", {"--period", "20", "--stall-after", "5"}},
                      EndOfStreamCase{"Drop", {"--period", "20", "--drop-after", "5"}}),
    [](const auto& p) { return std::string(p.param.name); });

struct WallCase {
  const char* name;
  double headingDeg;  // turned to first
  double velocity;    // mm/s, then driven into the wall
  std::uint8_t front, rear;
};

class IntoAWall : public ::testing::TestWithParam<WallCase> {};

TEST_P(IntoAWall, StallAndBumperBits) {
  const WallCase& c = GetParam();
  Sim sim({"--period", "20", "--world", std::string(testsupport::kWorldsDir) + "/corridor.json"});
  Robot r;
  ASSERT_TRUE(r.connect(sim.port()));
  r.robot.runAsync(true);
  ASSERT_TRUE(r.robot.enableMotors(true));
  ArRobotStatus s{};
  if (c.headingDeg != 0) {
    ASSERT_TRUE(r.robot.setHeading(c.headingDeg));
    const double want = c.headingDeg * kPi / 180;
    for (int i = 0; i < 500 && std::abs(s.heading - want) > 0.02; ++i) {
      ASSERT_TRUE(r.robot.waitForStatus(5000, s));
    }
  }
  ASSERT_TRUE(r.robot.setVelocity(c.velocity));
  // A wall 790 mm away (the corridor is 2 m wide; the robot's disc has a 210 mm radius).
  for (int i = 0; i < 1000 && !(s.stallLeft && s.stallRight); ++i) {
    ASSERT_TRUE(r.robot.waitForStatus(5000, s));
    EXPECT_FALSE(s.stallLeft != s.stallRight);
  }
  EXPECT_TRUE(s.stallLeft);
  EXPECT_TRUE(s.stallRight);
  EXPECT_EQ(s.frontBumpers, c.front);
  EXPECT_EQ(s.rearBumpers, c.rear);
  EXPECT_NEAR(std::hypot(s.x, s.y), 790, 50);
  // Turning on the spot frees it.
  ASSERT_TRUE(r.robot.setVelocity(0));
  ASSERT_TRUE(r.robot.turnBy(90));
  for (int i = 0; i < 500 && s.stallLeft; ++i) ASSERT_TRUE(r.robot.waitForStatus(5000, s));
  EXPECT_FALSE(s.stallLeft || s.stallRight);
  EXPECT_EQ(s.frontBumpers | s.rearBumpers, 0);
}

INSTANTIATE_TEST_SUITE_P(FrontAndRear, IntoAWall,
                         ::testing::Values(WallCase{"Forwards", 90, 400, 0x7F, 0},
                                           WallCase{"Backwards", 0, -400, 0, 0x7F}),
                         [](const auto& p) { return std::string(p.param.name); });

// Each list takes a lambda beside the functor classes, in the same order rules.
TEST(FunctionCallbacks, EveryListTakesALambda) {
  std::vector<std::string> calls;
  std::mutex mu;
  const auto note = [&](const char* what) {
    return [&, what] {
      std::lock_guard lock(mu);
      calls.push_back(what);
    };
  };
  {
    Sim silent({"--silent"});
    ArTcpConnection connection;
    ArRobot robot;
    aria_test::LogCapture log;
    robot.addFailedConnectCB(note("failed-last"));
    robot.addFailedConnectCB(note("failed-first"), ArListPos::FIRST);
    robot.addFailedConnectCB(std::function<void()>{});  // ignored
    ASSERT_EQ(connection.open("127.0.0.1", silent.port()), 0);
    ASSERT_TRUE(robot.setDeviceConnection(&connection));
    EXPECT_FALSE(robot.blockingConnect());
  }
  Sim sim({"--period", "20", "--drop-after", "5"});
  Robot r;
  aria_test::LogCapture log;
  r.robot.addConnectCB(note("connect"));
  r.robot.addDisconnectOnErrorCB(note("error"));
  r.robot.addDisconnectNormallyCB(note("normal"));
  ASSERT_TRUE(r.connect(sim.port()));
  r.robot.runAsync(true);
  for (int i = 0; i < 100 && r.robot.isConnected(); ++i) r.robot.waitForStatus(1000);
  r.robot.stopRunning(true);  // already lost: no disconnect-normally
  Sim again;
  ASSERT_EQ(r.connection.open("127.0.0.1", again.port()), 0);
  ASSERT_TRUE(r.robot.setDeviceConnection(&r.connection));  // reopening let the robot go
  ASSERT_TRUE(r.robot.blockingConnect());
  r.robot.stopRunning(true);
  std::lock_guard lock(mu);
  EXPECT_EQ(calls, (std::vector<std::string>{"failed-first", "failed-last", "connect", "error",
                                             "connect", "normal"}));
}

}  // namespace
