// The world's queries with its index and without (a scan of every wall and obstacle): one
// sonar ray and one disc collision test, in worlds of 0 to 10,000 walls and as many boxes.
#include <benchmark/benchmark.h>

#include <random>

#include "ClutteredWorld.h"

namespace {

// points[k] and angles[k] form one probe; both vectors grow together, so one index serves for
// both.
struct Probe {
  std::vector<robotsim::Vec2> points;
  std::vector<double> angles;
};

// Places round the start poses, where robots drive.
Probe probes(const bench::Clutter& c) {
  Probe p;
  // The fixed seed gives the same probes in each run, so the indexed query and the full scan are
  // timed on the same input.
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> near(-3000, 3000), turn(-3.14159, 3.14159);
  for (int i = 0; i < 1024; ++i) {
    // Cycles through the start poses: with 35 of them, probe 35 returns to start 0. starts must
    // not be empty, because its size is the divisor.
    const robotsim::Pose& s = c.starts[static_cast<std::size_t>(i) % c.starts.size()];
    p.points.push_back({s.x + near(rng), s.y + near(rng)});
    p.angles.push_back(turn(rng));
  }
  return p;
}

// Indexed picks the query at compile time. World and probes are made before the loop, so their
// cost stays out of the timing.
template <bool Indexed>
void BM_SonarRay(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const bench::Clutter c = bench::clutter(n, n, 35);
  const robotsim::World world(c.walls, c.obstacles, c.starts);
  const Probe p = probes(c);
  std::size_t i = 0;
  for (auto _ : state) {
    const std::size_t k = i++ % p.points.size();
    // DoNotOptimize keeps the compiler from dropping a query whose result is otherwise unused.
    benchmark::DoNotOptimize(Indexed ? world.castRay(p.points[k], p.angles[k], 5000)
                                     : world.castRayEverywhere(p.points[k], p.angles[k], 5000));
  }
}

template <bool Indexed>
void BM_DiscCollision(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const bench::Clutter c = bench::clutter(n, n, 35);
  const robotsim::World world(c.walls, c.obstacles, c.starts);
  const Probe p = probes(c);
  std::size_t i = 0;
  for (auto _ : state) {
    const robotsim::Circle disc{p.points[i++ % p.points.size()], robotsim::kRobotRadiusMm};
    benchmark::DoNotOptimize(Indexed ? world.collides(disc) : world.collidesEverywhere(disc));
  }
}

void BM_BuildIndex(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const bench::Clutter c = bench::clutter(n, n, 35);
  for (auto _ : state) {
    // The temporary World dies within the iteration, so its destruction is timed along with its
    // construction.
    benchmark::DoNotOptimize(robotsim::World(c.walls, c.obstacles, c.starts));
  }
}

void sizes(benchmark::internal::Benchmark* b) {
  // n counts walls and boxes separately, so 100 means 200 shapes; 0 shows the cost of a query in
  // an empty world.
  for (int n : {0, 100, 1000, 10'000}) b->Arg(n);
}

BENCHMARK(BM_SonarRay<true>)->Apply(sizes);
BENCHMARK(BM_SonarRay<false>)->Apply(sizes);
BENCHMARK(BM_DiscCollision<true>)->Apply(sizes);
BENCHMARK(BM_DiscCollision<false>)->Apply(sizes);
BENCHMARK(BM_BuildIndex)->Arg(10'000);

}  // namespace

BENCHMARK_MAIN();
