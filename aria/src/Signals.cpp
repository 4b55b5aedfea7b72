#include "Signals.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace aria_detail {

namespace {

// Lock-free, so that the handler may touch them.
std::atomic<int> caught{0};  // the first signal the handler saw
// How the process ends, decided once: 0 undecided, -1 a normal exit() won, N signal N won.
std::atomic<int> ending{0};
std::atomic<int> wakeFd{-1};
std::atomic<SignalEnd> endFunction{nullptr};
std::atomic<std::thread::id> ender{};
static_assert(std::atomic<int>::is_always_lock_free);

extern "C" void onSignal(int sig) {
  const int savedErrno = errno;
  int none = 0;
  if (caught.compare_exchange_strong(none, sig)) {
    const std::uint64_t one = 1;
    // Only an eventfd write: async-signal-safe, and it stays readable for every waiter.
    [[maybe_unused]] const ssize_t n = ::write(wakeFd.load(), &one, sizeof one);
  }
  errno = savedErrno;
}

// A thread that lost the decision to another one ending the process: that one has deadlines
// of its own (one send per robot, the log line), so this only keeps a stuck one from hanging
// this thread for ever.
void waitForTheEnd() {
  static std::mutex* mu = new std::mutex;  // leaked: may be in use while the process exits
  static std::condition_variable* cv = new std::condition_variable;
  std::unique_lock lock(*mu);
  cv->wait_for(lock, std::chrono::seconds(10), [] { return false; });
}

// Runs in exit(): a normal end decides the status unless a signal was caught first, which is
// then taken here so that the status and the line agree.
extern "C" void atExit() {
  takeCaughtSignal();
  int none = 0;
  if (ending.compare_exchange_strong(none, -1)) return;
  if (ending.load() > 0 && ender.load() != std::this_thread::get_id()) waitForTheEnd();
}

}  // namespace

void installSignalHandling(SignalEnd end) {
  // Never closed: handlers and waiters may use it until the process is gone. Kept off 0, 1
  // and 2, which a program started with them closed would otherwise hand out here.
  int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd >= 0 && fd <= 2) {
    const int above = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    ::close(fd);
    fd = above;
  }
  wakeFd.store(fd);
  endFunction.store(end);
  std::atexit(atExit);
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  for (int s : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&sa.sa_mask, s);
  sa.sa_flags = 0;  // no SA_RESTART: see Signals.h
  sigset_t set;
  sigemptyset(&set);
  for (int s : {SIGINT, SIGTERM, SIGHUP}) {
    sigaction(s, &sa, nullptr);
    sigaddset(&set, s);
  }
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

int signalFd() { return ending.load() == 0 ? wakeFd.load() : -1; }

void takeCaughtSignal() {
  const int sig = caught.load();
  if (sig == 0) return;
  int none = 0;
  if (!ending.compare_exchange_strong(none, sig)) return;
  ender.store(std::this_thread::get_id());
  if (afterSignalTaken != nullptr) afterSignalTaken();
  endFunction.load()(sig);
}

void endOnPendingSignal() {
  takeCaughtSignal();
  // Another thread is ending the process for a signal: the run must not end as a complete one.
  if (ending.load() > 0 && ender.load() != std::this_thread::get_id()) waitForTheEnd();
}

}  // namespace aria_detail
