// Robot library timings against robot-sim (and, for the lost-link latency, a minimal server
// in this process that can close the socket at a known instant): connecting over TCP and over
// a pseudo-terminal line, shutting down, noticing a lost link, the idle cycle's CPU, and the
// status path (getStatus with the cycle writing, from 1 and 4 readers; the per-packet publish
// and the status callback dispatch, each with a reader thread beside it).
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <benchmark/benchmark.h>

#include "Aria.h"
#include "RobotCycle.h"
#include "StatusBoard.h"
#include "arproto/FrameDecoder.h"
#include "arproto/Packet.h"
#include "arproto/Status.h"
#include "testsupport/Listener.h"
#include "testsupport/PtyLine.h"
#include "testsupport/Sim.h"

using std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

// Stopped when the benchmark process ends.
testsupport::Sim& sim() {
  static testsupport::Sim s({"--period", "100"});
  return s;
}

// Opens and connects `robot` to the shared emulator; false (and the benchmark skipped) if not.
bool connectToSim(benchmark::State& state, ArTcpConnection& connection, ArRobot& robot) {
  if (connection.open("127.0.0.1", sim().port()) != 0) {
    state.SkipWithError("open failed");
    return false;
  }
  robot.setDeviceConnection(&connection);
  if (!robot.blockingConnect()) {
    state.SkipWithError("connect failed");
    return false;
  }
  return true;
}

// TCP open through the first status packet (blockingConnect returns on it). One connect per
// repetition, so that the reported median is the median connect.
void BM_Connect(benchmark::State& state) {
  for (auto _ : state) {
    ArTcpConnection connection;
    ArRobot robot;
    if (!connectToSim(state, connection, robot)) break;
    state.PauseTiming();
    robot.stopRunning(true);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_Connect)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(200)
    ->ReportAggregatesOnly(true);

void BM_ShutdownConnected(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    ArTcpConnection connection;
    ArRobot robot;
    if (!connectToSim(state, connection, robot)) break;
    robot.runAsync(true);
    state.ResumeTiming();
    Aria::shutdown();
  }
}
BENCHMARK(BM_ShutdownConnected)->Unit(benchmark::kMillisecond)->Iterations(50)->Repetitions(5);

// Serves one handshake, streams status every 100 ms, and closes when told to.
class DroppingServer {
 public:
  DroppingServer() {
    thread_ = std::thread([this] { serve(); });
  }
  ~DroppingServer() { thread_.join(); }
  int port() const { return listener_.port(); }
  // Closes the client socket and returns when it did.
  steady_clock::time_point drop() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return client_ >= 0; });
    const auto t = steady_clock::now();
    ::shutdown(client_, SHUT_RDWR);
    ::close(client_);
    client_ = -2;
    return t;
  }

 private:
  void send(int fd, const proto::Bytes& b) { ::send(fd, b.data(), b.size(), MSG_NOSIGNAL); }
  void serve() {
    const int fd = listener_.accept();
    proto::FrameDecoder decoder;
    std::vector<proto::Bytes> packets;
    bool open = false;
    bool synced = false;  // OPEN and SYNC1 share command 1
    while (!open) {
      std::uint8_t buf[256];
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      packets.clear();
      decoder.feed(std::span<const std::uint8_t>(buf, static_cast<std::size_t>(n)), packets);
      for (const auto& p : packets) {
        if (synced && p[0] == proto::cmd::OPEN) {
          open = true;
        } else if (p[0] == proto::cmd::SYNC0 || p[0] == proto::cmd::SYNC1) {
          send(fd, proto::encodeCommand(p[0]));
        } else if (p[0] == proto::cmd::SYNC2) {
          send(fd, proto::encodeSync2Reply({"bench", "x", "y"}));
          synced = true;
        }
      }
    }
    send(fd, proto::frame(proto::encodeStatusBody({})));
    std::lock_guard lock(mu_);
    client_ = fd;
    cv_.notify_all();
  }

  testsupport::Listener listener_{1};
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  int client_ = -1;
};

struct LostProbe {
  std::mutex mu;
  std::condition_variable cv;
  bool fired = false;
  steady_clock::time_point at;
  void lost() {
    std::lock_guard lock(mu);
    at = steady_clock::now();
    fired = true;
    cv.notify_all();
  }
};

// From the server closing the socket to the disconnect-on-error callback.
void BM_LostLinkDetection(benchmark::State& state) {
  for (auto _ : state) {
    DroppingServer server;
    ArTcpConnection connection;
    ArRobot robot;
    LostProbe probe;
    ArFunctorC<LostProbe> onLost(&probe, &LostProbe::lost);
    robot.addDisconnectOnErrorCB(&onLost);
    connection.open("127.0.0.1", server.port());
    robot.setDeviceConnection(&connection);
    if (!robot.blockingConnect()) state.SkipWithError("connect failed");
    robot.runAsync(true);
    const auto dropped = server.drop();
    std::unique_lock lock(probe.mu);
    if (!probe.cv.wait_for(lock, 5s, [&] { return probe.fired; })) {
      state.SkipWithError("loss not reported");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(probe.at - dropped).count());
    lock.unlock();
    robot.stopRunning(false);
  }
}
BENCHMARK(BM_LostLinkDetection)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(20)
    ->Repetitions(5);

// One robot for the status benchmarks, connected for the whole process, its cycle reading a
// fast stream (200 packets a second) so that readers meet a writer.
ArRobot& streamingRobot() {
  static testsupport::Sim fast({"--period", "5"});
  static ArTcpConnection connection;
  static ArRobot robot("bench");
  static const bool connected = [] {
    if (connection.open("127.0.0.1", fast.port()) != 0) return false;
    robot.setDeviceConnection(&connection);
    if (!robot.blockingConnect()) return false;
    robot.runAsync(true);
    return true;
  }();
  if (!connected) throw std::runtime_error("the status benchmarks' robot did not connect");
  return robot;
}

// getStatus() from 1 or 4 threads at once while the cycle publishes. Total calls per second
// are items_per_second; the time is per call and thread.
void BM_GetStatus(benchmark::State& state) {
  ArRobot& robot = streamingRobot();
  std::uint64_t sum = 0;
  for (auto _ : state) {
    const ArRobotStatus s = robot.getStatus();
    sum += s.statusPackets;
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    state.counters["packets_during_run"] = static_cast<double>(robot.getStatus().statusPackets);
  }
}
BENCHMARK(BM_GetStatus)->Threads(1)->Threads(4)->UseRealTime()->MinTime(1.0);

// Keeps one thread calling `read` for as long as it lives.
class Reader {
 public:
  explicit Reader(std::function<void()> read)
      : thread_([this, read = std::move(read)] {
          while (!stop_.load(std::memory_order_relaxed)) read();
        }) {}
  ~Reader() {
    stop_ = true;
    thread_.join();
  }
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// What the cycle adds per packet for getStatus: building the status and publishing it, with
// a reader copying it all the while.
void BM_StatusPublish(benchmark::State& state) {
  aria_detail::StatusBoard board;
  aria_detail::RobotState robotState;
  robotState.update(proto::StatusPacket{});
  Reader reader([&] { benchmark::DoNotOptimize(board.read()); });
  for (auto _ : state) {
    ArRobotStatus s = aria_detail::toStatus(robotState);
    s.statusPackets = static_cast<std::uint64_t>(state.iterations());
    board.publish(s, 1);
  }
}
BENCHMARK(BM_StatusPublish);

// The status callbacks' dispatch for one packet, with state.range(0) callbacks that do
// nothing, and a reader thread calling getStatus on the same robot.
void BM_StatusCallbackDispatch(benchmark::State& state) {
  ArRobot robot;
  std::uint64_t calls = 0;
  for (int i = 0; i < state.range(0); ++i) {
    robot.addStatusCB([&calls](const ArRobotStatus& s) { calls += s.statusPackets; });
  }
  Reader reader([&] { benchmark::DoNotOptimize(robot.getStatus()); });
  const ArRobotStatus status = robot.getStatus();
  aria_detail::RobotImpl& impl = *aria_detail::Access::impl(&robot);
  for (auto _ : state) {
    impl.deliverStatus(status);
    benchmark::DoNotOptimize(calls);
  }
}
BENCHMARK(BM_StatusCallbackDispatch)->Arg(1)->Arg(4);

// Serial open through the first status packet, over a pseudo-terminal line at 115200 baud to
// robot-sim --device (a relay between two pseudo-terminals: no real line's byte time). One
// connect per repetition, as BM_Connect.
void BM_ConnectSerial(benchmark::State& state) {
  static testsupport::PtyLine line;
  static testsupport::DeviceSim device(line.robotEnd(), {"--period", "100"});
  for (auto _ : state) {
    ArSerialConnection serial;
    ArRobot robot;
    if (serial.open(line.clientEnd().c_str(), 115200) != ArSerialConnection::OPEN_OK) {
      state.SkipWithError("serial open failed");
      break;
    }
    robot.setDeviceConnection(&serial);
    if (!robot.blockingConnect()) {
      state.SkipWithError("serial connect failed");
      break;
    }
    state.PauseTiming();
    robot.stopRunning(true);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_ConnectSerial)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(50)
    ->ReportAggregatesOnly(true);

double cpuSeconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// A connected robot doing nothing for 10 s: the share of one core its cycle uses.
void BM_IdleConnectedCpu(benchmark::State& state) {
  for (auto _ : state) {
    ArTcpConnection connection;
    ArRobot robot;
    if (!connectToSim(state, connection, robot)) break;
    robot.runAsync(true);
    const double before = cpuSeconds();
    const auto start = steady_clock::now();
    std::this_thread::sleep_for(10s);
    const double wall = std::chrono::duration<double>(steady_clock::now() - start).count();
    state.counters["cpu_percent_of_one_core"] = 100.0 * (cpuSeconds() - before) / wall;
    robot.stopRunning(true);
  }
}
BENCHMARK(BM_IdleConnectedCpu)->Unit(benchmark::kSecond)->Iterations(1);

// Repeated benchmarks report the median of their repetitions only: a few slow outliers
// (scheduling, a loaded machine) move the mean and its deviation, not the median.
class MedianReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    std::vector<Run> kept;
    for (const Run& r : runs) {
      if (r.run_type != Run::RT_Aggregate || r.aggregate_name == "median") kept.push_back(r);
    }
    if (!kept.empty()) ConsoleReporter::ReportRuns(kept);
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  MedianReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
