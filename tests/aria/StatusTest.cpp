// ArRobot::getStatus and the log function: the robot's state as status packets report it,
// against robot-sim over loopback, and the decoding rules on hand-made packets.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <numbers>
#include <thread>

#include "Aria.h"
#include "RobotCycle.h"
#include "testsupport/Sim.h"
#include "testsupport/TcpClient.h"

using testsupport::after;
using testsupport::isPacket;
using testsupport::Sim;
using testsupport::TcpClient;
using namespace std::chrono_literals;

namespace {

constexpr double kPi = std::numbers::pi;

struct Robot {
  ArTcpConnection connection;
  ArRobot robot{"status-robot"};

  bool connect(int port) {
    if (connection.open("127.0.0.1", port) != 0) return false;
    robot.setDeviceConnection(&connection);
    return robot.blockingConnect();
  }
  // Woken by each status packet until `done` holds for getStatus().
  bool waitFor(const std::function<bool(const ArRobotStatus&)>& done,
               std::chrono::milliseconds timeout = 10s) {
    return aria_detail::Access::impl(&robot)->waitForState(
        [&](const aria_detail::RobotState& s) { return done(aria_detail::toStatus(s)); }, timeout);
  }
};

// ---- decoding rules, on packets made here ----

proto::StatusPacket packet(std::uint16_t x, std::uint16_t y, std::int16_t th) {
  proto::StatusPacket p;
  p.xPos = x;
  p.yPos = y;
  p.thPos = th;
  return p;
}

struct HeadingCase {
  std::int16_t th;
  double rad;
};

TEST(StatusDecoding, HeadingIsInMinusPiToPi) {
  // Firmware sends -2048..2047 or 0..4095; both land in (-pi, pi], half a turn being +pi.
  const HeadingCase cases[] = {
      {0, 0},       {1024, kPi / 2},           {-1024, -kPi / 2}, {2048, kPi},
      {-2048, kPi}, {2047, kPi * 2047 / 2048}, {3072, -kPi / 2},  {4095, -kPi / 2048},
      {6144, kPi},  {-4097, -kPi / 2048}};
  for (const auto& c : cases) {
    aria_detail::RobotState state;
    state.update(packet(0, 0, c.th));
    EXPECT_NEAR(state.thetaRad, c.rad, 1e-9) << "THPOS " << c.th;
  }
}

TEST(StatusDecoding, PositionStartsWhereTheRobotIsAndFollowsTheWrap) {
  aria_detail::RobotState state;
  state.update(packet(0x7FF6, 120, 0));  // x = -10 in the robot's 15-bit odometry
  EXPECT_EQ(state.xMm, -10);
  EXPECT_EQ(state.yMm, 120);
  state.update(packet(5, 0x7FFF, 0));  // x over the wrap to +5, y down to -1
  EXPECT_EQ(state.xMm, 5);
  EXPECT_EQ(state.yMm, -1);
  // Past half the 15-bit range the readings alone are ambiguous; the sum of steps is not.
  state.update(packet(0x3005, 0x7FFF, 0));
  state.update(packet(0x6005, 0x7FFF, 0));
  EXPECT_EQ(state.xMm, 5 + 2 * 0x3000);
  EXPECT_EQ(state.yMm, -1);
}

TEST(StatusDecoding, SonarReadingsAccumulateAndStayInTheArray) {
  aria_detail::RobotState state;
  EXPECT_EQ(state.sonarCount, 0);
  auto p = packet(0, 0, 0);
  p.sonar = {{0, 500}, {1, 600}};
  state.update(p);
  p.sonar = {{5, 700}, {200, 1}, {31, 800}};  // 200: no such entry, dropped
  state.update(p);
  p.sonar = {{0, 450}};
  state.update(p);
  EXPECT_EQ(state.sonarCount, 32);
  EXPECT_EQ(state.sonarRange[0], 450);
  EXPECT_EQ(state.sonarRange[1], 600);
  EXPECT_EQ(state.sonarRange[2], -1);
  EXPECT_EQ(state.sonarRange[5], 700);
  EXPECT_EQ(state.sonarRange[31], 800);
  EXPECT_EQ(state.statusPackets, 3u);
}

// ---- against robot-sim ----

TEST(Status, BeforeAConnectionEverythingIsZero) {
  ArRobot robot;
  const ArRobotStatus s = robot.getStatus();
  EXPECT_EQ(s.statusPackets, 0u);
  EXPECT_EQ(s.sonarCount, 0);
  EXPECT_EQ(s.x, 0);
  EXPECT_FALSE(s.motorsEnabled);
}

TEST(Status, FollowsTheRobotThroughItsCommands) {
  Sim sim({"--period", "20"});
  Robot r;
  ASSERT_TRUE(r.connect(sim.port()));
  r.robot.runAsync(true);
  // Right after OPEN: sonar on, motors off, at rest at the origin.
  ArRobotStatus s = r.robot.getStatus();
  EXPECT_GE(s.statusPackets, 1u);
  EXPECT_FALSE(s.motorsEnabled);
  EXPECT_TRUE(s.sonarEnabled);
  EXPECT_FALSE(s.moving);
  EXPECT_DOUBLE_EQ(s.batteryVolts, 13.0);
  EXPECT_EQ(s.x, 0);
  EXPECT_EQ(s.y, 0);

  ASSERT_TRUE(r.robot.comInt(4, 1));
  ASSERT_TRUE(r.robot.comInt(11, 300));
  ASSERT_TRUE(r.waitFor([](const ArRobotStatus& st) { return st.x >= 60; }));
  s = r.robot.getStatus();
  EXPECT_TRUE(s.motorsEnabled);
  EXPECT_TRUE(s.moving);
  EXPECT_EQ(s.leftVelocity, 300);
  EXPECT_EQ(s.rightVelocity, 300);
  EXPECT_NEAR(s.y, 0, 1);
  EXPECT_NEAR(s.heading, 0, 1e-9);

  // Turning on the spot counter-clockwise: the left wheel backwards, the heading up.
  ASSERT_TRUE(r.robot.comInt(11, 0));
  ASSERT_TRUE(r.robot.comInt(21, 90));
  ASSERT_TRUE(r.waitFor([](const ArRobotStatus& st) { return st.heading > 0.5; }));
  s = r.robot.getStatus();
  EXPECT_LT(s.leftVelocity, 0);
  EXPECT_GT(s.rightVelocity, 0);
  EXPECT_LE(s.heading, kPi);

  ASSERT_TRUE(r.robot.comInt(28, 0));
  ASSERT_TRUE(r.waitFor([](const ArRobotStatus& st) { return !st.sonarEnabled; }));
  EXPECT_EQ(r.robot.getStatus().sonarCount, 16);  // the last readings are kept
  r.robot.stopRunning(true);
  // Kept after the disconnection, for a look afterwards.
  EXPECT_GE(r.robot.getStatus().statusPackets, s.statusPackets);
}

TEST(Status, SonarRingFillsAFewReadingsPerPacket) {
  Sim sim({"--period", "20"});
  Robot r;
  ASSERT_TRUE(r.connect(sim.port()));
  r.robot.runAsync(true);
  ASSERT_TRUE(r.waitFor([](const ArRobotStatus& st) {
    return st.sonarCount == 16 &&
           std::all_of(st.sonarRange, st.sonarRange + 16, [](int mm) { return mm >= 0; });
  }));
  const ArRobotStatus s = r.robot.getStatus();
  EXPECT_GE(s.statusPackets, 4u);  // four new readings in each
  // A 6 m x 4 m room around the robot: every sonar sees a wall within the "no echo" range,
  // the side ones nearer than the front ones.
  for (int i = 0; i < 16; ++i) {
    EXPECT_GT(s.sonarRange[i], 0) << i;
    EXPECT_LE(s.sonarRange[i], 5000) << i;
  }
  for (int i = 16; i < 32; ++i) EXPECT_EQ(s.sonarRange[i], -1) << i;
  EXPECT_LT(s.sonarRange[0], s.sonarRange[3]);
}

// The session stays when a client leaves without CLOSE (as behind a serial bridge); the next
// client's status starts from the robot's own odometry, negative values included.
TEST(Status, PositionIsTheRobotsOwnAfterAReconnect) {
  Sim sim({"--keep-session", "--period", "20"});
  int rawX = 0;
  {
    auto first = TcpClient::connect(static_cast<std::uint16_t>(sim.port()));
    ASSERT_TRUE(first);
    ASSERT_TRUE(first->handshake());
    ASSERT_TRUE(first->send(proto::encodeIntCommand(proto::cmd::ENABLE, 1)));
    ASSERT_TRUE(first->send(proto::encodeIntCommand(proto::cmd::VEL, -400)));
    ASSERT_TRUE(first->readStatusUntil(
        [](const proto::StatusPacket& p) { return p.xPos >= 0x4000 && p.xPos <= 0x8000 - 80; },
        after()));
    ASSERT_TRUE(first->send(proto::encodeCommand(proto::cmd::STOP)));
    const auto still = first->readStatusUntil(
        [](const proto::StatusPacket& p) { return p.leftVel == 0 && p.rightVel == 0; }, after());
    ASSERT_TRUE(still);
    rawX = still->xPos;
  }
  Robot r;
  ASSERT_TRUE(r.connect(sim.port()));  // closes the stale session first; the pose stays
  EXPECT_EQ(r.robot.getStatus().x, rawX - 0x8000);
  EXPECT_LE(r.robot.getStatus().x, -80);
}

// Read from a thread of its own while the cycle thread writes (ThreadSanitizer checks it).
TEST(Status, ReadFromAnyThreadWhileTheCycleRuns) {
  Sim sim({"--period", "5"});
  Robot r;
  ASSERT_TRUE(r.connect(sim.port()));
  r.robot.runAsync(true);
  ASSERT_TRUE(r.robot.comInt(4, 1));
  ASSERT_TRUE(r.robot.comInt(21, 200));
  std::atomic<bool> ok{true};
  std::thread reader([&] {
    std::uint64_t seen = 0;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    const std::uint64_t start = r.robot.getStatus().statusPackets;
    while (seen < start + 40 && std::chrono::steady_clock::now() < deadline) {
      const ArRobotStatus s = r.robot.getStatus();
      if (s.statusPackets < seen || !(s.heading > -kPi && s.heading <= kPi)) ok = false;
      seen = s.statusPackets;
      std::this_thread::yield();
    }
    if (seen < start + 40) ok = false;
  });
  reader.join();
  EXPECT_TRUE(ok);
}

// ---- the log function ----

struct Line {
  Aria::LogLevel level;
  std::string text;
};

TEST(Log, LinesGoToTheFunctionWithTheirLevel) {
  std::vector<Line> lines;
  Aria::setLogFunction([&](Aria::LogLevel level, const char* line) {
    lines.push_back({level, line});
  });
  ArRobot robot("logged");
  EXPECT_FALSE(robot.blockingConnect());
  Aria::setLogFunction(nullptr);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, Aria::LOG_ERROR);
  EXPECT_EQ(lines[0].text, "aria: logged: cannot connect: no device connection was set");
}

TEST(Log, FunctionMayCallTheLibraryAndReplaceItself) {
  std::vector<std::string> first, second;
  ArRobot robot("reentrant");
  Aria::setLogFunction([&](Aria::LogLevel, const char* line) {
    first.push_back(line);
    robot.getStatus();
    Aria::setLogFunction([&](Aria::LogLevel, const char* l) { second.push_back(l); });
    first.push_back("still running");  // the replaced function is kept alive until it returns
  });
  EXPECT_FALSE(robot.blockingConnect());
  EXPECT_FALSE(robot.blockingConnect());
  Aria::setLogFunction(nullptr);
  EXPECT_EQ(first.size(), 2u);
  EXPECT_EQ(second.size(), 1u);
}

// A line from the cycle thread is being delivered; replacing the function from another thread
// waits for it, and the old function is never called again.
TEST(Log, ReplacedFunctionIsNotCalledAfterTheReplacementReturns) {
  Sim sim({"--period", "20", "--drop-after", "3"});
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, release = false;
  int calls = 0;
  Aria::setLogFunction([&](Aria::LogLevel level, const char*) {
    if (level == Aria::LOG_INFO) return;  // the connect's line: the test holds up the drop's
    std::unique_lock lock(mu);
    ++calls;
    entered = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
  });
  Robot r;
  ASSERT_TRUE(r.connect(sim.port()));
  r.robot.runAsync(false);  // the drop is reported from the cycle thread
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return entered; }));
  }
  std::atomic<bool> replaced{false};
  std::thread replacer([&] {
    Aria::setLogFunction(nullptr);
    replaced = true;
  });
  {
    std::lock_guard lock(mu);
    EXPECT_FALSE(replaced);  // still inside the old function
    release = true;
  }
  cv.notify_all();
  replacer.join();
  ArRobot other;
  Aria::setLogFunction([](Aria::LogLevel, const char*) {});  // keep the next line quiet
  EXPECT_FALSE(other.blockingConnect());
  Aria::setLogFunction(nullptr);
  std::lock_guard lock(mu);
  EXPECT_EQ(calls, 1);
  r.robot.stopRunning(true);
}

}  // namespace
