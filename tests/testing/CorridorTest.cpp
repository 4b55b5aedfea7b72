// The example of README.md ("Testing a robot program against robot-sim"): a user's program
// (driveToWall) tested against robot-sim's corridor with aria::testing.
#include <aria/testing/RobotSim.h>
#include <gtest/gtest.h>

#include <string>

#include "Aria.h"

namespace {

// The program under test: drive along the corridor until the front-right sonar (number 4,
// 10 degrees right of ahead) sees the end wall within `stopAtMm`, then stop.
bool driveToWall(ArRobot& robot, int stopAtMm) {
  robot.enableMotors(true);
  robot.setVelocity(1000);
  ArRobotStatus s{};
  while (robot.waitForStatus(2000, s)) {
    if (s.sonarCount > 4 && s.sonarRange[4] >= 0 && s.sonarRange[4] < stopAtMm) {
      return robot.stop();
    }
    if (s.stallLeft || s.stallRight) return false;
  }
  return false;
}

TEST(Corridor, StopsShortOfTheWall) {
  aria::testing::RobotSim sim(aria::testing::Options().world("corridor"));
  ArTcpConnection connection;
  ASSERT_EQ(connection.open("127.0.0.1", sim.port()), ArTcpConnection::OPEN_OK);
  ArRobot robot;
  robot.setDeviceConnection(&connection);
  ASSERT_TRUE(robot.blockingConnect());
  robot.runAsync(true);

  ASSERT_TRUE(driveToWall(robot, 1500));
  // Stopped: the wheels report 0 within a few packets.
  ArRobotStatus s{};
  for (int i = 0; i < 20 && robot.waitForStatus(2000, s) && s.moving;) ++i;
  EXPECT_FALSE(s.moving);
  EXPECT_FALSE(s.stallLeft || s.stallRight);
  EXPECT_EQ(s.frontBumpers, 0);
  // The end wall is 7000 mm ahead of the start and the body's radius 210 mm: at least 100 mm
  // clear of it. (Sonar 4 is read every fourth packet: the stop comes up to 0.5 s late.)
  EXPECT_GT(s.x, 4000);
  EXPECT_LT(s.x, 7000 - 210 - 100);
  EXPECT_LT(sim.truth().x, 7000 - 210 - 100);  // where it really is, not its odometry
  robot.stopRunning();

  ASSERT_TRUE(sim.waitFor(aria::testing::isPacket("CLOSE")));
  const auto commands = sim.commands();
  ASSERT_GE(commands.size(), 4u);
  EXPECT_EQ(commands[0], "ENABLE 1");
  EXPECT_EQ(commands[1], "VEL 1000");
  EXPECT_EQ(commands[commands.size() - 2], "STOP");
  EXPECT_EQ(commands.back(), "CLOSE");
}

}  // namespace
