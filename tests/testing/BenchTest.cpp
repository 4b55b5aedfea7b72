// aria::testing::RobotSim as a test bench: worlds by name, the true pose, place, pause.
#include <aria/testing/RobotSim.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <optional>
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
  // The scratch directory goes with a start that failed (no destructor runs for it).
  std::string tmp = ::testing::TempDir() + "bench-XXXXXX";
  ASSERT_NE(::mkdtemp(tmp.data()), nullptr);
  // TMPDIR as it was for the tests after this one, however this one ends.
  struct TmpDir {
    std::optional<std::string> before;
    explicit TmpDir(const std::string& dir) {
      if (const char* t = std::getenv("TMPDIR")) before = t;
      ::setenv("TMPDIR", dir.c_str(), 1);
    }
    ~TmpDir() { before ? ::setenv("TMPDIR", before->c_str(), 1) : ::unsetenv("TMPDIR"); }
    TmpDir(const TmpDir&) = delete;
    TmpDir& operator=(const TmpDir&) = delete;
  };
  {
    const TmpDir scratch(tmp);
    ASSERT_STREQ(std::getenv("TMPDIR"), tmp.c_str());
    try {
      RobotSim sim(Options().world("nowhere"));
      FAIL() << "started";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find("no world nowhere: not a file, and no nowhere.json in"),
                std::string::npos)
          << e.what();
    }
  }
  EXPECT_EQ(::rmdir(tmp.c_str()), 0) << tmp << " is not empty";
}

// A robot connected to the bench and driving forward at 300 mm/s.
class Driving : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(connection.open("127.0.0.1", sim.port()), ArTcpConnection::OPEN_OK);
    robot.setDeviceConnection(&connection);
    ASSERT_TRUE(robot.blockingConnect());
    robot.runAsync(true);
    robot.enableMotors(true);
    robot.setVelocity(300);
    // The view's state has no event to wait on: each status packet is the next look.
    ArRobotStatus s{};
    for (int i = 0; i < 300 && sim.truth().x < 50; ++i) ASSERT_TRUE(robot.waitForStatus(5000, s));
    ASSERT_GE(sim.truth().x, 50);
  }
  void TearDown() override { robot.stopRunning(); }
  ArRobotStatus next() {
    ArRobotStatus s{};
    EXPECT_TRUE(robot.waitForStatus(5000, s));
    return s;
  }

  RobotSim sim{Options().world("office")};
  ArTcpConnection connection;
  ArRobot robot;
};

TEST_F(Driving, PlaceCarriesTheRobotAndItsOdometryReadsOn) {
  const ArRobotStatus before = next();
  sim.place(1000, -1000, M_PI / 2);
  const Pose placed = sim.truth();
  EXPECT_NEAR(placed.x, 1000, 1);
  EXPECT_NEAR(placed.y, -1000, 150);  // driving on, along +y
  EXPECT_NEAR(placed.heading, M_PI / 2, 1e-3);
  const ArRobotStatus after = next();
  EXPECT_NEAR(after.x, before.x, 200);  // no jump
  EXPECT_NEAR(after.y, before.y, 1);
}

TEST_F(Driving, PlaceIntoAnObstacleThrowsAndTheRobotStays) {
  sim.pause();
  const Pose start = sim.truth();
  EXPECT_THROW(sim.place(1700, 2000), std::runtime_error);  // the office's first obstacle
  expectNear(sim.truth(), start, 0, 0);
}

TEST_F(Driving, PauseFreezesTheTruePoseAndResumeDrivesOn) {
  sim.pause();
  EXPECT_TRUE(sim.state()["paused"].boolean());
  const Pose frozen = sim.truth();
  ArRobotStatus s{};
  for (int i = 0; i < 5; ++i) s = next();  // half a second of packets: nothing moves
  EXPECT_EQ(s.leftVelocity, 0);
  expectNear(sim.truth(), frozen, 0, 0);
  sim.resume();
  for (int i = 0; i < 300 && sim.truth().x < frozen.x + 50; ++i) next();
  EXPECT_GE(sim.truth().x, frozen.x + 50);
}

}  // namespace
