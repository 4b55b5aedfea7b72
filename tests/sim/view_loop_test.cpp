// The view's hand on the world, without HTTP: a carried robot's odometry, the trails and
// rates of the state board, the command queue between threads, and the loop applying
// commands with the time passed in.
#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <nlohmann/json.hpp>
#include <numbers>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "robotsim/Fleet.h"
#include "robotsim/Server.h"
#include "robotsim/Session.h"
#include "robotsim/ViewBoard.h"
#include "robotsim/ViewLoop.h"

namespace {

using namespace std::chrono_literals;
using robotsim::Pose;
using robotsim::Robot;
using robotsim::ViewBoard;
using robotsim::ViewCommand;
using robotsim::World;
using Json = nlohmann::json;
using Kind = ViewCommand::Kind;

constexpr double kPi = std::numbers::pi;

double deg(double d) { return d * kPi / 180; }

// Picked up and set down: what the odometry read goes on, and the next metre driven shows
// in the odometry as it would have without the carry, and in the world from the new pose.
TEST(Carry, OdometryGoesOnFromWhereItReadWhereverTheRobotIsSetDown) {
  const struct {
    const char* name;
    Pose before;  // odometric pose reached by driving (x along the heading, then a turn)
    Pose to;      // world pose it is set down at
  } cases[] = {
      {"InPlace", {0, 0, 0}, {0, 0, 0}},
      {"Shifted", {500, 0, 0}, {-1000, 1200, 0}},
      {"Turned", {300, 0, deg(90)}, {1000, -500, deg(-135)}},
      {"AcrossThePiWrap", {0, 0, deg(170)}, {-2000, 1500, deg(-170)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Robot robot(nullptr, {-2500, -1500, 0});
    robot.setMotorsEnabled(true);
    robot.move(static_cast<int>(c.before.x));
    robot.advance(5);
    robot.setHeading(static_cast<int>(std::lround(c.before.th * 180 / kPi)));
    robot.advance(5);
    const Pose odo = robot.pose();
    robot.carry(c.to);
    EXPECT_NEAR(robot.pose().x, odo.x, 1e-6);
    EXPECT_NEAR(robot.pose().y, odo.y, 1e-6);
    EXPECT_NEAR(std::remainder(robot.pose().th - odo.th, 2 * kPi), 0, 1e-9);
    EXPECT_NEAR(robot.worldPose().x, c.to.x, 1e-9);
    EXPECT_NEAR(robot.worldPose().y, c.to.y, 1e-9);
    robot.move(100);
    robot.advance(5);
    EXPECT_NEAR(robot.pose().x, odo.x + 100 * std::cos(odo.th), 1e-6);
    EXPECT_NEAR(robot.pose().y, odo.y + 100 * std::sin(odo.th), 1e-6);
    EXPECT_NEAR(robot.worldPose().x, c.to.x + 100 * std::cos(c.to.th), 1e-6);
    EXPECT_NEAR(robot.worldPose().y, c.to.y + 100 * std::sin(c.to.th), 1e-6);
    // A fresh robot (a new connection) starts where it was set down.
    robot.reset();
    EXPECT_NEAR(robot.worldPose().x, c.to.x, 1e-9);
    EXPECT_NEAR(robot.pose().x, 0, 1e-9);
  }
}

robotsim::ViewSnapshot oneRobotAt(double x, double y, double t = 0) {
  robotsim::ViewSnapshot snap;
  snap.t = t;
  snap.robots.push_back({});
  snap.robots[0].x = x;
  snap.robots[0].y = y;
  return snap;
}

Json robot0(const std::string& text) { return Json::parse(text)["robots"][0]; }

TEST(Trails, DecimatedByDistanceBoundedAndSentOnlyAsNewPoints) {
  ViewBoard board(std::make_shared<const World>(World::defaultRoom()),
                  std::chrono::steady_clock::now());
  // Points 19.9 mm apart are too close to keep; 20 mm make a new one.
  board.publish(oneRobotAt(0, 0));
  board.publish(oneRobotAt(19.9, 0));
  board.publish(oneRobotAt(20, 0));
  board.publish(oneRobotAt(20, 30.4));
  Json r = robot0(board.stateJson());
  EXPECT_EQ(r["trail"], Json::parse("[[0, 0], [20, 0], [20, 30]]"));
  EXPECT_EQ(r["trailOldest"], 0);
  EXPECT_EQ(r["trailFrom"], 0);

  // A reader that saw version 4 gets only what came after, numbered on from there.
  board.publish(oneRobotAt(100, 30));
  const auto next = board.waitNewer(4, std::chrono::steady_clock::now() + 10s);
  ASSERT_TRUE(next);
  r = robot0(next->second);
  EXPECT_EQ(r["trail"], Json::parse("[[100, 30]]"));
  EXPECT_EQ(r["trailFrom"], 3);
  EXPECT_EQ(r["trailOldest"], 0);

  // Bounded: the oldest points go.
  const std::size_t extra = 5;
  for (std::size_t i = 0; i < ViewBoard::kTrailPoints + extra; ++i) {
    board.publish(oneRobotAt(1000 + 25.0 * static_cast<double>(i), 0));
  }
  r = robot0(board.stateJson());
  EXPECT_EQ(r["trail"].size(), ViewBoard::kTrailPoints);
  EXPECT_EQ(r["trailOldest"], 4 + ViewBoard::kTrailPoints + extra - ViewBoard::kTrailPoints);
  EXPECT_EQ(r["trail"].back(), Json::parse("[51100, 0]"));

  // Cleared: only where the robot is now, and the numbering goes on so that a reader knows
  // to drop its copy.
  board.clearTrails();
  EXPECT_EQ(robot0(board.stateJson())["trail"], Json::array());
  board.publish(oneRobotAt(51100, 0));
  r = robot0(board.stateJson());
  EXPECT_EQ(r["trail"], Json::parse("[[51100, 0]]"));
  EXPECT_EQ(r["trailOldest"], 4 + ViewBoard::kTrailPoints + extra);
}

TEST(Rates, StatusPacketsAndCommandsPerSecondOverOneSecondWindows) {
  ViewBoard board(std::make_shared<const World>(World::defaultRoom()),
                  std::chrono::steady_clock::now());
  const auto publish = [&](double t, std::uint64_t status, std::uint64_t commands) {
    robotsim::ViewSnapshot snap = oneRobotAt(0, 0, t);
    snap.robots[0].statusPackets = status;
    snap.robots[0].commands = commands;
    board.publish(snap);
    return robot0(board.stateJson());
  };
  EXPECT_EQ(publish(0, 0, 0)["statusPerSecond"], 0);
  EXPECT_EQ(publish(0.5, 5, 1)["statusPerSecond"], 0);  // the window is not over yet
  Json r = publish(2, 20, 4);
  EXPECT_EQ(r["statusPerSecond"], 10);
  EXPECT_EQ(r["commandsPerSecond"], 2);
  r = publish(3, 20, 4);  // nothing in the last second
  EXPECT_EQ(r["statusPerSecond"], 0);
}

TEST(ViewCommandQueue, TheLoopAppliesWhatWaitsAndALateCommandIsNeverApplied) {
  robotsim::ViewCommandQueue queue;
  int applied = 0;
  const auto apply = [&](const ViewCommand& c) {
    ++applied;
    return robotsim::ViewCommandResult{c.robot == 7 ? 404 : 200, "done"};
  };
  // Applied on another thread, woken through the descriptor.
  std::thread loop([&] {
    pollfd p{queue.fd(), POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 60'000), 1);
    queue.drain(apply);
  });
  ViewCommand c;
  c.kind = Kind::Place;
  c.robot = 7;
  const auto r = queue.submit(c, std::chrono::steady_clock::now() + 60s);
  loop.join();
  EXPECT_EQ(r.httpStatus, 404);
  EXPECT_EQ(applied, 1);

  // Nobody drains within the deadline: 503, and the command is gone from the queue.
  const auto late = queue.submit(c, std::chrono::steady_clock::now() + 20ms);
  EXPECT_EQ(late.httpStatus, 503);
  queue.drain(apply);
  EXPECT_EQ(applied, 1);

  queue.close();
  EXPECT_EQ(queue.submit(c, std::chrono::steady_clock::now() + 60s).httpStatus, 503);
}

// Two robots in the default room, as robot-sim wires them, with the time passed in.
struct Loop {
  Loop() : fleet(2, nullptr), board(fleet.world(), t0) {
    for (int k = 0; k < 2; ++k) {
      robotsim::SessionConfig config;
      config.world = fleet.world();
      config.start = fleet.start(k);
      config.others = fleet.othersOf(k);
      logs.push_back(std::make_unique<robotsim::PortLog>(0, nullptr, &board));
      sessions.push_back(std::make_unique<robotsim::Session>(config, logs.back().get()));
      fleet.attach(k, sessions.back().get());
      stations.push_back({0, {}, sessions.back().get(), logs.back().get()});
    }
    server.emplace("127.0.0.1", stations);
    loop.emplace(*server, fleet, sessions, logs, board, nullptr, t0);
  }
  int apply(Kind kind, int robot, double a = 0, double b = 0, double c = 0) {
    ViewCommand command;
    command.kind = kind;
    command.robot = robot;
    command.x = command.velocity = a;
    command.y = command.rotVelocity = b;
    command.thDeg = c;
    return loop->apply(command, now).httpStatus;
  }
  void run(std::chrono::milliseconds d) {
    for (const auto end = now + d; now < end;) {
      now += 50ms;
      loop->tick(now);
    }
  }
  const Pose& pose(int k) const {
    return sessions[static_cast<std::size_t>(k)]->robot().worldPose();
  }

  robotsim::TimePoint t0 = std::chrono::steady_clock::now(), now = t0;
  robotsim::Fleet fleet;
  ViewBoard board;
  std::vector<std::unique_ptr<robotsim::PortLog>> logs;
  std::vector<std::unique_ptr<robotsim::Session>> sessions;
  std::vector<robotsim::StationSpec> stations;
  std::optional<robotsim::Server> server;
  std::optional<robotsim::ViewLoop> loop;
};

TEST(ViewLoop, PlacesOnlyOnFreeFloor) {
  const struct {
    const char* name;
    int robot;
    double x, y, th;
    int status;
  } cases[] = {
      {"FreeFloor", 0, 1500, 1000, 90, 200},
      {"OnTheOtherRobot", 0, 100, -650, 0, 409},  // robot 1 stands at 0, -700
      {"AcrossAWall", 0, 2900, 0, 0, 409},        // the east wall at x = 3000
      {"OutsideTheRoomEntirely", 1, 5000, 0, 0, 200},
      {"NoSuchRobot", 2, 0, 0, 0, 404},
      {"NotANumber", 0, std::nan(""), 0, 0, 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Loop l;
    const Pose before = l.pose(0);
    EXPECT_EQ(l.apply(Kind::Place, c.robot, c.x, c.y, c.th), c.status);
    if (c.status == 200) {
      EXPECT_NEAR(l.pose(c.robot).x, c.x, 1e-9);
      EXPECT_NEAR(l.pose(c.robot).th, deg(c.th), 1e-9);
    } else {
      EXPECT_EQ(l.pose(0).x, before.x);
    }
  }
}

TEST(ViewLoop, DrivesARobotWithoutAClientUntilItsWatchdogAndNothingMovesWhilePaused) {
  Loop l;
  ASSERT_EQ(l.apply(Kind::Drive, 0, 400, 0), 200);
  l.run(500ms);
  EXPECT_NEAR(l.pose(0).x, 200, 1);
  // Paused: time goes on, the robot stays; the commanded motion resumes with the physics.
  ASSERT_EQ(l.apply(Kind::Pause, -1), 200);
  const double x = l.pose(0).x;
  ASSERT_EQ(l.apply(Kind::Drive, 0, 400, 0), 200);
  l.run(700ms);
  EXPECT_EQ(l.pose(0).x, x);
  const Json paused = Json::parse(l.board.stateJson());
  EXPECT_TRUE(paused["paused"]);
  // Nothing moves, so the wheels read standing.
  EXPECT_EQ(paused["robots"][0]["leftVelocity"], 0);
  EXPECT_EQ(paused["robots"][0]["rightVelocity"], 0);
  ASSERT_EQ(l.apply(Kind::Resume, -1), 200);
  l.run(100ms);
  const Json resumed = Json::parse(l.board.stateJson());
  EXPECT_EQ(resumed["robots"][0]["leftVelocity"], 400);
  EXPECT_EQ(resumed["robots"][0]["rightVelocity"], 400);
  // No drive command for a second: it stops by itself (the page went away).
  l.run(3000ms);
  const double stopped = l.pose(0).x;
  EXPECT_GT(stopped, x);
  EXPECT_LT(stopped, x + 400 * 1.1);
  l.run(1000ms);
  EXPECT_EQ(l.pose(0).x, stopped);
  // Into robot 1: it stops where they touch and stalls, as with VEL.
  ASSERT_EQ(l.apply(Kind::Place, 0, 0, 0, -90), 200);
  ASSERT_EQ(l.apply(Kind::Drive, 0, 1000, 0), 200);
  l.run(500ms);
  EXPECT_NEAR(l.pose(0).y, -700 + 2 * robotsim::kRobotRadiusMm, 1e-3);
  EXPECT_TRUE(l.sessions[0]->robot().stalled());
  EXPECT_EQ(Json::parse(l.board.stateJson())["robots"][0]["stallBits"], 0xFF01);
}

}  // namespace
