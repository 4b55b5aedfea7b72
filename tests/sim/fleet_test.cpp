// Several robots in one room (start places, sonar against the others' bodies) and the state
// board between the emulator loop and the view's threads.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <thread>

#include "robotsim/Fleet.h"
#include "robotsim/ViewBoard.h"

namespace {

using namespace std::chrono_literals;
using robotsim::Fleet;
using robotsim::Robot;
using robotsim::Room;
using robotsim::Session;
using robotsim::SessionConfig;

constexpr double kMiss = std::numeric_limits<double>::infinity();

TEST(Fleet, RayToDisc) {
  const struct {
    const char* name;
    double x, y, dx, dy, expected;
  } cases[] = {
      {"straight at it", -1000, 0, 1, 0, 800},
      {"grazing its edge", -1000, 200, 1, 0, 1000},
      {"passing beside it", -1000, 201, 1, 0, kMiss},
      {"pointing away", -1000, 0, -1, 0, kMiss},
      {"from inside", 50, 0, 1, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const double got = robotsim::rayToDisc(c.x, c.y, c.dx, c.dy, 0, 0, 200);
    if (std::isinf(c.expected)) {
      EXPECT_TRUE(std::isinf(got)) << got;
    } else {
      EXPECT_NEAR(got, c.expected, 1e-6);
    }
  }
}

TEST(Fleet, PlacesStartAtTheOriginApartAndInsideTheRoom) {
  const Room room;
  const Fleet fleet(Fleet::kMaxRobots, room);
  EXPECT_EQ(fleet.place(0).x, 0);
  EXPECT_EQ(fleet.place(0).y, 0);
  for (int a = 0; a < fleet.size(); ++a) {
    const auto& p = fleet.place(a);
    EXPECT_GE(p.x - 2 * Robot::kRadiusMm, room.minX);
    EXPECT_LE(p.x + 2 * Robot::kRadiusMm, room.maxX);
    EXPECT_GE(p.y - 2 * Robot::kRadiusMm, room.minY);
    EXPECT_LE(p.y + 2 * Robot::kRadiusMm, room.maxY);
    for (int b = 0; b < a; ++b) {
      EXPECT_GE(std::hypot(p.x - fleet.place(b).x, p.y - fleet.place(b).y), Fleet::kSpacingMm);
    }
    // Its own frame sees the room where it is.
    EXPECT_EQ(fleet.roomOf(a).minX + p.x, room.minX);
    EXPECT_EQ(fleet.roomOf(a).maxY + p.y, room.maxY);
  }
  for (const int bad : {0, -1, Fleet::kMaxRobots + 1}) {
    EXPECT_THROW(Fleet(bad, room), std::invalid_argument) << bad;
  }
}

// Robot 1 stands at (0, -700): robot 0's right-hand sonar 7 meets its body, its left-hand
// sonar 0 the wall; the other way round for robot 1. Nothing sees itself.
TEST(Fleet, SonarSeesTheOtherRobotsAndNotItself) {
  Fleet fleet(2, Room{});
  std::vector<std::unique_ptr<Session>> sessions;
  for (int k = 0; k < 2; ++k) {
    SessionConfig config;
    config.room = fleet.roomOf(k);
    config.obstacles = fleet.othersOf(k);
    sessions.push_back(std::make_unique<Session>(config));
    fleet.attach(k, sessions.back().get());
  }
  const Robot& r0 = sessions[0]->robot();
  const Robot& r1 = sessions[1]->robot();
  EXPECT_EQ(r0.sonarRange(7), 376);         // 700 - 130 - sqrt(210^2 - 80^2)
  EXPECT_EQ(r0.sonarRange(0), 2000 - 130);  // the wall
  EXPECT_EQ(r1.sonarRange(0), 376);
  EXPECT_EQ(r1.sonarRange(7), 2000 - 700 - 130);
  // Forward and backward as a robot alone in the room sees them, its own body aside.
  const Robot alone;
  for (const int i : {2, 3, 4, 5, 10, 11, 12, 13})
    EXPECT_EQ(r0.sonarRange(i), alone.sonarRange(i)) << i;
}

TEST(ViewBoard, ReadersSeeEachNewStateAndAreWokenByStop) {
  robotsim::ViewBoard board(Room{}, robotsim::Clock::now());
  robotsim::ViewSnapshot snap;
  snap.robots.push_back({});
  snap.robots[0].port = 8101;
  snap.robots[0].x = 12.5;
  board.publish(snap);
  board.addEvent(robotsim::Clock::now(), {{"port", 8101}, {"event", "connect"}});
  const auto first = board.waitNewer(0, robotsim::Clock::now() + 10s);
  ASSERT_TRUE(first);
  const auto state = nlohmann::json::parse(first->second);
  EXPECT_EQ(state["robots"][0]["port"], 8101);
  EXPECT_EQ(state["robots"][0]["x"], 12.5);
  EXPECT_EQ(state["events"][0]["event"], "connect");
  EXPECT_EQ(state["events"][0]["seq"], 1);
  EXPECT_EQ(state["world"]["sonarMounts"].size(), 16u);

  // A reader waiting for the next state is woken by stop() (no state will come).
  std::optional<std::pair<std::uint64_t, std::string>> got;
  std::thread reader([&] { got = board.waitNewer(first->first, robotsim::Clock::now() + 60s); });
  board.stop();
  reader.join();
  EXPECT_FALSE(got);
  EXPECT_TRUE(board.stopped());
}

TEST(ViewBoard, KeepsOnlyTheRecentEvents) {
  robotsim::ViewBoard board(Room{}, robotsim::Clock::now());
  const std::size_t n = robotsim::ViewBoard::kEvents + 5;
  for (std::size_t i = 0; i < n; ++i) board.addEvent(robotsim::Clock::now(), {{"event", "x"}});
  const auto state = nlohmann::json::parse(board.stateJson());
  ASSERT_EQ(state["events"].size(), robotsim::ViewBoard::kEvents);
  EXPECT_EQ(state["events"].back()["seq"], n);
  EXPECT_EQ(state["events"].front()["seq"], n - robotsim::ViewBoard::kEvents + 1);
}

}  // namespace
