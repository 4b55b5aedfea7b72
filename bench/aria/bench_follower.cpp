// The path follower's cost per status packet on the cycle thread (MotionTracker::onStatus with
// a followPath under way: pure pursuit, the sonar watch, the VEL and RVEL it encodes), on
// made-up packets of a robot driving along the path; no I/O. The Python counterpart, a
// follower written as a status callback, is bench/python/follower_callback.py.
#include <chrono>
#include <cmath>
#include <numbers>
#include <vector>

#include <benchmark/benchmark.h>

#include "MotionTracker.h"
#include "RobotCycle.h"
#include "RobotState.h"

namespace {

using aria_detail::MotionTracker;

// A packet of a robot at x, y facing th, with four sonar readings as robot-sim sends them.
proto::StatusPacket packetAt(double x, double y, double th, int firstSonar) {
  proto::StatusPacket p;
  p.type = proto::kTypeStatusMoving;
  p.xPos = static_cast<std::uint16_t>(std::lround(x) & 0x7FFF);
  p.yPos = static_cast<std::uint16_t>(std::lround(y) & 0x7FFF);
  p.thPos = static_cast<std::int16_t>(std::lround(th * 4096 / (2 * std::numbers::pi)));
  p.leftVel = 300;
  p.rightVel = 300;
  for (int i = 0; i < 4; ++i) {
    p.sonar.push_back({static_cast<std::uint8_t>((firstSonar + i) % 16), 1500});
  }
  return p;
}

void BM_FollowerPerPacket(benchmark::State& state) {
  const bool sonar = state.range(0) != 0;
  MotionTracker tracker;
  aria_detail::RobotState robotState;
  robotState.update(packetAt(0, 0, 0, 0));
  ArRobotStatus status = aria_detail::toStatus(robotState);
  status.received = std::chrono::steady_clock::now();
  const std::vector<ArPathPoint> path = {{1000, 0}, {1000, 1000}, {0, 1000}, {0, 0}};
  const ArPathOptions options{.stopDistance = sonar ? 300.0 : 0.0};
  tracker.startPath(path, std::nullopt, options, options.stopDistance, status);
  double x = 0;
  int n = 0;
  std::size_t sent = 0;
  for (auto _ : state) {
    // Along the first leg, never reaching its end: every packet steers.
    x = x > 900 ? 0 : x + 3;
    const proto::StatusPacket p = packetAt(x, 20, 0.05, 4 * (n++ % 4));
    robotState.update(p);
    status = aria_detail::toStatus(robotState);
    status.received += std::chrono::milliseconds(100);
    const auto out = tracker.onStatus(status, p);
    sent += out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["commands_per_packet"] =
      benchmark::Counter(static_cast<double>(sent) / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_FollowerPerPacket)->ArgName("sonar")->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
