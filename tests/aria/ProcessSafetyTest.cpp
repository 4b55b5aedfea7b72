// The library at the edges of the process: the descriptors it opens, the CLOSE a caught signal
// sends while main may be tearing everything down, and a signal main gets to first.
#include <fcntl.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "Aria.h"
#include "RobotCycle.h"
#include "Signals.h"
#include "testsupport/Sim.h"

using testsupport::isEvent;
using testsupport::isPacket;
using testsupport::Sim;

namespace {

// Without the descriptor the listing itself used.
std::set<int> openDescriptors() {
  std::set<int> fds;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    fds.insert(std::stoi(entry.path().filename().string()));
  }
  std::erase_if(fds, [](int fd) { return ::fcntl(fd, F_GETFD) == -1; });
  return fds;
}

struct Descriptor {
  int fd;
  std::string target;  // what /proc/self/fd/N points to
  bool closeOnExec;
};

// Started as a daemon or cron job may start a program: standard input, output and error
// closed. The library's wake-up descriptor and socket must not become 0, 1 or 2, or the
// program's output would go into the robot link.
TEST(Descriptors, NeverAStandardStreamAndAllCloseOnExec) {
  Sim sim;
  const std::set<int> before = openDescriptors();
  std::fflush(stdout);
  std::fflush(stderr);
  int saved[3];
  for (int fd = 0; fd < 3; ++fd) saved[fd] = ::fcntl(fd, F_DUPFD_CLOEXEC, 10);
  for (int fd = 0; fd < 3; ++fd) ::close(fd);

  bool standardTaken[3] = {};
  bool connected = false;
  std::vector<Descriptor> opened;
  {
    ArTcpConnection connection;
    ArRobot robot("daemon");
    const bool isOpen = connection.open("127.0.0.1", sim.port()) == 0;
    robot.setDeviceConnection(&connection);
    connected = isOpen && robot.blockingConnect();
    for (int fd = 0; fd < 3; ++fd) standardTaken[fd] = ::fcntl(fd, F_GETFD) != -1;
    for (int fd : openDescriptors()) {
      if (before.count(fd) != 0 || fd == saved[0] || fd == saved[1] || fd == saved[2]) continue;
      std::error_code ec;
      const auto target =
          std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), ec).string();
      opened.push_back({fd, target, (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0});
    }
    robot.stopRunning(true);
  }
  // Standard streams back before anything is reported.
  for (int fd = 0; fd < 3; ++fd) {
    ::dup2(saved[fd], fd);
    ::close(saved[fd]);
  }

  EXPECT_TRUE(connected);
  for (int fd = 0; fd < 3; ++fd) EXPECT_FALSE(standardTaken[fd]) << "descriptor " << fd;
  int sockets = 0, eventfds = 0;
  for (const auto& d : opened) {
    if (d.target.rfind("socket:", 0) == 0) ++sockets;
    if (d.target == "anon_inode:[eventfd]") ++eventfds;
    EXPECT_TRUE(d.closeOnExec) << d.fd << " " << d.target;
  }
  EXPECT_EQ(sockets, 1);
  EXPECT_EQ(eventfds, 1);
  EXPECT_TRUE(sim.log().waitFor(isEvent("close")));
}

std::function<void()> signalGap;

// The signal thread takes the robot's link and then sends CLOSE without the robot lock. Main
// may finish Aria::shutdown and destroy the connection in between; here it does, and opens
// another connection, which in a freed-link world may reuse the very same memory.
TEST(Lifetime, SignalCloseNeverSendsThroughADestroyedConnection) {
  Sim first, second;
  auto connection = std::make_unique<ArTcpConnection>();
  std::unique_ptr<ArTcpConnection> next;
  ArRobot robot;
  ASSERT_EQ(connection->open("127.0.0.1", first.port()), 0);
  robot.setDeviceConnection(connection.get());
  ASSERT_TRUE(robot.blockingConnect());

  signalGap = [&] {
    Aria::shutdown();
    connection.reset();
    next = std::make_unique<ArTcpConnection>();
    ASSERT_EQ(next->open("127.0.0.1", second.port()), 0);
  };
  aria_detail::RobotImpl::beforeSignalSend = [] { signalGap(); };
  aria_detail::Access::impl(&robot)->closeForSignal();
  aria_detail::RobotImpl::beforeSignalSend = nullptr;

  EXPECT_TRUE(first.log().waitFor(isEvent("close")));
  next.reset();
  ASSERT_TRUE(second.log().waitFor(isEvent("drop")));
  EXPECT_EQ(second.log().count(isPacket()), 0u) << "the second server got the signal's CLOSE";
}

// A signal caught while no library thread waits (no robot here) is still pending when main
// finishes its work and calls Aria::shutdown. The process must still end as the signal says,
// not as a complete run.
TEST(SignalAtShutdown, APendingSignalEndsTheProcessWithItsStatus) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const auto& [sig, name] :
       {std::pair{SIGINT, "SIGINT"}, std::pair{SIGTERM, "SIGTERM"}, std::pair{SIGHUP, "SIGHUP"}}) {
    EXPECT_EXIT(
        {
          Aria::init(Aria::SIGHANDLE_THREAD);
          ::kill(::getpid(), sig);
          Aria::shutdown();
          std::fprintf(stderr, "shutdown returned\n");
          std::exit(0);
        },
        ::testing::ExitedWithCode(128 + sig),
        std::string("aria: caught ") + name +
            ": closed the robot connection, exiting with status " + std::to_string(128 + sig))
        << name;
  }
}

// The line goes through the program's log function, which may call back into the library (here
// Aria::shutdown, from the very thread ending the process) without waiting on itself.
TEST(SignalAtShutdown, TheLineGoesThroughTheLogFunction) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        Aria::init(Aria::SIGHANDLE_THREAD);
        Aria::setLogFunction([](Aria::LogLevel, const char* line) {
          std::fprintf(stderr, "logged: %s\n", line);
          Aria::shutdown();
        });
        ::kill(::getpid(), SIGHUP);
        Aria::shutdown();
        std::fprintf(stderr, "shutdown returned\n");
        std::exit(0);
      },
      ::testing::ExitedWithCode(128 + SIGHUP),
      "^logged: aria: caught SIGHUP: closed the robot connection, exiting with status 129\n$");
}

// Blocks writing to a pipe nobody reads while a timer sends SIGTERM every 10 ms, then ends as
// a complete run would.
[[noreturn]] void writeToAFullPipeThenShutDown() {
  int p[2];
  if (::pipe(p) != 0) std::exit(3);
  ::fcntl(p[1], F_SETFL, O_NONBLOCK);
  const char block[4096] = {};
  while (::write(p[1], block, sizeof block) > 0) {
  }
  while (::write(p[1], block, 1) > 0) {
  }
  ::fcntl(p[1], F_SETFL, 0);
  sigevent event{};
  event.sigev_notify = SIGEV_SIGNAL;
  event.sigev_signo = SIGTERM;
  timer_t timer{};
  if (::timer_create(CLOCK_MONOTONIC, &event, &timer) != 0) std::exit(3);
  const itimerspec every10ms{{0, 10'000'000}, {0, 10'000'000}};
  ::timer_settime(timer, 0, &every10ms, nullptr);
  const ssize_t n = ::write(p[1], block, 1);
  std::fprintf(stderr, "write returned %zd\n", n);
  Aria::shutdown();
  std::fprintf(stderr, "shutdown returned\n");
  std::exit(0);
}

// No library thread waits anywhere: main is blocked in a write outside the library. The signal
// must still end the process as it says, by ending that write (EINTR) so that main reaches
// Aria::shutdown. The timer repeats the signal, so one certainly arrives during the write.
TEST(SignalAtShutdown, ABlockedWriteOutsideTheLibraryEndsAndTheSignalWins) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        Aria::init(Aria::SIGHANDLE_THREAD);
        writeToAFullPipeThenShutDown();
      },
      ::testing::ExitedWithCode(128 + SIGTERM),
      "write returned -1\naria: caught SIGTERM: closed the robot connection, exiting with status "
      "143");
}

}  // namespace
