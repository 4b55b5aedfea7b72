// Path loading speed and memory: the world library's loader against the
// fscanf/printf baseline and against the single-thread floor (whole file,
// std::from_chars, the exact integer formatter) on generated paths of 10^4,
// 10^5 and 10^6 way-points (or the sizes of --path_sizes=N,N,...), printing to
// /dev/null.
//
//   cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release
//   cmake --build build-bench --target bench_path
//   build-bench/bench/path/bench_path
//
// Before timing, each path is loaded once by both loaders into files, and the
// two outputs must be identical. Peak memory is measured in a child process
// per load (its own maximum resident set size), relative to a one-way-point
// path.

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "Baseline.h"
#include "WorldState.h"
#include "testsupport/TempDir.h"

namespace {

enum class Loader { World, Baseline, Floor };

const char* loaderName(Loader l) {
  return l == Loader::World ? "world" : l == Loader::Baseline ? "baseline" : "floor";
}

struct PathFile {
  std::int64_t wayPoints;
  std::string name;
};

// A planner-like path: mostly fixed-point coordinates, with some integers,
// exponents, repeated way-points (zero-length segments) and negative zeros.
void writePath(const std::string& name, std::int64_t wayPoints) {
  std::FILE* f = std::fopen(name.c_str(), "w");
  if (f == nullptr) {
    std::perror(name.c_str());
    std::exit(1);
  }
  std::fprintf(f, "2.5\n");
  std::uint64_t seed = 0x9e3779b97f4a7c15ULL;
  auto next = [&seed] {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<std::uint32_t>(seed >> 33);
  };
  double x = 0;
  double y = 0;
  for (std::int64_t i = 0; i < wayPoints; ++i) {
    const std::uint32_t kind = next() % 100;
    if (kind < 3) {
      std::fprintf(f, "%.4f %.4f\n", x, y);  // repeated way-point
      continue;
    }
    x += (static_cast<double>(next() % 20001) - 10000.0) / 1000.0;
    y += (static_cast<double>(next() % 20001) - 10000.0) / 1000.0;
    if (kind < 8)
      std::fprintf(f, "%d %d\n", static_cast<int>(x), static_cast<int>(y));
    else if (kind < 12)
      std::fprintf(f, "%.3e\t%.3E\n", x, y);
    else if (kind < 13)
      std::fprintf(f, "-0 %.2f\n", y);
    else
      std::fprintf(f, "%.4f %.4f\n", x, y);
  }
  std::fclose(f);
}

int load(Loader loader, const char* file) {
  if (loader == Loader::Baseline) return baselineLoadPath(file);
  if (loader == Loader::Floor) return floorLoadPath(file);
  WorldState world;
  const int result = world.loadPath(file);
  std::free(world.xs);
  std::free(world.ys);
  std::free(world.headings);
  return result;
}

struct ChildRun {
  int status;
  long maxRssKiB;
};

// Loads in a child process whose standard output goes to outName.
ChildRun loadInChild(Loader loader, const std::string& file, const char* outName) {
  std::fflush(stdout);
  const pid_t pid = fork();
  if (pid < 0) {
    std::perror("fork");
    std::exit(1);
  }
  if (pid == 0) {
    const int fd = open(outName, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || dup2(fd, STDOUT_FILENO) < 0) _exit(100);
    close(fd);
    const int result = load(loader, file.c_str());
    std::fflush(stdout);
    _exit(result);
  }
  int status = 0;
  rusage usage{};
  while (wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
  }
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, usage.ru_maxrss};
}

// Standard output goes to /dev/null while an object lives.
class QuietStdout {
 public:
  QuietStdout() {
    std::fflush(stdout);
    saved_ = dup(STDOUT_FILENO);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, STDOUT_FILENO);
    close(null);
  }
  ~QuietStdout() {
    std::fflush(stdout);
    dup2(saved_, STDOUT_FILENO);
    close(saved_);
  }
  QuietStdout(const QuietStdout&) = delete;
  QuietStdout& operator=(const QuietStdout&) = delete;

 private:
  int saved_;
};

void timeLoad(benchmark::State& state, Loader loader, const PathFile* file) {
  QuietStdout quiet;
  for (auto _ : state) {
    if (load(loader, file->name.c_str()) != 0) state.SkipWithError("load failed");
    std::fflush(stdout);
  }
  state.SetItemsProcessed(state.iterations() * file->wayPoints);
}

// The console report, keeping each run's time for the speed-up table.
class Reporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (!run.error_occurred) times[run.benchmark_name()] = run.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> times;  // ms per load
};

std::string benchName(Loader loader, std::int64_t wayPoints) {
  return std::string("load/") + loaderName(loader) + "/" + std::to_string(wayPoints);
}

}  // namespace

int main(int argc, char** argv) {
  // Both loaders print through a fully buffered stdout, as the program does
  // when its output is not a terminal.
  std::setvbuf(stdout, nullptr, _IOFBF, BUFSIZ);

  // Removed with the path files at the end (they reach tens of megabytes).
  const testsupport::TempDir scratch;
  const std::string dir = scratch.path().string();
  std::vector<std::int64_t> sizes = {10'000, 100'000, 1'000'000};
  // Taken out before Google Benchmark sees the arguments.
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("--path_sizes=", 0) != 0) continue;
    sizes.clear();
    for (std::size_t at = 13; at < arg.size();) {
      std::size_t next = arg.find(',', at);
      if (next == std::string::npos) next = arg.size();
      sizes.push_back(std::stoll(arg.substr(at, next - at)));
      at = next + 1;
    }
    for (int j = i; j + 1 < argc; ++j) argv[j] = argv[j + 1];
    --argc;
    --i;
  }
  std::vector<PathFile> files;
  const PathFile single{1, dir + "/path-1.txt"};
  writePath(single.name, 1);
  for (std::int64_t n : sizes) {
    files.push_back({n, dir + "/path-" + std::to_string(n) + ".txt"});
    writePath(files.back().name, n);
  }

  bool identical = true;
  for (const PathFile& f : files) {
    const std::string ours = dir + "/out-world.txt";
    const std::string theirs = dir + "/out-baseline.txt";
    const std::string floor = dir + "/out-floor.txt";
    const ChildRun a = loadInChild(Loader::World, f.name, ours.c_str());
    const ChildRun b = loadInChild(Loader::Baseline, f.name, theirs.c_str());
    const ChildRun c = loadInChild(Loader::Floor, f.name, floor.c_str());
    const std::string text = testsupport::readFile(ours);
    const bool same = a.status == 0 && b.status == 0 && c.status == 0 &&
                      text == testsupport::readFile(theirs) && text == testsupport::readFile(floor);
    std::printf("output for %7lld way-points: %s\n", static_cast<long long>(f.wayPoints),
                same ? "identical" : "DIFFERENT");
    identical = identical && same;
    std::remove(ours.c_str());
    std::remove(theirs.c_str());
    std::remove(floor.c_str());
  }
  if (!identical) return 1;

  std::printf("\npeak memory above a one-way-point path (maximum resident set size):\n");
  for (Loader loader : {Loader::World, Loader::Baseline, Loader::Floor}) {
    const long base = loadInChild(loader, single.name, "/dev/null").maxRssKiB;
    for (const PathFile& f : files) {
      const long peak = loadInChild(loader, f.name, "/dev/null").maxRssKiB;
      std::printf("  %-8s %7lld way-points: %8ld KiB, %6.2f bytes per way-point\n",
                  loaderName(loader), static_cast<long long>(f.wayPoints), peak - base,
                  static_cast<double>(peak - base) * 1024.0 / static_cast<double>(f.wayPoints - 1));
    }
  }
  std::printf("\n");
  std::fflush(stdout);

  // Interleaved by size, so that a drifting machine weighs on the three loaders of a size alike.
  for (const PathFile& f : files) {
    for (Loader loader : {Loader::World, Loader::Baseline, Loader::Floor}) {
      benchmark::RegisterBenchmark(benchName(loader, f.wayPoints).c_str(), timeLoad, loader, &f)
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime();
    }
  }
  benchmark::Initialize(&argc, argv);
  Reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);

  std::printf("\n%12s %10s %12s %9s %14s %15s %16s\n", "way-points", "world ms", "baseline ms",
              "floor ms", "world/baseline", "world/floor", "world ns/point");
  for (const PathFile& f : files) {
    const auto time = [&](Loader l) {
      const auto it = reporter.times.find(benchName(l, f.wayPoints) + "/real_time");
      return it == reporter.times.end() ? -1.0 : it->second;
    };
    const double ours = time(Loader::World);
    const double theirs = time(Loader::Baseline);
    const double floor = time(Loader::Floor);
    if (ours < 0 || theirs < 0 || floor < 0) continue;
    std::printf("%12lld %10.2f %12.2f %9.2f %14.3f %15.3f %16.1f\n",
                static_cast<long long>(f.wayPoints), ours, theirs, floor, ours / theirs,
                ours / floor, ours * 1e6 / static_cast<double>(f.wayPoints));
  }

  for (const PathFile& f : files) std::remove(f.name.c_str());
  std::remove(single.name.c_str());
  rmdir(dir.c_str());
  benchmark::Shutdown();
  return 0;
}
