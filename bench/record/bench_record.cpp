// What robot-record adds to a packet's trip: ping-pong of a small packet with an echo peer in
// this process, directly and through robot-record, one round trip per iteration. The
// counters p50_us and p99_us are the round trip's percentiles; the recorder's cost per
// packet is the difference to the direct run (each round trip crosses it twice).
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "arproto/Packet.h"
#include "testsupport/BuildPaths.h"
#include "testsupport/Process.h"
#include "testsupport/TcpClient.h"
#include "testsupport/TempDir.h"

namespace {

// Echoes every byte back, one connection after the other, until destroyed.
class Echo {
 public:
  Echo() {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port was left zero, so the kernel picks a free one at bind and getsockname reads it back
    // for port().
    socklen_t len = sizeof a;
    if (listen_ < 0 || ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(listen_, 4) != 0 ||
        ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      throw std::runtime_error("echo: cannot listen");
    }
    port_ = ntohs(a.sin_port);
    // Started last, because serve uses the listening socket at once.
    thread_ = std::thread([this] { serve(); });
  }
  // Nothing ever reads the eventfd, so after this one write it stays readable and ends both the
  // wait inside a connection and the wait for the next one. The descriptors are closed only after
  // the join, when the thread no longer polls them.
  ~Echo() {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(stop_, &one, sizeof one);
    thread_.join();
    ::close(listen_);
    ::close(stop_);
  }
  Echo(const Echo&) = delete;
  Echo& operator=(const Echo&) = delete;
  std::uint16_t port() const { return port_; }

 private:
  // Waits for fd or the stop descriptor; false on stop.
  bool wait(int fd) const {
    std::array<pollfd, 2> fds{{{fd, POLLIN, 0}, {stop_, POLLIN, 0}}};
    // With no timeout, poll returns negative only on failure, such as an interrupting signal, and
    // is then tried again.
    while (::poll(fds.data(), fds.size(), -1) < 0) {
    }
    return fds[1].revents == 0;
  }
  // Serves a single connection at a time: a second client sits in the listen backlog until the
  // first one closes.
  void serve() const {
    std::array<char, 4096> buf;
    while (wait(listen_)) {
      const int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      // Turns off Nagle's algorithm, which could hold back a small reply and distort the measured
      // times.
      const int on = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      ssize_t n = 0;
      // A closed peer gives 0 and an error a negative count; either ends this connection but not
      // the server.
      while (wait(fd) && (n = ::recv(fd, buf.data(), buf.size(), 0)) > 0) {
        if (::send(fd, buf.data(), static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) break;
      }
      ::close(fd);
    }
  }

  int listen_ = -1;
  int stop_ = ::eventfd(0, EFD_CLOEXEC);
  std::uint16_t port_ = 0;
  std::thread thread_;
};

// Both benchmarks share one server, started at the first call and stopped when the program's
// statics are destroyed.
Echo& echo() {
  static Echo e;
  return e;
}

// Sends one packet and waits for the same bytes before sending the next, so no two packets are
// ever in flight and each sample is one undisturbed round trip.
void pingPong(benchmark::State& state, std::uint16_t port) {
  auto client = testsupport::TcpClient::connect(port);
  if (!client) {
    state.SkipWithError("cannot connect");
    return;
  }
  const proto::Bytes packet = proto::encodeIntCommand(proto::cmd::ENABLE, 1);
  std::vector<double> us;
  // Reserved up front so that no reallocation falls within the measured loop.
  us.reserve(static_cast<std::size_t>(state.max_iterations));
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    if (!client->send(packet) ||
        client->readExactly(packet.size(), testsupport::after()) != packet) {
      state.SkipWithError("the echo did not come back");
      return;
    }
    us.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(us.begin(), us.end());
  // With 20000 sorted samples these are the elements at index 10000 and 19800.
  state.counters["p50_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[us.size() * 99 / 100];
}

void BM_RoundTripDirect(benchmark::State& state) { pingPong(state, echo().port()); }

void BM_RoundTripThroughRecorder(benchmark::State& state) {
  // Declared before the recorder so that it is destroyed after it, as the recorder's output file
  // lies in this directory.
  testsupport::TempDir dir;
  testsupport::Process recorder({testsupport::kRobotRecordPath, "--listen", "0", "--to",
                                 "127.0.0.1:" + std::to_string(echo().port()), "--out",
                                 dir.file("bench.jsonl")});
  // The first line printed is taken as the port number the recorder listens on, which is unknown
  // beforehand because it was started with port 0.
  const auto line = recorder.readLine();
  if (!line) {
    state.SkipWithError(("robot-record did not start: " + recorder.err()).c_str());
    return;
  }
  pingPong(state, static_cast<std::uint16_t>(std::stoi(*line)));
}

// Fixed and equal for both runs, so their percentiles rest on the same number of samples.
constexpr int kTrips = 20000;
BENCHMARK(BM_RoundTripDirect)->Iterations(kTrips)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_RoundTripThroughRecorder)
    ->Iterations(kTrips)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
