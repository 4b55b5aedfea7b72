// ArRobot::getStatus against a connected robot whose cycle thread folds in a status packet
// every 10 ms: the time of one call with one reader, and the calls per second of 1 and 4
// reader threads together; beside it the yardstick of a mutex and a copy of the same struct.
//
//   build/bench/bench/aria/bench_status 2>/dev/null
#include <cstdio>
#include <exception>
#include <mutex>
#include <stdexcept>

#include <benchmark/benchmark.h>

#include "Aria.h"
#include "testsupport/Sim.h"

namespace {

// One robot for every benchmark, connected before they run and never stopped: the readers
// of each benchmark run beside the same cycle thread.
struct Connected {
  testsupport::Sim sim{{"--period", "10"}};
  ArTcpConnection connection;
  ArRobot robot;
  Connected() {
    if (connection.open("127.0.0.1", sim.port()) != 0) throw std::runtime_error("open failed");
    robot.setDeviceConnection(&connection);
    if (!robot.blockingConnect()) throw std::runtime_error("connect failed");
    robot.runAsync(true);
  }
};

Connected& connected() {
  static Connected* c = new Connected;  // the cycle thread may outlive main's statics
  return *c;
}

void BM_GetStatus(benchmark::State& state) {
  const ArRobot& robot = connected().robot;
  for (auto _ : state) {
    ArRobotStatus s = robot.getStatus();
    benchmark::DoNotOptimize(s);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GetStatus)->Threads(1)->Threads(4)->UseRealTime()->MinTime(1.0);

// What a status read costs at the least with a lock: a mutex and a copy of the struct.
void BM_MutexAndCopy(benchmark::State& state) {
  static std::mutex mu;
  static ArRobotStatus shared{};
  for (auto _ : state) {
    ArRobotStatus s{};
    {
      std::lock_guard lock(mu);
      s = shared;
    }
    benchmark::DoNotOptimize(s);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MutexAndCopy)->Threads(1)->UseRealTime()->MinTime(1.0);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  try {
    connected();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_status: %s\n", e.what());
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
