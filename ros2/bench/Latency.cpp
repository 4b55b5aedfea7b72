// cmd_vel -> /odom through robot-ros2 and robot-sim, as a ROS 2 peer sees it: the time from
// writing a Twist to the first /odom whose speed shows it. Runs in a network namespace of its
// own, Cyclone on loopback. Usage: ros2_latency [ROUNDS]; ros2/bench/latency.sh runs it
// beside ddsperf.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "Peer.h"
#include "RosMsgs.h"
#include "testsupport/Isolation.h"
#include "testsupport/Process.h"
#include "testsupport/Sim.h"

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 100;
  testsupport::isolateNetwork();
  ::setenv("CYCLONEDDS_URI", ros2test::loopbackConfig().c_str(), 1);
  using Clock = std::chrono::steady_clock;
  using testsupport::after;

  testsupport::Sim sim({}, 0, false);
  ros2test::Peer peer;
  const auto odom = peer.reader(&nav_msgs_msg_dds__Odometry__desc, "rt/odom", ros2::kDefaultQos);
  const auto cmdVel =
      peer.writer(&geometry_msgs_msg_dds__Twist__desc, "rt/cmd_vel", ros2::kDefaultQos);
  testsupport::Process driver({testsupport::kRobotRos2Path, "--tcp",
                               "127.0.0.1:" + std::to_string(sim.port()), "--enable-motors",
                               "--cmd-vel-timeout", "5"});
  if (!ros2test::waitMatched(odom, after(std::chrono::seconds(30))) ||
      !ros2test::waitMatched(cmdVel, after(std::chrono::seconds(30)))) {
    std::fprintf(stderr, "ros2_latency: robot-ros2 did not match: %s\n", driver.err().c_str());
    return 1;
  }
  std::vector<double> ms;
  double speed = 0;
  for (int i = 0; i < rounds + 5; ++i) {  // the first rounds wait for matching both ways
    speed = speed == 0.1 ? 0.2 : 0.1;
    const geometry_msgs_msg_dds__Twist_ twist{{speed, 0, 0}, {0, 0, 0}};
    const auto sent = Clock::now();
    dds_write(cmdVel, &twist);
    Clock::time_point seen{};
    const bool ok = ros2test::takeUntil<nav_msgs_msg_dds__Odometry_>(
        odom,
        [&](const nav_msgs_msg_dds__Odometry_& o) {
          if (std::abs(o.twist.twist.linear.x - speed) > 0.01) return false;
          seen = Clock::now();
          return true;
        },
        after(std::chrono::seconds(2)));
    if (ok && i >= 5) ms.push_back(std::chrono::duration<double, std::milli>(seen - sent).count());
  }
  const geometry_msgs_msg_dds__Twist_ stop{};
  dds_write(cmdVel, &stop);
  if (ms.empty()) {
    std::fprintf(stderr, "ros2_latency: no /odom showed a command\n");
    return 1;
  }
  std::sort(ms.begin(), ms.end());
  const auto at = [&](double q) {
    return ms[static_cast<std::size_t>(q * static_cast<double>(ms.size() - 1))];
  };
  std::printf(
      "cmd_vel -> /odom: %zu of %d rounds, min %.1f ms, median %.1f ms, p90 %.1f ms, max %.1f ms\n",
      ms.size(), rounds, ms.front(), at(0.5), at(0.9), ms.back());
  return 0;
}
