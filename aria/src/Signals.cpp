#include "Signals.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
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

// The watcher: due once the program installed code of its own; started at most once per
// process (a forked child starts its own).
std::atomic<bool> programCode{false};
std::atomic<bool> watcherTried{false};
std::mutex* watcherMu = new std::mutex;  // leaked: a thread may start one while exit() runs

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

// Polls the signal descriptor for as long as the process lives (no deadline: it has nothing
// else to do) and ends the process on the first signal. Touches only what outlives exit().
void* watch(void*) {
  const int fd = wakeFd.load();
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    const int rc = ::poll(&p, 1, -1);
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0 || (p.revents & POLLNVAL) != 0) return nullptr;
    if ((p.revents & POLLIN) != 0) {
      takeCaughtSignal();  // returns when another thread decided the end: nothing left to do
      return nullptr;
    }
  }
}

int startWatcher() {
  // Signals go to the program's threads, whose blocked calls they end (Signals.h): the watcher
  // starts with them blocked, inheriting the mask of the thread that creates it.
  sigset_t block, previous;
  sigemptyset(&block);
  for (int s : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&block, s);
  pthread_sigmask(SIG_BLOCK, &block, &previous);
  pthread_t thread{};
  const int err = pthread_create(&thread, nullptr, watch, nullptr);
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (err == 0) {
    // Named from here, so that it has its name once started; detached only then, since it may
    // already have ended (a signal taken by another thread).
    pthread_setname_np(thread, "aria-signals");
    pthread_detach(thread);
  }
  return err;
}

}  // namespace

int startWatcherIfDue() {
  if (!programCode.load() || wakeFd.load() < 0 || watcherTried.load()) return 0;
  std::lock_guard lock(*watcherMu);
  if (watcherTried.load()) return 0;
  watcherTried.store(true);  // a failed start is reported once, not retried at every call
  return startWatcher();
}

int programCodeInstalled() {
  programCode.store(true);
  return startWatcherIfDue();
}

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
  // A forked child has none of its parent's threads, the watcher included.
  pthread_atfork([] { watcherMu->lock(); }, [] { watcherMu->unlock(); },
                 [] {
                   watcherTried.store(false);
                   watcherMu->unlock();
                 });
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
