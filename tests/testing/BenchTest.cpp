// aria::testing::RobotSim as a test bench: worlds by name, the true pose, place, pause.
#include <aria/testing/RobotSim.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <string>

#include "Aria.h"

namespace {

using aria::testing::Options;
using aria::testing::Pose;
using aria::testing::RobotSim;

void expectNear(const Pose& got, const Pose& want, double mm = 1.0, double rad = 1e-3) {
  EXPECT_NEAR(got.x, want.x, mm);
  EXPECT_NEAR(got.y, want.y, mm);
  EXPECT_NEAR(std::remainder(got.heading - want.heading, 2 * M_PI), 0.0, rad);
}

struct NamedWorld {
  const char* name;
  const char* world;
  Pose second;  // robot 1's start tells the worlds apart
};

class WorldByName : public ::testing::TestWithParam<NamedWorld> {};

TEST_P(WorldByName, IsFoundFromOutsideTheTree) {
  ASSERT_EQ(::chdir("/"), 0);
  ::unsetenv("ROBOT_SIM_WORLDS");  // only what is beside the binary
  RobotSim sim(Options().robots(2).world(GetParam().world));
  expectNear(sim.truth(0), {0, 0, 0});
  expectNear(sim.truth(1), GetParam().second);
}

INSTANTIATE_TEST_SUITE_P(Installed, WorldByName,
                         ::testing::Values(NamedWorld{"Office", "office", {0, -1500, M_PI / 2}},
                                           NamedWorld{
                                               "OfficeJson", "office.json", {0, -1500, M_PI / 2}},
                                           NamedWorld{"Corridor", "corridor", {0, -600, 0}}),
                         [](const auto& row) { return std::string(row.param.name); });

TEST(WorldByName, ANameFoundNowhereThrowsWithWhereItLooked) {
  try {
    RobotSim sim(Options().world("nowhere"));
    FAIL() << "started";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("no world nowhere: not a file, and no nowhere.json in"),
              std::string::npos)
        << e.what();
  }
}

// A robot connected to the bench and driving forward at 300 mm/s.
class Driving : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(connection_.open("127.0.0.1", sim_.port()), ArTcpConnection::OPEN_OK);
    robot_.setDeviceConnection(&connection_);
    ASSERT_TRUE(robot_.blockingConnect());
    robot_.runAsync(true);
    robot_.enableMotors(true);
    robot_.setVelocity(300);
    // The view's state has no event to wait on: each status packet is the next look.
    ArRobotStatus s{};
    for (int i = 0; i < 300 && sim_.truth().x < 50; ++i) ASSERT_TRUE(robot_.waitForStatus(5000, s));
    ASSERT_GE(sim_.truth().x, 50);
  }
  void TearDown() override { robot_.stopRunning(); }
  ArRobotStatus next() {
    ArRobotStatus s{};
    EXPECT_TRUE(robot_.waitForStatus(5000, s));
    return s;
  }

  RobotSim sim_{Options().world("office")};
  ArTcpConnection connection_;
  ArRobot robot_;
};

TEST_F(Driving, PlaceCarriesTheRobotAndItsOdometryReadsOn) {
  const ArRobotStatus before = next();
  sim_.place(1000, -1000, M_PI / 2);
  const Pose placed = sim_.truth();
  EXPECT_NEAR(placed.x, 1000, 1);
  EXPECT_NEAR(placed.y, -1000, 150);  // driving on, along +y
  EXPECT_NEAR(placed.heading, M_PI / 2, 1e-3);
  const ArRobotStatus after = next();
  EXPECT_NEAR(after.x, before.x, 200);  // no jump
  EXPECT_NEAR(after.y, before.y, 1);
}

TEST_F(Driving, PlaceIntoAnObstacleThrowsAndTheRobotStays) {
  sim_.pause();
  const Pose start = sim_.truth();
  EXPECT_THROW(sim_.place(1700, 2000), std::runtime_error);  // the office's first obstacle
  expectNear(sim_.truth(), start, 0, 0);
}

TEST_F(Driving, PauseFreezesTheTruePoseAndResumeDrivesOn) {
  sim_.pause();
  EXPECT_TRUE(sim_.state()["paused"].boolean());
  const Pose frozen = sim_.truth();
  ArRobotStatus s{};
  for (int i = 0; i < 5; ++i) s = next();  // half a second of packets: nothing moves
  EXPECT_EQ(s.leftVelocity, 0);
  expectNear(sim_.truth(), frozen, 0, 0);
  sim_.resume();
  for (int i = 0; i < 300 && sim_.truth().x < frozen.x + 50; ++i) next();
  EXPECT_GE(sim_.truth().x, frozen.x + 50);
}

}  // namespace
