// robot-sim under hostile HTTP clients on its view: floods of header bytes and bodies, more
// slow connections than it has descriptors, and slow clients at a signal. The real binary,
// measured from outside (/proc).
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testsupport/Http.h"
#include "testsupport/Sim.h"
#include "testsupport/TcpClient.h"

namespace {

using namespace std::chrono_literals;
using proto::Bytes;
using testsupport::after;
using testsupport::ExitStatus;
using testsupport::Process;
using testsupport::TcpClient;

// The view's port from "robot-sim: view on http://127.0.0.1:PORT/".
std::uint16_t viewPort(Process& p) {
  std::uint16_t port = 0;
  const std::string mark = "view on http://127.0.0.1:";
  p.waitUntil([&] {
    const std::string& err = p.err();
    const auto at = err.find(mark);
    if (at == std::string::npos || err.find('\n', at) == std::string::npos) return false;
    port = static_cast<std::uint16_t>(std::atoi(err.c_str() + at + mark.size()));
    return true;
  });
  return port;
}

// Resident memory in KiB (VmRSS), 0 when the process is gone.
long residentKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return 0;
}

// User and system CPU time in seconds.
double cpuSeconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  std::istringstream fields(all.substr(all.rfind(')') + 2));
  std::string skip;
  for (int i = 3; i < 14; ++i) fields >> skip;  // state .. cmajflt
  double user = 0, system = 0;
  fields >> user >> system;
  return (user + system) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

std::size_t openDescriptors(pid_t pid) {
  std::error_code ec;
  const std::filesystem::directory_iterator fds("/proc/" + std::to_string(pid) + "/fd", ec);
  return ec ? 0 : static_cast<std::size_t>(std::distance(fds, {}));
}

bool sendText(TcpClient& c, const std::string& text) {
  return c.send(Bytes(text.begin(), text.end()));
}

std::string stateRequest(std::uint16_t port) {
  return "GET /api/state HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\nConnection: close\r\n\r\n";
}

// GET /api/state until it answers 200: the view counts closed connections out as it sees
// their end, not at once. Each try is a whole exchange; the status of the last one.
int stateOnceServed(std::uint16_t port) {
  const auto deadline = after();
  int status = 0;
  while (status != 200 && std::chrono::steady_clock::now() < deadline) {
    const auto reply = testsupport::httpExchange(port, stateRequest(port), deadline);
    status = reply ? reply->status : 0;
  }
  return status;
}

struct Flood {
  const char* name;
  std::string head;   // sent first ("{P}": the view's port)
  std::string chunk;  // then repeated up to kFloodBytes, or until the server closes
};

constexpr std::size_t kFloodBytes = 300u << 20;
// Over robot-sim's resident memory before the flood: buffers for 64 connections of 16 KiB
// headers and 4 KiB bodies, and the allocator's slack (sanitizer builds included).
constexpr long kMaxGrowthKiB = 48L * 1024;

std::string withPort(std::string s, std::uint16_t port) {
  for (auto at = s.find("{P}"); at != std::string::npos; at = s.find("{P}")) {
    s.replace(at, 3, std::to_string(port));
  }
  return s;
}

TEST(HostileView, HeaderAndBodyFloodsLeaveMemoryBoundedAndTheViewServing) {
  const Flood floods[] = {
      {"300 MB of short header lines", "GET /api/state HTTP/1.1\r\nHost: 127.0.0.1:{P}\r\n",
       std::string("X-A: b\r\n")},
      {"one header line of 300 MB",
       "GET / HTTP/1.1\r\nHost: 127.0.0.1:{P}\r\nX-Long: ", std::string(65536, 'a')},
      {"1 TB declared, unknown route",
       "POST /nowhere HTTP/1.1\r\nHost: 127.0.0.1:{P}\r\nContent-Length: 1099511627776\r\n\r\n",
       std::string(65536, 'z')},
      {"1 TB declared, write route",
       "POST /api/pause HTTP/1.1\r\nHost: 127.0.0.1:{P}\r\nContent-Type: application/json\r\n"
       "Content-Length: 1099511627776\r\n\r\n",
       std::string(65536, ' ')},
      {"1 TB declared, a GET route",
       "GET /api/state HTTP/1.1\r\nHost: 127.0.0.1:{P}\r\nContent-Length: 1099511627776\r\n\r\n",
       std::string(65536, 'z')},
      {"chunked without end, write route",
       "POST /api/pause HTTP/1.1\r\nHost: 127.0.0.1:{P}\r\nContent-Type: application/json\r\n"
       "Transfer-Encoding: chunked\r\n\r\n",
       "10000\r\n" + std::string(65536, ' ') + "\r\n"},
  };
  testsupport::Sim sim({"--view", "0"}, 0, false);
  const std::uint16_t port = viewPort(sim.process());
  ASSERT_NE(port, 0) << sim.process().err();
  const pid_t pid = sim.process().pid();
  const long before = residentKiB(pid);
  for (const Flood& f : floods) {
    SCOPED_TRACE(f.name);
    auto c = TcpClient::connect(port, after());
    ASSERT_TRUE(c);
    std::size_t sent = 0;
    long peak = residentKiB(pid);
    bool refused = !sendText(*c, withPort(f.head, port));
    const auto deadline = after(60s);
    while (!refused && sent < kFloodBytes && std::chrono::steady_clock::now() < deadline) {
      refused = !sendText(*c, f.chunk);
      sent += f.chunk.size();
      if (sent % (4u << 20) < f.chunk.size()) peak = std::max(peak, residentKiB(pid));
    }
    peak = std::max(peak, residentKiB(pid));
    std::printf("[ figure ] %s: %zu bytes taken before the view closed; VmRSS %ld -> %ld KiB\n",
                f.name, sent, before, peak);
    EXPECT_TRUE(refused) << "all " << sent << " bytes were taken";
    EXPECT_LT(peak - before, kMaxGrowthKiB) << "VmRSS " << before << " -> " << peak << " KiB";
    const auto reply = testsupport::httpExchange(port, stateRequest(port));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
  }
  EXPECT_EQ(sim.stop(), ExitStatus::exitedWith(0));
}

// What is refused, before any body is read, with which status.
TEST(HostileView, OversizeHeadersAndUnwantedBodiesGetTheirStatus) {
  testsupport::Sim sim({"--view", "0"}, 0, false);
  const std::uint16_t port = viewPort(sim.process());
  ASSERT_NE(port, 0);
  std::string manyFields = "GET /api/state HTTP/1.1\r\nHost: 127.0.0.1:{P}\r\n";
  for (int i = 0; i < 101; ++i) manyFields += "X-" + std::to_string(i) + ": 1\r\n";
  const struct {
    const char* name;
    std::string request;
    int status;
  } cases[] = {
      {"header of 17 KiB",
       "GET /api/state HTTP/1.1\r\nHost: 127.0.0.1:{P}\r\nX: " + std::string(17 << 10, 'a') +
           "\r\n\r\n",
       431},
      {"101 fields", manyFields + "\r\n", 431},
      {"body on a GET route",
       "GET /api/state HTTP/1.1\r\nHost: 127.0.0.1:{P}\r\nContent-Length: 5\r\n\r\nhello", 413},
      {"chunked body on a GET route",
       "GET / HTTP/1.1\r\nHost: 127.0.0.1:{P}\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0"
       "\r\n\r\n",
       411},
      {"chunked write",
       "POST /api/pause HTTP/1.1\r\nHost: 127.0.0.1:{P}\r\nContent-Type: application/json\r\n"
       "Transfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n",
       411},
      {"declared 1 TB on a write route",
       "POST /api/pause HTTP/1.1\r\nHost: 127.0.0.1:{P}\r\nContent-Type: application/json\r\n"
       "Content-Length: 1099511627776\r\n\r\n{}",
       413},
      {"unknown route with a body",
       "POST /x HTTP/1.1\r\nHost: 127.0.0.1:{P}\r\nContent-Length: 1099511627776\r\n\r\n", 404},
      {"POST on the page", "POST / HTTP/1.1\r\nHost: 127.0.0.1:{P}\r\nContent-Length: 0\r\n\r\n",
       405},
      // Without a Content-Length a write has no body as far as HTTP goes: said so, not
      // answered "not JSON" (or taken as an empty one).
      {"write without Content-Length",
       "POST /api/robots/0/place HTTP/1.1\r\nHost: 127.0.0.1:{P}\r\n"
       "Content-Type: application/json\r\n\r\n",
       411},
      {"bodiless write without Content-Length",
       "POST /api/pause HTTP/1.1\r\nHost: 127.0.0.1:{P}\r\nContent-Type: application/json\r\n\r\n",
       411},
      {"not HTTP", "\x16\x03\x01\x02\x05\x01\x07\x01\xfc\x03\x03\r\n\r\n", 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto reply = testsupport::httpExchange(port, withPort(c.request, port));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, c.status) << reply->head << "\n" << reply->body;
    EXPECT_EQ(reply->header("Cache-Control"), "no-store");
  }
  // The page and the state keep their headers.
  for (const char* target : {"/", "/api/state"}) {
    const auto reply = testsupport::httpRequest(
        port, "GET", target, {"Host: 127.0.0.1:" + std::to_string(port)}, "", after());
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->header("Cache-Control"), "no-store");
    EXPECT_EQ(reply->header("X-Content-Type-Options"), "nosniff");
  }
}

// A connection that has sent part of a request and then nothing.
std::optional<TcpClient> slowClient(std::uint16_t port) {
  auto c = TcpClient::connect(port, after());
  if (c && !sendText(*c, "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n")) return std::nullopt;
  return c;
}

// robot-sim under a descriptor limit, with its robot port and view port.
struct Limited {
  explicit Limited(const std::string& nofile)
      : process({"/usr/bin/prlimit", "--nofile=" + nofile, testsupport::kRobotSimPath, "--port",
                 "0", "--view", "0"}) {
    const auto line = process.readLine(after());
    robot = static_cast<std::uint16_t>(line ? std::atoi(line->c_str()) : 0);
    view = viewPort(process);
  }
  Process process;
  std::uint16_t robot = 0, view = 0;
};

TEST(HostileView, OutOfDescriptorsTheRobotPortRestsThenServesAgainWithoutSpinning) {
  // Soft and hard limit alike: robot-sim cannot raise it.
  Limited sim("48:48");
  ASSERT_NE(sim.robot, 0) << sim.process.err();
  ASSERT_NE(sim.view, 0) << sim.process.err();
  std::vector<TcpClient> slow;
  // More than the table holds: the last ones wait in the view's backlog.
  for (int i = 0; i < 60; ++i) {
    auto c = slowClient(sim.view);
    ASSERT_TRUE(c);
    slow.push_back(std::move(*c));
  }
  // The table is full once robot-sim holds as many descriptors as it may; the view says so
  // on standard error (which wakes this wait), and the count holds for a view that does not.
  ASSERT_TRUE(sim.process.waitUntil([&] {
    return sim.process.err().find("view: accept failed") != std::string::npos ||
           openDescriptors(sim.process.pid()) >= 48;
  })) << openDescriptors(sim.process.pid())
      << " descriptors\n"
      << sim.process.err();
  // A descriptor robot-sim held for a moment when the view's accept failed may be free again:
  // then the robot client is served, and given back for more slow clients, until robot-sim
  // says that accepting it failed. Each round ends on a line of robot-sim's, never a timer.
  std::optional<TcpClient> robot;
  for (int round = 0;; ++round) {
    ASSERT_LT(round, 10) << sim.process.err();
    const std::size_t from = sim.process.err().size();
    const auto since = [&](const char* text) {
      return sim.process.err().find(text, from) != std::string::npos;
    };
    robot = TcpClient::connect(sim.robot, after());  // the kernel's backlog takes it
    ASSERT_TRUE(robot);
    ASSERT_TRUE(sim.process.waitUntil([&] {
      return since("robot-sim: accept failed") || since(" connected\n");
    })) << sim.process.err();
    if (since("robot-sim: accept failed")) break;
    robot.reset();
    ASSERT_TRUE(sim.process.waitUntil([&] { return since(" left ("); })) << sim.process.err();
    for (int i = 0; i < 8; ++i) {
      auto c = slowClient(sim.view);
      ASSERT_TRUE(c);
      slow.push_back(std::move(*c));
    }
  }

  // Out of descriptors for 3 s: robot-sim neither spins nor fills its standard error.
  const double cpu = cpuSeconds(sim.process.pid());
  const std::size_t errBytes = sim.process.err().size();
  const auto window = std::chrono::steady_clock::now();
  EXPECT_FALSE(
      sim.process.waitUntil([&] { return sim.process.err().size() > errBytes + 4096; }, after(3s)))
      << sim.process.err().substr(errBytes, 4096);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - window).count();
  const double used = cpuSeconds(sim.process.pid()) - cpu;
  std::printf("[ figure ] out of descriptors: %.2f s of CPU in %.2f s, %zu bytes of stderr\n", used,
              seconds, sim.process.err().size() - errBytes);
  EXPECT_LT(used, 0.2 * seconds);
  EXPECT_EQ(sim.process.err().find("(1 times"), std::string::npos) << sim.process.err();

  // The slow clients go: the robot client in the backlog is served, and the view again.
  slow.clear();
  EXPECT_TRUE(robot->handshake(after())) << sim.process.err();
  EXPECT_EQ(stateOnceServed(sim.view), 200);
  sim.process.signal(SIGTERM);
  EXPECT_EQ(sim.process.wait(), ExitStatus::exitedWith(0));
}

TEST(HostileView, TheViewHoldsAtMost64ConnectionsAndTheSoftLimitIsRaised) {
  // A soft limit of 32 would not hold 64 view connections and a robot; the hard one does.
  Limited sim("32:4096");
  ASSERT_NE(sim.robot, 0) << sim.process.err();
  ASSERT_NE(sim.view, 0) << sim.process.err();
  std::vector<TcpClient> slow;
  for (int i = 0; i < 64; ++i) {
    auto c = slowClient(sim.view);
    ASSERT_TRUE(c);
    slow.push_back(std::move(*c));
  }
  // The 65th is turned away at once, long before any request deadline.
  const auto started = std::chrono::steady_clock::now();
  const auto excess = testsupport::httpExchange(sim.view, stateRequest(sim.view), after(5s));
  ASSERT_TRUE(excess);
  EXPECT_EQ(excess->status, 503) << excess->head;
  std::printf("[ figure ] the 65th view connection refused in %.1f ms\n",
              std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started)
                  .count());
  auto robot = TcpClient::connect(sim.robot, after());
  ASSERT_TRUE(robot);
  EXPECT_TRUE(robot->handshake(after())) << sim.process.err();
  EXPECT_EQ(sim.process.err().find("accept failed"), std::string::npos) << sim.process.err();
  slow.clear();
  EXPECT_EQ(stateOnceServed(sim.view), 200);
}

// Sends one byte every 2 s to each client until stopped or 20 s have passed.
class Trickler {
 public:
  explicit Trickler(std::vector<TcpClient>& clients)
      : thread_([this, &clients] {
          const auto end = after(20s);
          std::unique_lock lock(mutex_);
          while (!stop_ && std::chrono::steady_clock::now() < end) {
            for (TcpClient& c : clients) sendText(c, "x");
            wake_.wait_for(lock, 2s, [this] { return stop_; });
          }
        }) {}
  ~Trickler() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }
  Trickler(const Trickler&) = delete;
  Trickler& operator=(const Trickler&) = delete;

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::thread thread_;
};

TEST(HostileView, SignalsEndRobotSimAtOnceWhateverHttpClientsDo) {
  for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(sig);
    testsupport::Sim sim({"--view", "0"}, 0, false);
    const std::uint16_t port = viewPort(sim.process());
    ASSERT_NE(port, 0);
    auto robot = TcpClient::connect(static_cast<std::uint16_t>(sim.port()), after());
    ASSERT_TRUE(robot);
    ASSERT_TRUE(robot->handshake(after()));
    std::vector<TcpClient> slow;
    for (int i = 0; i < 50; ++i) {
      auto c = slowClient(port);
      ASSERT_TRUE(c);
      slow.push_back(std::move(*c));
    }
    // Event streams that nobody reads: their socket buffers fill up.
    std::vector<TcpClient> stalled;
    for (int i = 0; i < 2; ++i) {
      auto c = TcpClient::connect(port, after());
      ASSERT_TRUE(c);
      ASSERT_TRUE(sendText(*c, "GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
      stalled.push_back(std::move(*c));
    }
    Trickler trickle(slow);
    const auto signalled = std::chrono::steady_clock::now();
    ASSERT_TRUE(sim.process().signal(sig));
    // The clients trickle for 20 s: an exit that waited for them would come after this.
    const ExitStatus status = sim.process().wait(after(5s));
    const double took =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - signalled)
            .count();
    std::printf("[ figure ] signal %d: exited %.0f ms after it\n", sig, took);
    EXPECT_EQ(status, ExitStatus::exitedWith(0));
    // The robot's client saw its connection closed.
    EXPECT_TRUE(robot->readPacketsUntilEnd(after(1s)));
  }
}

// A request has 10 s from the connection to the end of its body, however its bytes come.
TEST(HostileView, AClientSendingAByteEveryTwoSecondsIsCutOff) {
  testsupport::Sim sim({"--view", "0"}, 0, false);
  const std::uint16_t port = viewPort(sim.process());
  ASSERT_NE(port, 0);
  std::vector<TcpClient> slow;
  auto c = slowClient(port);
  ASSERT_TRUE(c);
  slow.push_back(std::move(*c));
  const auto started = std::chrono::steady_clock::now();
  Trickler trickle(slow);
  // Before the trickle ends (20 s): the view closed on a client that was still sending.
  const bool ended = testsupport::detail::waitFd(slow[0].fd(), POLLIN, after(18s));
  std::printf("[ figure ] a byte every 2 s: %s after %.1f s\n", ended ? "cut off" : "still open",
              std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
  EXPECT_TRUE(ended);
  char byte = 0;
  EXPECT_LE(recv(slow[0].fd(), &byte, 1, MSG_DONTWAIT), 0);
}

}  // namespace
