// robot-ros2 against robot-sim, seen from a ROS 2 peer built from the same message
// definitions: matching, driving through /cmd_vel, what /odom, /tf, /battery_state and the
// sonar say, the dead-man, signals and a restarted robot.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <csignal>
#include <cstring>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "Messages.h"
#include "Names.h"
#include "Peer.h"
#include "RosMsgs.h"
#include "testsupport/Http.h"
#include "testsupport/Process.h"
#include "testsupport/PtyLine.h"
#include "testsupport/Sim.h"

namespace {

using ros2::kDefaultQos;
using ros2::kSensorQos;
using ros2test::Peer;
using ros2test::takeUntil;
using ros2test::waitMatched;
using testsupport::after;
using testsupport::Json;
using Odometry = nav_msgs_msg_dds__Odometry_;
using namespace std::chrono_literals;

const auto kLong = 30s;  // sanitizer builds on a loaded machine

std::vector<std::string> driverCommand(std::vector<std::string> args) {
  args.insert(args.begin(), testsupport::kRobotRos2Path);
  return args;
}

// robot-sim's view port, from its "view on http://HOST:PORT/" line.
int viewPort(testsupport::Process& sim) {
  const std::string marker = "view on http://127.0.0.1:";
  if (!sim.waitForError(marker)) return 0;
  sim.waitUntil([&] {
    return sim.err().find('/', sim.err().find(marker) + marker.size()) != std::string::npos;
  });
  return std::atoi(sim.err().c_str() + sim.err().find(marker) + marker.size());
}

// The true state of robot 0 (world frame, mm and rad).
Json trueState(int port) {
  const auto reply = testsupport::httpRequest(static_cast<std::uint16_t>(port), "GET", "/api/state",
                                              {"Host: 127.0.0.1:" + std::to_string(port)});
  if (!reply || reply->status != 200) return Json::object();
  return Json::parse(reply->body)["robots"][0];
}

double yawOf(const geometry_msgs_msg_dds__Quaternion_& q) {
  return std::atan2(2 * (q.w * q.z + q.x * q.y), 1 - 2 * (q.y * q.y + q.z * q.z));
}

// robot-sim over TCP or on a pseudo-terminal, with its view.
struct Robot {
  std::optional<testsupport::Sim> tcp;
  std::optional<testsupport::PtyLine> line;
  std::optional<testsupport::DeviceSim> device;
  std::vector<std::string> linkArgs;

  explicit Robot(bool serial) {
    if (serial) {
      line.emplace();
      device.emplace(line->robotEnd(), std::vector<std::string>{"--view", "0"});
      linkArgs = {"--serial", line->clientEnd(), "115200"};
    } else {
      tcp.emplace(std::vector<std::string>{"--view", "0"});
      linkArgs = {"--tcp", "127.0.0.1:" + std::to_string(tcp->port())};
    }
  }
  testsupport::Process& process() { return tcp ? tcp->process() : device->process(); }
  const testsupport::LogFile& log() { return tcp ? tcp->log() : device->log(); }
};

struct DriveCase {
  const char* name;
  bool serial;
  bool stamped;
};

class Drive : public ::testing::TestWithParam<DriveCase> {};

// Drives through /cmd_vel until robot-sim's true pose has moved and turned, stops, then
// compares /odom and /tf with the true pose (odometry starts at the world's start pose, the
// origin) and /battery_state with the robot's battery.
TEST_P(Drive, CmdVelMovesTheRobotAndOdomTfAndBatteryFollowIt) {
  const DriveCase& c = GetParam();
  Robot robot(c.serial);
  const int view = viewPort(robot.process());
  ASSERT_GT(view, 0) << robot.process().err();

  Peer peer;
  const auto odom = peer.reader(&nav_msgs_msg_dds__Odometry__desc, "rt/odom", kDefaultQos);
  const auto tf = peer.reader(&tf2_msgs_msg_dds__TFMessage__desc, "rt/tf", ros2::kTfQos);
  const auto battery =
      peer.reader(&sensor_msgs_msg_dds__BatteryState__desc, "rt/battery_state", kDefaultQos);
  // teleop_twist_keyboard's publisher: reliable, keep last 10.
  const auto cmdVel = peer.writer(
      c.stamped ? &geometry_msgs_msg_dds__TwistStamped__desc : &geometry_msgs_msg_dds__Twist__desc,
      "rt/cmd_vel", kDefaultQos);
  const auto motors = peer.writer(&std_msgs_msg_dds__Bool__desc, "rt/cmd_motor_state", kDefaultQos);

  std::vector<std::string> args = robot.linkArgs;
  if (c.stamped) args.emplace_back("--stamped");
  testsupport::Process driver(driverCommand(args));
  for (const auto e : {odom, tf, battery, cmdVel, motors}) {
    ASSERT_TRUE(waitMatched(e, after(kLong))) << driver.err();
  }

  float volts = 0;
  ASSERT_TRUE(takeUntil<sensor_msgs_msg_dds__BatteryState_>(
      battery,
      [&](const auto& b) {
        volts = b.voltage;
        return true;
      },
      after(kLong)));
  EXPECT_NEAR(volts, trueState(view)["battery"].get<double>(), 1e-3);

  // Each sent again with each /odom until it shows, as a teleop node keeps sending: the
  // driver's readers may not know our writers yet when ours know them.
  const std_msgs_msg_dds__Bool_ on{true};
  const auto send = [&](double vx, double wz) {
    geometry_msgs_msg_dds__TwistStamped_ stamped{};
    stamped.header.frame_id = const_cast<char*>("base_link");
    stamped.twist = {{vx, 0, 0}, {0, 0, wz}};
    return dds_write(cmdVel, c.stamped ? static_cast<const void*>(&stamped)
                                       : static_cast<const void*>(&stamped.twist));
  };
  Json state = Json::object();
  ASSERT_TRUE(takeUntil<Odometry>(
      odom,
      [&](const Odometry&) {
        if (!state.value("motors", false)) dds_write(motors, &on);
        send(0.3, 0.4);
        state = trueState(view);
        return state.value("x", 0.0) > 150 && state.value("heading", 0.0) > 0.2;
      },
      after(kLong)))
      << state.dump() << driver.err();

  // Stopped: two /odom in a row with the same pose and no speed.
  std::optional<Odometry> last, still;
  ASSERT_TRUE(takeUntil<Odometry>(
      odom,
      [&](const Odometry& o) {
        send(0, 0);
        const bool same = last && last->pose.pose.position.x == o.pose.pose.position.x &&
                          last->pose.pose.position.y == o.pose.pose.position.y &&
                          o.twist.twist.linear.x == 0 && o.twist.twist.angular.z == 0;
        EXPECT_STREQ(o.header.frame_id, "odom");
        EXPECT_STREQ(o.child_frame_id, "base_link");
        last = o;
        last->header.frame_id = last->child_frame_id = nullptr;  // loaned strings
        if (same) still = last;
        return same;
      },
      after(kLong)));
  state = trueState(view);
  EXPECT_NEAR(still->pose.pose.position.x * 1000, state["x"].get<double>(), 2.0);
  EXPECT_NEAR(still->pose.pose.position.y * 1000, state["y"].get<double>(), 2.0);
  EXPECT_NEAR(yawOf(still->pose.pose.orientation), state["heading"].get<double>(), 0.01);

  // /tf of the same packet: odom -> base_link where /odom says.
  ASSERT_TRUE(takeUntil<tf2_msgs_msg_dds__TFMessage_>(
      tf,
      [&](const tf2_msgs_msg_dds__TFMessage_& m) {
        EXPECT_EQ(m.transforms._length, 1u);
        if (m.transforms._length != 1) return true;
        const auto& t = m.transforms._buffer[0];
        if (t.header.stamp.sec != still->header.stamp.sec ||
            t.header.stamp.nanosec != still->header.stamp.nanosec) {
          return false;
        }
        EXPECT_STREQ(t.header.frame_id, "odom");
        EXPECT_STREQ(t.child_frame_id, "base_link");
        EXPECT_DOUBLE_EQ(t.transform.translation.x, still->pose.pose.position.x);
        EXPECT_DOUBLE_EQ(t.transform.translation.y, still->pose.pose.position.y);
        EXPECT_DOUBLE_EQ(t.transform.rotation.z, still->pose.pose.orientation.z);
        EXPECT_DOUBLE_EQ(t.transform.rotation.w, still->pose.pose.orientation.w);
        return true;
      },
      after(kLong)))
      << "no /tf with the stamp of that /odom";
}

INSTANTIATE_TEST_SUITE_P(Ros2Driver, Drive,
                         ::testing::Values(DriveCase{"TcpTwist", false, false},
                                           DriveCase{"TcpTwistStamped", false, true},
                                           DriveCase{"SerialTwist", true, false}),
                         [](const auto& row) { return std::string(row.param.name); });

// In the default room (walls at x = +/-3 m and y = +/-2 m) every sonar point of the cloud
// lies on a wall; sonar 0 looks left, at the wall 2 m away.
TEST(Ros2Driver, SonarPointsLieOnTheNearestWalls) {
  testsupport::Sim sim;
  Peer peer;
  const auto cloud = peer.reader(&sensor_msgs_msg_dds__PointCloud2__desc, "rt/sonar", kSensorQos);
  const auto range0 =
      peer.reader(&sensor_msgs_msg_dds__Range__desc, "rt/sonar/range_0", kSensorQos);
  testsupport::Process driver(driverCommand({"--tcp", "127.0.0.1:" + std::to_string(sim.port())}));

  std::vector<std::array<float, 3>> points;
  ASSERT_TRUE(takeUntil<sensor_msgs_msg_dds__PointCloud2_>(
      cloud,
      [&](const auto& m) {
        if (m.width < ros2::kSonarCount) return false;  // 4 new readings per packet
        EXPECT_STREQ(m.header.frame_id, "base_link");
        EXPECT_EQ(m.fields._length, 3u);
        EXPECT_EQ(m.point_step, 12u);
        EXPECT_EQ(m.data._length, m.width * 12u);
        for (std::uint32_t i = 0; i < m.width; ++i) {
          std::array<float, 3> p{};
          std::memcpy(p.data(), m.data._buffer + 12 * i, 12);
          points.push_back(p);
        }
        return true;
      },
      after(kLong)))
      << driver.err();
  for (const auto& p : points) {
    const double toWall =
        std::min({std::abs(std::abs(p[0]) - 3.0), std::abs(std::abs(p[1]) - 2.0)});
    EXPECT_LT(toWall, 0.02) << p[0] << ", " << p[1];
  }
  float r = 0;
  ASSERT_TRUE(takeUntil<sensor_msgs_msg_dds__Range_>(
      range0,
      [&](const auto& m) {
        r = m.range;
        EXPECT_STREQ(m.header.frame_id, "sonar_0");
        return true;
      },
      after(kLong)));
  EXPECT_NEAR(r, 2.0 - 0.13, 0.01);
}

// One /cmd_vel, then nothing: the library's dead-man stops the robot after the time-out.
TEST(Ros2Driver, CmdVelTimeoutStopsTheRobot) {
  testsupport::Sim sim;
  Peer peer;
  // A best-effort publisher (the Drive rows use reliable ones): /cmd_vel takes both.
  const auto cmdVel = peer.writer(&geometry_msgs_msg_dds__Twist__desc, "rt/cmd_vel", kSensorQos);
  testsupport::Process driver(driverCommand({"--tcp", "127.0.0.1:" + std::to_string(sim.port()),
                                             "--enable-motors", "--cmd-vel-timeout", "0.3"}));
  ASSERT_TRUE(waitMatched(cmdVel, after(kLong)));
  ASSERT_TRUE(sim.log().waitFor(testsupport::isPacket("ENABLE"), after(kLong)));
  const geometry_msgs_msg_dds__Twist_ go{{0.2, 0, 0}, {0, 0, 0}};
  // Sent at each line robot-sim logs until VEL 200 arrives (the driver's reader may not know
  // our writer yet), then never again: the dead-man must send STOP.
  bool arrived = false;
  EXPECT_TRUE(sim.log().waitUntil(
      [&](const std::vector<Json>& lines) {
        const auto cmds = testsupport::commandsAfterOpen(lines);
        const auto vel = std::find(cmds.begin(), cmds.end(), "VEL 200");
        arrived = vel != cmds.end();
        if (!arrived) dds_write(cmdVel, &go);
        return arrived && std::find(vel, cmds.end(), "STOP") != cmds.end();
      },
      after(kLong)))
      << driver.err();
  EXPECT_TRUE(driver.waitForError("no command for", after(kLong))) << driver.err();
}

struct SignalCase {
  const char* name;
  int signal;
};

class Signal : public ::testing::TestWithParam<SignalCase> {};

// Through the library's handler (Aria::init): CLOSE to the robot, then status 128 + N.
TEST_P(Signal, SendsCloseAndEnds) {
  testsupport::Sim sim;
  testsupport::Process driver(driverCommand({"--tcp", "127.0.0.1:" + std::to_string(sim.port())}));
  ASSERT_TRUE(driver.waitForError("connected to", after(kLong))) << driver.err();
  driver.signal(GetParam().signal);
  EXPECT_EQ(driver.wait(after(kLong)),
            testsupport::ExitStatus::exitedWith(128 + GetParam().signal));
  EXPECT_TRUE(sim.log().waitFor(testsupport::isPacket("CLOSE"), after(kLong)));
}

INSTANTIATE_TEST_SUITE_P(Ros2Driver, Signal,
                         ::testing::Values(SignalCase{"Sigint", SIGINT},
                                           SignalCase{"Sigterm", SIGTERM},
                                           SignalCase{"Sighup", SIGHUP}),
                         [](const auto& row) { return std::string(row.param.name); });

// robot-sim stops and comes back on the same port: /diagnostics says the link is lost, the
// driver reconnects and /odom flows from the new session.
TEST(Ros2Driver, SurvivesARobotSimRestart) {
  constexpr int kPort = 8101;  // private to this network namespace
  std::optional<testsupport::Sim> sim(std::in_place, std::vector<std::string>{}, kPort);
  Peer peer;
  const auto diagnostics =
      peer.reader(&diagnostic_msgs_msg_dds__DiagnosticArray__desc, "rt/diagnostics", kDefaultQos);
  const auto odom = peer.reader(&nav_msgs_msg_dds__Odometry__desc, "rt/odom", kDefaultQos);
  testsupport::Process driver(driverCommand({"--tcp", "127.0.0.1:" + std::to_string(kPort)}));
  const auto level = [&](std::uint8_t want, std::string& message) {
    return takeUntil<diagnostic_msgs_msg_dds__DiagnosticArray_>(
        diagnostics,
        [&](const auto& m) {
          if (m.status._length != 1 || m.status._buffer[0].level != want) return false;
          message = m.status._buffer[0].message;
          return true;
        },
        after(kLong));
  };
  std::string message;
  ASSERT_TRUE(level(ros2::kDiagOk, message)) << driver.err();
  sim.reset();
  ASSERT_TRUE(level(ros2::kDiagError, message)) << driver.err();
  EXPECT_NE(message.find("lost"), std::string::npos) << message;
  EXPECT_TRUE(driver.waitForError("lost the robot link", after(kLong))) << driver.err();

  sim.emplace(std::vector<std::string>{}, kPort);
  ASSERT_TRUE(level(ros2::kDiagOk, message)) << driver.err();
  EXPECT_TRUE(sim->log().waitFor(testsupport::isEvent("open"), after(kLong)));
  EXPECT_TRUE(takeUntil<Odometry>(
      odom, [](const Odometry&) { return true; }, after(kLong)));
}

}  // namespace

namespace {

// --namespace and --frame-prefix, for several robots on one network and one tf tree.
TEST(Ros2Driver, NamespaceAndFramePrefixNameEveryTopicAndFrame) {
  testsupport::Sim sim;
  Peer peer;
  const auto odom = peer.reader(&nav_msgs_msg_dds__Odometry__desc, "rt/r1/odom", kDefaultQos);
  const auto tfStatic =
      peer.reader(&tf2_msgs_msg_dds__TFMessage__desc, "rt/r1/tf_static", ros2::kTfStaticQos);
  testsupport::Process driver(driverCommand({"--tcp", "127.0.0.1:" + std::to_string(sim.port()),
                                             "--namespace", "/r1/", "--frame-prefix", "r1/"}));
  EXPECT_TRUE(takeUntil<Odometry>(
      odom,
      [](const Odometry& o) {
        EXPECT_STREQ(o.header.frame_id, "r1/odom");
        EXPECT_STREQ(o.child_frame_id, "r1/base_link");
        return true;
      },
      after(kLong)))
      << driver.err();
  // Transient-local: a late reader still gets it.
  EXPECT_TRUE(takeUntil<tf2_msgs_msg_dds__TFMessage_>(
      tfStatic,
      [](const tf2_msgs_msg_dds__TFMessage_& m) {
        EXPECT_EQ(m.transforms._length, 16u);
        EXPECT_STREQ(m.transforms._buffer[0].header.frame_id, "r1/base_link");
        EXPECT_STREQ(m.transforms._buffer[15].child_frame_id, "r1/sonar_15");
        return true;
      },
      after(kLong)));
}

struct BadOptions {
  const char* name;
  std::vector<std::string> args;
  const char* says;
};

class BadOption : public ::testing::TestWithParam<BadOptions> {};

TEST_P(BadOption, ExitsWithStatus2AndOneLine) {
  const auto r = testsupport::run(driverCommand(GetParam().args), after(kLong));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, testsupport::ExitStatus::exitedWith(2));
  EXPECT_EQ(std::count(r->err.begin(), r->err.end(), '\n'), 1) << r->err;
  EXPECT_EQ(r->err.rfind("robot-ros2: ", 0), 0u) << r->err;
  EXPECT_NE(r->err.find(GetParam().says), std::string::npos) << r->err;
}

INSTANTIATE_TEST_SUITE_P(
    Ros2Driver, BadOption,
    ::testing::Values(
        BadOptions{"NoLink", {}, "--tcp or --serial"},
        BadOptions{"TcpWithoutPort", {"--tcp", "localhost"}, "HOST:PORT"},
        BadOptions{"TcpPortOutOfRange", {"--tcp", "127.0.0.1:70000"}, "HOST:PORT"},
        BadOptions{
            "TcpAndSerial", {"--tcp", "127.0.0.1:1", "--serial", "/dev/null", "9600"}, "excludes"},
        BadOptions{"SerialWithoutBaud", {"--serial", "/dev/ttyUSB0"}, "serial"},
        BadOptions{"NamespaceToken",
                   {"--tcp", "127.0.0.1:1", "--namespace", "r1/2x"},
                   "not a ROS namespace"},
        BadOptions{"NamespaceCharacter",
                   {"--tcp", "127.0.0.1:1", "--namespace", "r-1"},
                   "not a ROS namespace"},
        BadOptions{"Distro", {"--tcp", "127.0.0.1:1", "--ros-distro", "kinetic"}, "ros-distro"},
        BadOptions{
            "NoTimeout", {"--tcp", "127.0.0.1:1", "--cmd-vel-timeout", "0"}, "cmd-vel-timeout"},
        BadOptions{"Domain", {"--tcp", "127.0.0.1:1", "--domain", "233"}, "domain"}),
    [](const auto& row) { return std::string(row.param.name); });

TEST(Ros2Driver, ABadRosDomainIdExitsWithStatus2AndOneLine) {
  const auto r = testsupport::run(
      {"/usr/bin/env", "ROS_DOMAIN_ID=7x", testsupport::kRobotRos2Path, "--tcp", "127.0.0.1:1"},
      after(kLong));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, testsupport::ExitStatus::exitedWith(2));
  EXPECT_EQ(r->err, "robot-ros2: ROS_DOMAIN_ID is not a domain (0 to 232): 7x\n");
}

}  // namespace
