// Several robots in one world (start places, sonar and collisions against the others'
// bodies) and the state board between the emulator loop and the view's threads.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <nlohmann/json.hpp>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include "arproto/Packet.h"
#include "robotsim/Fleet.h"
#include "robotsim/ViewBoard.h"

namespace {

using namespace std::chrono_literals;
using robotsim::Circle;
using robotsim::Fleet;
using robotsim::Pose;
using robotsim::Robot;
using robotsim::Session;
using robotsim::SessionConfig;
using robotsim::World;
namespace cmd = proto::cmd;

std::shared_ptr<const World> worldOf(const std::string& text) {
  return std::make_shared<const World>(World::parse(text, "w.json"));
}

// Sessions for every robot of a fleet, wired as robot-sim wires them.
struct Robots {
  explicit Robots(Fleet& fleet) {
    for (int k = 0; k < fleet.size(); ++k) {
      SessionConfig config;
      config.world = fleet.world();
      config.start = fleet.start(k);
      config.others = fleet.othersOf(k);
      sessions.push_back(std::make_unique<Session>(config));
      fleet.attach(k, sessions.back().get());
      sessions.back()->connect(now, false);
    }
  }
  Session& operator[](int k) { return *sessions[static_cast<std::size_t>(k)]; }
  void send(int k, const proto::Bytes& bytes) { (*this)[k].receive(bytes, now); }
  void open(int k) {
    for (const auto c : {cmd::SYNC0, cmd::SYNC1, cmd::SYNC2, cmd::OPEN}) {
      send(k, proto::encodeCommand(c));
    }
  }
  void drive(int k, int vel) {
    send(k, proto::encodeIntCommand(cmd::ENABLE, 1));
    send(k, proto::encodeIntCommand(cmd::VEL, static_cast<std::int16_t>(vel)));
  }
  // Everyone moves on in 100 ms steps.
  void run(std::chrono::milliseconds duration) {
    for (auto t = 0ms; t < duration; t += 100ms) {
      now += 100ms;
      for (auto& s : sessions) {
        s->advance(now);
        if (s->state() == robotsim::State::Connected)
          s->receive(proto::encodeCommand(cmd::PULSE), now);
      }
    }
  }
  robotsim::TimePoint now = robotsim::TimePoint{} + 1h;
  std::vector<std::unique_ptr<Session>> sessions;
};

// Beyond the world's starts, robots go on the grid round the first start, nearest first,
// skipping places that collide with the world or another robot and places behind a wall.
TEST(Fleet, StartsFromTheWorldThenOnTheGridRoundTheFirstStart) {
  const struct {
    const char* what;
    const char* world;  // null: the default room
    int count;
    std::vector<Pose> expected;
  } cases[] = {
      {"the default room: the grid round the origin",
       nullptr,
       4,
       {{0, 0, 0}, {0, -700, 0}, {700, 0, 0}, {0, 700, 0}}},
      {"the world's own starts first",
       R"({"starts": [{"x": 100, "y": 50, "th": 90},
          {"x": -2000, "y": 0}]})",
       2,
       {{100, 50, std::numbers::pi / 2}, {-2000, 0, 0}}},
      {"a grid place taken by a start, one in an obstacle, one behind a wall",
       R"({"walls": [{"from": [-350, -9000], "to": [-350, 9000]}],
           "obstacles": [{"min": [600, -100], "max": [800, 100]}],
           "starts": [{"x": 0, "y": 0}, {"x": 0, "y": -650}]})",
       4,
       {{0, 0, 0}, {0, -650, 0}, {0, 700, 0}, {700, -700, 0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Fleet fleet(c.count, c.world ? worldOf(c.world) : nullptr);
    ASSERT_EQ(fleet.size(), c.count);
    for (int k = 0; k < c.count; ++k) {
      EXPECT_NEAR(fleet.start(k).x, c.expected[static_cast<std::size_t>(k)].x, 1e-9) << k;
      EXPECT_NEAR(fleet.start(k).y, c.expected[static_cast<std::size_t>(k)].y, 1e-9) << k;
      EXPECT_NEAR(fleet.start(k).th, c.expected[static_cast<std::size_t>(k)].th, 1e-9) << k;
    }
  }
  // The default room holds the most robots, all inside it and apart.
  const Fleet full(Fleet::kMaxRobots, nullptr);
  for (int a = 0; a < full.size(); ++a) {
    const Circle disc = full.disc(a);
    EXPECT_FALSE(full.world()->collides(disc)) << a;
    EXPECT_LT(std::abs(disc.centre.x), 3000) << a;
    EXPECT_LT(std::abs(disc.centre.y), 2000) << a;
    for (int b = 0; b < a; ++b) {
      EXPECT_GE(std::hypot(disc.centre.x - full.start(b).x, disc.centre.y - full.start(b).y),
                Fleet::kSpacingMm);
    }
  }
  for (const int bad : {0, -1, Fleet::kMaxRobots + 1}) {
    EXPECT_THROW(Fleet(bad, nullptr), std::invalid_argument) << bad;
  }
  // A corridor 1 m wide and 2 m long has room for three robots (the first start and the
  // grid places 700 mm on either side); a wall stops the grid from spilling out of it.
  const auto corridor = worldOf(R"({"walls": [{"from": [-1000, -500], "to": [1000, -500]},
      {"from": [1000, -500], "to": [1000, 500]}, {"from": [1000, 500], "to": [-1000, 500]},
      {"from": [-1000, 500], "to": [-1000, -500]}]})");
  EXPECT_EQ(Fleet(3, corridor).size(), 3);
  try {
    const Fleet tooMany(4, corridor);
    ADD_FAILURE() << "no error, " << tooMany.size() << " robots placed";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "the world has space for 3 robots");
  }
}

// Robot 1 stands at (0, -700): robot 0's right-hand sonar 7 meets its body, its left-hand
// sonar 0 the wall; the other way round for robot 1. Nothing sees itself.
TEST(Fleet, SonarSeesTheOtherRobotsAndNotItself) {
  Fleet fleet(2, nullptr);
  Robots robots(fleet);
  const Robot& r0 = robots[0].robot();
  const Robot& r1 = robots[1].robot();
  const auto others0 = fleet.othersOf(0)();
  const auto others1 = fleet.othersOf(1)();
  ASSERT_EQ(others0.size(), 1u);
  EXPECT_EQ(r0.sonarRange(7, others0), 376);         // 700 - 130 - sqrt(210^2 - 80^2)
  EXPECT_EQ(r0.sonarRange(0, others0), 2000 - 130);  // the wall
  EXPECT_EQ(r1.sonarRange(0, others1), 376);
  EXPECT_EQ(r1.sonarRange(7, others1), 2000 - 700 - 130);
  // Forward and backward as a robot alone in the room sees them, its own body aside.
  const Robot alone;
  for (const int i : {2, 3, 4, 5, 10, 11, 12, 13})
    EXPECT_EQ(r0.sonarRange(i, others0), alone.sonarRange(i)) << i;
}

// Two robots face each other 1 m apart: the one that drives stops at the other's body with
// its bumpers and stall bits set; its odometry counts from its own start pose. The other,
// facing it, stalls at once when it drives on into it, and gets free backing off.
TEST(Fleet, RobotsStallAgainstEachOther) {
  Fleet fleet(2, worldOf(R"({"starts": [{"x": 0, "y": 0}, {"x": 1000, "y": 0, "th": 180}]})"));
  Robots robots(fleet);
  robots.open(0);
  robots.open(1);
  robots.drive(0, 500);
  robots.run(3000ms);
  const Robot& r0 = robots[0].robot();
  const Robot& r1 = robots[1].robot();
  EXPECT_NEAR(r0.worldPose().x, 1000 - 2 * robotsim::kRobotRadiusMm, 1e-3);
  EXPECT_NEAR(r0.pose().x, 580, 1e-3);
  EXPECT_TRUE(r0.stalled());
  EXPECT_EQ(r0.stallAndBumpers(), Robot::kStallBits | Robot::kFrontBumpers);
  EXPECT_FALSE(r0.moving());
  EXPECT_FALSE(r1.stalled());

  robots.drive(1, 300);
  robots.run(500ms);
  EXPECT_TRUE(r1.stalled());
  EXPECT_NEAR(r1.pose().x, 0, 1e-3);
  EXPECT_NEAR(r1.worldPose().x, 1000, 1e-3);
  robots.drive(1, -300);
  robots.run(500ms);
  EXPECT_FALSE(r1.stalled());
  EXPECT_NEAR(r1.pose().x, -150, 1e-3);  // backwards, in its own frame
  EXPECT_NEAR(r1.worldPose().x, 1150, 1e-3);
}

TEST(ViewBoard, ReadersSeeEachNewStateAndAreWokenByStop) {
  robotsim::ViewBoard board(std::make_shared<const World>(World::defaultRoom()),
                            std::chrono::steady_clock::now());
  robotsim::ViewSnapshot snap;
  snap.robots.push_back({});
  snap.robots[0].port = 8101;
  snap.robots[0].x = 12.5;
  board.publish(snap);
  board.addEvent(std::chrono::steady_clock::now(), {{"port", 8101}, {"event", "connect"}});
  const auto first = board.waitNewer(0, std::chrono::steady_clock::now() + 10s);
  ASSERT_TRUE(first);
  const auto state = nlohmann::json::parse(first->second);
  EXPECT_EQ(state["robots"][0]["port"], 8101);
  EXPECT_EQ(state["robots"][0]["x"], 12.5);
  EXPECT_EQ(state["events"][0]["event"], "connect");
  EXPECT_EQ(state["events"][0]["seq"], 1);
  // The world apart (formatted once), named by an id.
  EXPECT_FALSE(state.contains("world"));
  EXPECT_EQ(state["worldId"], board.worldId());
  EXPECT_EQ(board.worldId().size(), 16u);
  const auto world = nlohmann::json::parse(board.worldJson());
  EXPECT_EQ(world["sonarMounts"].size(), 16u);
  // The default room: its four walls, and the box round them to fit the picture to.
  EXPECT_EQ(world["walls"].size(), 4u);
  EXPECT_EQ(world["walls"][0],
            nlohmann::json::parse(R"({"from": [-3000, -2000], "to": [3000, -2000]})"));
  EXPECT_EQ(world["obstacles"], nlohmann::json::array());
  EXPECT_EQ(world["room"],
            nlohmann::json::parse(R"({"minX": -3000, "maxX": 3000, "minY": -2000, "maxY": 2000})"));

  // A reader waiting for the next state is woken by stop() (no state will come).
  std::optional<std::pair<std::uint64_t, std::string>> got;
  std::thread reader(
      [&] { got = board.waitNewer(first->first, std::chrono::steady_clock::now() + 60s); });
  board.stop();
  reader.join();
  EXPECT_FALSE(got);
  EXPECT_TRUE(board.stopped());
}

TEST(ViewBoard, KeepsOnlyTheRecentEvents) {
  robotsim::ViewBoard board(std::make_shared<const World>(World::defaultRoom()),
                            std::chrono::steady_clock::now());
  const std::size_t n = robotsim::ViewBoard::kEvents + 5;
  for (std::size_t i = 0; i < n; ++i)
    board.addEvent(std::chrono::steady_clock::now(), {{"event", "x"}});
  const auto state = nlohmann::json::parse(board.stateJson());
  ASSERT_EQ(state["events"].size(), robotsim::ViewBoard::kEvents);
  EXPECT_EQ(state["events"].back()["seq"], n);
  EXPECT_EQ(state["events"].front()["seq"], n - robotsim::ViewBoard::kEvents + 1);
}

}  // namespace
