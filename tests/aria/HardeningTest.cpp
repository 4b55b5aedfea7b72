// Safety actions that must not wait for anything of the program's, per-thread bookkeeping
// that must not run out, forks and links that only look alive.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Aria.h"
#include "Helpers.h"
#include "Timings.h"
#include "aria/testing/RobotSim.h"
#include "arproto/FrameDecoder.h"
#include "arproto/Packet.h"
#include "arproto/Status.h"
#include "testsupport/Listener.h"
#include "testsupport/Sim.h"

using aria_test::LogCapture;
using testsupport::after;
using testsupport::isPacket;
using testsupport::Sim;
using namespace std::chrono_literals;

namespace {

// Holds whoever enters until it is opened, for `limit` at most: a log function or a
// callback that "takes seconds", without a sleep.
class Gate {
 public:
  explicit Gate(std::chrono::milliseconds limit) : limit_(limit) {}
  void pass() {
    std::unique_lock lock(mu_);
    ++inside_;
    cv_.notify_all();
    cv_.wait_for(lock, limit_, [&] { return open_; });
    --inside_;
    cv_.notify_all();
  }
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  bool waitInside(std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return inside_ > 0; });
  }
  bool waitEmpty(std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return inside_ == 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  const std::chrono::milliseconds limit_;
  int inside_ = 0;
  bool open_ = false;
};

// The log function, blocking on a gate once armed; every line kept.
class SlowLog {
 public:
  explicit SlowLog(Gate& gate) : gate_(gate) {
    Aria::setLogFunction([this](Aria::LogLevel, const char* line) {
      {
        std::lock_guard lock(mu_);
        text_ += std::string(line) + "\n";
      }
      if (armed_) gate_.pass();
    });
  }
  ~SlowLog() { Aria::setLogFunction(nullptr); }
  SlowLog(const SlowLog&) = delete;
  SlowLog& operator=(const SlowLog&) = delete;
  void arm() { armed_ = true; }
  std::string text() const {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  Gate& gate_;
  std::atomic<bool> armed_{false};
  mutable std::mutex mu_;
  std::string text_;
};

double firstAt(const testsupport::LogFile& log, const std::string& packet) {
  for (const auto& l : log.lines()) {
    if (isPacket(packet)(l)) return l.value("t", 0.0);
  }
  return -1;
}

struct Connected {
  ArTcpConnection connection;
  ArRobot robot;
  explicit Connected(int port) {
    EXPECT_EQ(connection.open("127.0.0.1", port), 0);
    EXPECT_TRUE(robot.setDeviceConnection(&connection));
    EXPECT_TRUE(robot.blockingConnect());
  }
};

// The dead-man's STOP goes out on time whatever its log line waits for, and so does a close's
// CLOSE: the log function here does not return for 20 s (or until the test ends).
TEST(SafetyFirst, StopAndCloseDoNotWaitForALogLine) {
  Gate gate(20s);
  SlowLog log(gate);
  Sim sim({"--period", "50"});
  Connected c(sim.port());
  c.robot.setMotionTimeout(300);
  c.robot.runAsync(true);
  ASSERT_TRUE(c.robot.enableMotors(true));
  log.arm();
  ASSERT_TRUE(c.robot.setVelocity(300));
  const bool stopped = sim.log().waitFor(isPacket("STOP"), after(5s)).has_value();
  EXPECT_TRUE(gate.waitInside()) << "the warning never reached the log function";
  // The cycle is still inside the log function: a close's CLOSE does not wait for it either.
  auto closing = std::async(std::launch::async, [&] { c.robot.stopRunning(true); });
  const bool closed = sim.log().waitFor(isPacket("CLOSE"), after(2s)).has_value();
  gate.open();
  closing.get();
  ASSERT_TRUE(stopped) << "no STOP while the log function was busy";
  EXPECT_TRUE(closed) << "no CLOSE while the log function was busy";
  const double late = firstAt(sim.log(), "STOP") - firstAt(sim.log(), "VEL") - 0.3;
  // Due 300 ms after VEL; the bound leaves room for a loaded machine, the log function's 20 s
  // would be far beyond it.
  EXPECT_LT(late, 1.0);
  EXPECT_NE(log.text().find("sent STOP (setMotionTimeout)"), std::string::npos) << log.text();
}

// A signal while the program's own code holds the robot's thread (the thread that takes
// signals when no other library thread waits) for 20 s, main waiting in the library meanwhile.
struct SignalCase {
  const char* name;
  const char* code;  // SignalProgram.cpp: none, log, log-before-init, status
  const char* wait;  // status, motion, until
  int sig;
  int watchers;  // signal watcher threads while it runs
};

void PrintTo(const SignalCase& c, std::ostream* os) { *os << c.name; }

class ASignalWhileProgramCodeRuns : public ::testing::TestWithParam<SignalCase> {};

// CLOSE reaches the robot within 1 s of the signal, and the process ends as any signal ends it
// (its status and line) without waiting for the program's code. A program without code of its
// own on the robot's thread starts no thread for this: main and the robot's thread alone.
TEST_P(ASignalWhileProgramCodeRuns, ClosesAtOnceAndEndsWithTheSignalsStatus) {
  const SignalCase& c = GetParam();
  Sim sim({"--period", "50"});
  testsupport::Process program(
      {testsupport::kSignalProgram, std::to_string(sim.port()), c.code, c.wait});
  const bool blocks = std::string(c.code) != "none";
  ASSERT_TRUE(program.waitForOutput("waiting\n")) << program.err();
  if (blocks) {
    ASSERT_TRUE(program.waitForOutput("blocked\n")) << program.err();
  }
  // The robot's thread alone, or it and the watcher.
  const std::string expected = "threads started " + std::to_string(1 + c.watchers) +
                               ", signal watchers " + std::to_string(c.watchers) + "\n";
  EXPECT_NE(program.out().find(expected), std::string::npos) << program.out();
  ASSERT_EQ(sim.log().count(isPacket("CLOSE")), 0u);

  ASSERT_TRUE(program.signal(c.sig));
  EXPECT_TRUE(sim.log().waitFor(isPacket("CLOSE"), after(1s)).has_value())
      << "no CLOSE within 1 s of the signal";
  // The program's code takes 20 s: an end that waited for it would come far later.
  EXPECT_EQ(program.wait(after(10s)), testsupport::ExitStatus::exitedWith(128 + c.sig))
      << program.err();
  const std::string name = c.sig == SIGINT ? "SIGINT" : "SIGTERM";
  EXPECT_NE(program.err().find("aria: caught " + name +
                               ": closed the robot connection, exiting with status " +
                               std::to_string(128 + c.sig)),
            std::string::npos)
      << program.err();
  EXPECT_EQ(program.err().find("the wait ended"), std::string::npos) << program.err();
}

const SignalCase kSignalCases[] = {
    {"LogFunction_SIGINT", "log", "status", SIGINT, 1},
    {"LogFunction_SIGTERM", "log", "status", SIGTERM, 1},
    {"LogFunctionSetBeforeInit_SIGTERM", "log-before-init", "status", SIGTERM, 1},
    {"StatusCallback_SIGINT", "status", "status", SIGINT, 1},
    {"StatusCallback_SIGTERM", "status", "status", SIGTERM, 1},
    {"StatusCallbackMainInWaitForMotion_SIGINT", "status", "motion", SIGINT, 1},
    {"StatusCallbackMainInWaitUntil_SIGTERM", "status", "until", SIGTERM, 1},
    {"NoProgramCode_SIGINT", "none", "status", SIGINT, 0},
};

INSTANTIATE_TEST_SUITE_P(SafetyFirst, ASignalWhileProgramCodeRuns,
                         ::testing::ValuesIn(kSignalCases),
                         [](const auto& p) { return std::string(p.param.name); });

// What ends a robot while its status callback is still running (for 100 s here).
struct EndCase {
  const char* name;
  void (*end)(std::unique_ptr<Connected>& c);
};

const EndCase kEnds[] = {
    {"StopRunning", [](std::unique_ptr<Connected>& c) { c->robot.stopRunning(true); }},
    {"Shutdown", [](std::unique_ptr<Connected>&) { Aria::shutdown(); }},
    {"Destroy", [](std::unique_ptr<Connected>& c) { c.reset(); }},
};

class BlockingCallback : public ::testing::TestWithParam<EndCase> {};

// CLOSE goes out at once; the callback is waited for 3 s, then left with a log line.
TEST_P(BlockingCallback, SendsCloseAtOnceAndWaitsABoundedTime) {
  Gate gate(100s);
  LogCapture log;
  Sim sim({"--period", "50"});
  auto c = std::make_unique<Connected>(sim.port());
  std::atomic<int> calls{0};
  c->robot.addStatusCB([&](const ArRobotStatus&) {
    ++calls;
    gate.pass();
  });
  c->robot.runAsync(true);
  ASSERT_TRUE(gate.waitInside());
  auto ended = std::async(std::launch::async, [&] { GetParam().end(c); });
  EXPECT_TRUE(sim.log().waitFor(isPacket("CLOSE"), after(2s)).has_value())
      << "no CLOSE while the callback runs";
  EXPECT_EQ(ended.wait_for(20s), std::future_status::ready) << "the end waits for the callback";
  EXPECT_NE(log.text().find("still runs after 3 s"), std::string::npos) << log.text();
  const int before = calls.load();
  gate.open();
  ASSERT_TRUE(gate.waitEmpty());
  ended.get();
  log.restore();
  EXPECT_EQ(calls.load(), before);  // nothing more once ended
  c.reset();
}

INSTANTIATE_TEST_SUITE_P(Ends, BlockingCallback, ::testing::ValuesIn(kEnds),
                         [](const auto& p) { return std::string(p.param.name); });

// One thread waiting in turn on N robots sees each packet once: no table of a fixed size
// forgets a robot and hands its last packet out again.
class ManyRobots : public ::testing::TestWithParam<int> {};

TEST_P(ManyRobots, OneWaitingThreadSeesEachPacketOnce) {
  const int n = GetParam();
  // The library's own handshake step wait, not this binary's quick one: on a loaded machine a
  // robot-sim of 34 robots answers some SYNC0s later than 250 ms.
  aria_detail::Timings libraryStepWait = aria_detail::timings();
  libraryStepWait.stepWait = aria_detail::Timings{}.stepWait;
  const aria_test::ScopedTimings stepWait(libraryStepWait);
  constexpr int kPerSim = 34;  // robot-sim's --robots takes up to 35
  std::vector<std::unique_ptr<aria::testing::RobotSim>> sims;
  std::vector<int> ports;
  for (int left = n; left > 0; left -= kPerSim) {
    sims.push_back(std::make_unique<aria::testing::RobotSim>(aria::testing::Options()
                                                                 .binary(testsupport::kRobotSimPath)
                                                                 .robots(std::min(left, kPerSim))
                                                                 .args({"--period", "100"})
                                                                 .startTimeout(30s)));
    const auto& p = sims.back()->ports();
    ports.insert(ports.end(), p.begin(), p.end());
  }
  ASSERT_EQ(static_cast<int>(ports.size()), n);
  std::vector<std::unique_ptr<Connected>> robots;
  for (int port : ports) {
    robots.push_back(std::make_unique<Connected>(port));
    ASSERT_TRUE(robots.back()->robot.isConnected());
    robots.back()->robot.runAsync(true);
  }
  std::vector<std::uint64_t> last(static_cast<std::size_t>(n), 0);
  int returned = 0, repeats = 0;
  rusage before{}, after{};
  getrusage(RUSAGE_THREAD, &before);
  const auto start = std::chrono::steady_clock::now();
  // Rounds of one wait per robot, each for a packet newer than this thread's last of it.
  for (int round = 0; round < 10; ++round) {
    for (std::size_t i = 0; i < robots.size(); ++i) {
      ArRobotStatus s{};
      ASSERT_TRUE(robots[i]->robot.waitForStatus(5000, s)) << "robot " << i;
      ++returned;
      if (s.statusPackets <= last[i]) ++repeats;  // the same packet again
      last[i] = s.statusPackets;
    }
  }
  getrusage(RUSAGE_THREAD, &after);
  const auto cpu = std::chrono::seconds(after.ru_utime.tv_sec + after.ru_stime.tv_sec -
                                        before.ru_utime.tv_sec - before.ru_stime.tv_sec) +
                   std::chrono::microseconds(after.ru_utime.tv_usec + after.ru_stime.tv_usec -
                                             before.ru_utime.tv_usec - before.ru_stime.tv_usec);
  const auto wall = std::chrono::steady_clock::now() - start;
  RecordProperty(
      "waiting_thread_cpu_ms",
      static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(cpu).count()));
  std::printf("%d robots: %d waits in %.2f s, the waiting thread used %.1f ms of CPU\n", n,
              returned, std::chrono::duration<double>(wall).count(),
              std::chrono::duration<double, std::milli>(cpu).count());
  EXPECT_EQ(repeats, 0) << "of " << returned << " waits";
  for (auto& r : robots) r->robot.stopRunning(true);
}

INSTANTIATE_TEST_SUITE_P(Counts, ManyRobots, ::testing::Values(1, 16, 17, 100),
                         [](const auto& p) { return std::to_string(p.param) + "Robots"; });

#if defined(__SANITIZE_THREAD__)
constexpr bool kThreadsAfterFork = false;  // ThreadSanitizer ends a forked child that starts one
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool kThreadsAfterFork = false;
#else
constexpr bool kThreadsAfterFork = true;
#endif
#else
constexpr bool kThreadsAfterFork = true;
#endif

// A fork while another thread is inside the log function: the child's own logging, dead-man
// and close work (the turn held by a thread the child does not have is not inherited).
TEST(Fork, TheChildDoesNotInheritTheLogTurnOfAnotherThread) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Gate gate(20s);
  SlowLog log(gate);
  log.arm();
  Sim sim({"--period", "50"});
  // Another thread logs and stays inside the log function (a connect to nothing listening).
  std::thread logger([] {
    ArTcpConnection nowhere;
    (void)nowhere.open("127.0.0.1", 1);
    ArRobot lonely("lonely");
    lonely.setDeviceConnection(&nowhere);
    (void)lonely.blockingConnect();
  });
  ASSERT_TRUE(gate.waitInside());
  const pid_t child = fork();
  if (child == 0) {
    alarm(20);                      // a child stuck in the library ends
    Aria::setLogFunction(nullptr);  // waits for the turn: the parent's holder is not here
    ArTcpConnection connection;
    ArRobot robot("child");
    if (connection.open("127.0.0.1", sim.port()) != 0) _exit(3);
    robot.setDeviceConnection(&connection);
    if (!robot.blockingConnect()) _exit(4);
    ArRobot unset("unset");
    if (unset.blockingConnect()) _exit(6);  // one line to standard error
    if (kThreadsAfterFork) {
      robot.setMotionTimeout(100);
      robot.runAsync(true);
      robot.enableMotors(true);
      robot.setVelocity(100);
      // A second of packets: the dead-man's STOP (its warning on standard error) goes out.
      for (int i = 0; i < 20; ++i) {
        if (!robot.waitForStatus(5000)) _exit(5);
      }
    }
    robot.stopRunning(true);
    _exit(0);
  }
  ASSERT_GT(child, 0);
  int status = -1;
  waitpid(child, &status, 0);  // the child's alarm bounds it
  gate.open();
  logger.join();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  if (kThreadsAfterFork) {
    EXPECT_TRUE(sim.log().waitFor(isPacket("STOP"), after(5s)).has_value());
  }
  EXPECT_TRUE(sim.log().waitFor(isPacket("CLOSE"), after(5s)).has_value());
}

// A server that answers the handshake, sends one status packet, then only frames of another
// type: the link is frozen as far as the robot's state goes, and must read as lost.
TEST(FrozenLink, FramesThatAreNotStatusPacketsDoNotKeepItAlive) {
  const testsupport::Listener listener;
  std::atomic<bool> done{false};
  std::thread server([&] {
    const int fd = listener.accept();
    if (fd < 0) return;
    proto::FrameDecoder decoder;
    std::vector<proto::Bytes> bodies;
    int stage = 0;  // SYNC0, SYNC1, SYNC2 answered; 3: waiting for OPEN; 4: open
    const auto put = [&](const proto::Bytes& b) {
      (void)!::send(fd, b.data(), b.size(), MSG_NOSIGNAL);
    };
    while (!done) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 50) > 0) {
        std::uint8_t buf[512];
        const ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        decoder.feed(std::span(buf, static_cast<std::size_t>(n)), bodies);
        // SYNC1 and OPEN share a number: the stage tells them apart.
        for (const auto& b : bodies) {
          if (stage < 2 && b[0] == stage) {
            put(proto::frame(proto::Bytes{b[0]}));
            ++stage;
          } else if (stage == 2 && b[0] == 2) {
            put(proto::encodeSync2Reply({"frozen", "Test", "x"}));
            ++stage;
          } else if (stage == 3 && b[0] == proto::cmd::OPEN) {
            put(proto::frame(proto::encodeStatusBody(proto::StatusPacket{})));
            ++stage;
          }
        }
        bodies.clear();
      } else if (stage == 4) {
        put(proto::frame(proto::Bytes{0x99, 1, 2, 3}));
      }
    }
    close(fd);
  });
  LogCapture log;
  Connected c(listener.port());
  aria_test::Counter lost;
  c.robot.addDisconnectOnErrorCB([&] { lost.add(); });
  c.robot.runAsync(true);
  EXPECT_TRUE(lost.waitFor(1, 10s)) << "0x99 frames kept the link connected";
  EXPECT_FALSE(c.robot.isConnected());
  EXPECT_NE(log.text().find("no valid packet"), std::string::npos) << log.text();
  done = true;
  server.join();
}

}  // namespace
