// robot-sim as a whole under load: a world of W walls and W boxes, N robots each driven by a
// client of its own (VEL and RVEL changing twice a second), and the view open (/api/world
// fetched once, a poller of /api/state at the page's rate, 20 a second, and one /api/events
// stream). Prints the status period seen by the clients (p50, p99, max over every robot's
// gaps) and robot-sim's CPU time over the run (utime + stime from /proc/PID/stat) as a share
// of one core.
//
//   fleet_load [--walls W] [--robots N] [--seconds S] [--no-view] [--sim PATH]
//     (default: 10000 walls and 10000 boxes, 35 robots, 20 s, the view open, the robot-sim
//     built beside this program)
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "ClutteredWorld.h"
#include "arproto/Packet.h"
#include "testsupport/Process.h"
#include "testsupport/Sim.h"
#include "testsupport/TcpClient.h"
#include "testsupport/TempDir.h"

namespace {

using Clock = std::chrono::steady_clock;
using testsupport::after;

double cpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Fields after the command name, which may hold spaces: state is field 3, utime 14.
  std::istringstream rest(text.substr(text.rfind(')') + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

int connectTo(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    throw std::runtime_error(std::string("cannot connect to the view: ") + std::strerror(errno));
  }
  return fd;
}

// Reads one HTTP response to its end (the view closes after each one); bytes read.
std::size_t get(int port, const char* path) {
  const int fd = connectTo(port);
  const std::string request =
      std::string("GET ") + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  std::size_t total = 0;
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) > 0) {
    char buf[65536];
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) total += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return total;
}

double percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(q * double(v.size())))];
}

int run(int argc, char** argv) {
  std::size_t walls = 10'000, robots = 35;
  double seconds = 20;
  bool view = true;
  std::string sim = testsupport::kRobotSimPath;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const auto value = [&]() -> std::string {
      if (i + 1 >= argc) throw std::invalid_argument(a + " needs a value");
      return argv[++i];
    };
    if (a == "--walls") {
      walls = std::stoul(value());
    } else if (a == "--robots") {
      robots = std::stoul(value());
    } else if (a == "--seconds") {
      seconds = std::stod(value());
    } else if (a == "--no-view") {
      view = false;
    } else if (a == "--sim") {
      sim = value();
    } else {
      std::fprintf(stderr, "fleet_load: unknown option %s\n", a.c_str());
      return 2;
    }
  }
  testsupport::TempDir dir;
  const std::string worldFile =
      dir.write("world.json", bench::clutter(walls, walls, robots).json());
  std::vector<std::string> args{sim,       "--port", "0", "--robots", std::to_string(robots),
                                "--world", worldFile};
  if (view) args.insert(args.end(), {"--view", "0"});
  testsupport::Process proc(args);
  std::vector<int> ports;
  while (ports.size() < robots) {
    const auto line = proc.readLine(after(std::chrono::seconds(60)));
    if (!line) {
      std::fprintf(stderr, "fleet_load: robot-sim did not start: %s\n", proc.err().c_str());
      return 1;
    }
    ports.push_back(std::stoi(*line));
  }
  int viewPort = 0;
  if (view) {
    const std::string tag = "view on http://127.0.0.1:";
    if (!proc.waitForError(tag, after(std::chrono::seconds(10)))) return 1;
    viewPort = std::stoi(proc.err().substr(proc.err().find(tag) + tag.size()));
  }
  std::vector<testsupport::TcpClient> clients;
  for (int port : ports) {
    auto c = testsupport::TcpClient::connect(static_cast<std::uint16_t>(port));
    if (!c || !c->handshake()) {
      std::fprintf(stderr, "fleet_load: no handshake on port %d\n", port);
      return 1;
    }
    c->send(proto::encodeIntCommand(proto::cmd::ENABLE, 1));
    clients.push_back(std::move(*c));
  }

  std::atomic<bool> stop{false};
  std::atomic<std::size_t> polls{0}, streamed{0};
  std::vector<std::thread> viewers;
  std::size_t worldBytes = 0;
  // Reserved: growing it inside emplace_back gives GCC 12 a false -Warray-bounds (Release).
  viewers.reserve(2);
  if (view) {
    worldBytes = get(viewPort, "/api/world");  // once, as the page does at load
    viewers.emplace_back([&] {
      auto next = Clock::now();
      while (!stop) {
        get(viewPort, "/api/state");
        ++polls;
        next += std::chrono::milliseconds(50);
        std::this_thread::sleep_until(next);
      }
    });
    viewers.emplace_back([&] {
      const int fd = connectTo(viewPort);
      const std::string request = "GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
      char buf[65536];
      while (!stop) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 200) <= 0) continue;
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        streamed += static_cast<std::size_t>(n);
      }
      ::close(fd);
    });
  }

  // One thread reads every robot's stream and stamps each status packet as it arrives.
  std::vector<std::vector<double>> gaps(robots);
  std::vector<Clock::time_point> last(robots);
  std::vector<bool> seen(robots, false);
  std::mt19937 rng(3);
  std::uniform_int_distribution<int> speed(150, 400), spin(-40, 40);
  const double cpu0 = cpuSeconds(proc.pid());
  const auto t0 = Clock::now();
  const auto end =
      t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  auto nextDrive = t0;
  int flip = 1;
  std::vector<pollfd> fds(robots);
  while (Clock::now() < end) {
    if (Clock::now() >= nextDrive) {
      flip = -flip;  // backwards every other turn, so that stalled robots come free
      for (auto& c : clients) {
        c.send(
            proto::encodeIntCommand(proto::cmd::VEL, static_cast<std::int16_t>(flip * speed(rng))));
        c.send(proto::encodeIntCommand(proto::cmd::RVEL, static_cast<std::int16_t>(spin(rng))));
      }
      nextDrive += std::chrono::milliseconds(500);
    }
    for (std::size_t k = 0; k < robots; ++k) fds[k] = {clients[k].fd(), POLLIN, 0};
    if (poll(fds.data(), fds.size(), 50) <= 0) continue;
    const auto now = Clock::now();
    for (std::size_t k = 0; k < robots; ++k) {
      if (!(fds[k].revents & POLLIN)) continue;
      while (const auto body = clients[k].readPacket(now)) {
        if (body->empty() || ((*body)[0] & 0xF0) != 0x30) continue;
        if (seen[k])
          gaps[k].push_back(std::chrono::duration<double, std::milli>(now - last[k]).count());
        last[k] = now;
        seen[k] = true;
      }
    }
  }
  const double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
  const double cpu = cpuSeconds(proc.pid()) - cpu0;
  stop = true;
  for (auto& t : viewers) t.join();

  std::vector<double> all;
  double worstP99 = 0;
  for (const auto& g : gaps) {
    all.insert(all.end(), g.begin(), g.end());
    worstP99 = std::max(worstP99, percentile(g, 0.99));
  }
  std::printf(
      "walls %zu boxes %zu robots %zu view %s: status period ms p50 %.1f p99 %.1f max %.1f "
      "(worst robot's p99 %.1f, %zu gaps); robot-sim CPU %.1f %% of one core over %.1f s",
      walls, walls, robots, view ? "open" : "closed", percentile(all, 0.5), percentile(all, 0.99),
      all.empty() ? 0.0 : *std::max_element(all.begin(), all.end()), worstP99, all.size(),
      100 * cpu / elapsed, elapsed);
  if (view) {
    std::printf("; view: world %.1f MB once, %zu states polled, %.1f MB streamed",
                double(worldBytes) / 1e6, polls.load(), double(streamed) / 1e6);
  }
  std::printf("\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "fleet_load: %s\n", e.what());
    return 1;
  }
}
