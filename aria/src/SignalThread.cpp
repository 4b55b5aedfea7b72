#include "SignalThread.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

#include "Log.h"
#include "Registry.h"
#include "RobotCycle.h"

namespace aria_detail {

namespace {

const char* signalName(int sig) {
  switch (sig) {
    case SIGINT: return "SIGINT";
    case SIGTERM: return "SIGTERM";
    case SIGHUP: return "SIGHUP";
    default: return "a signal";
  }
}

// Which thread ends the process on a signal. Leaked on purpose: the signal thread may use it
// while the main thread runs exit().
struct Handling {
  std::mutex mu;
  std::condition_variable cv;
  sigset_t set{};
  bool started = false;
  bool taken = false;     // a thread has taken a signal and is ending the process ...
  std::thread::id ender;  // ... this one, which may reach Aria::shutdown again from a log function
};

Handling& handling() {
  static Handling* h = new Handling;
  return *h;
}

[[noreturn]] void endOnSignal(int sig) {
  // The robot must not keep driving after the program is gone.
  for (const auto& robot : Registry::instance().robots()) robot->closeForSignal();
  // A log function still busy on another thread gets 1 s, then the line goes to stderr.
  log(Aria::LOG_WARNING,
      std::string("aria: caught ") + signalName(sig) +
          ": closed the robot connection, exiting with status " + std::to_string(128 + sig),
      std::chrono::seconds(1));
  // Keep what the program printed, unless a thread is stuck holding standard output.
  if (ftrylockfile(stdout) == 0) std::fflush(stdout);
  _exit(128 + sig);
}

}  // namespace

void startSignalThread() {
  Handling& h = handling();
  {
    std::lock_guard lock(h.mu);
    sigemptyset(&h.set);
    for (int s : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&h.set, s);
    h.started = true;
  }
  // Threads started from here on inherit the mask; only the signal thread takes them.
  pthread_sigmask(SIG_BLOCK, &h.set, nullptr);
  std::thread([&h, set = h.set] {
    for (;;) {
      if (beforeSignalWait != nullptr) beforeSignalWait();
      int sig = 0;
      if (sigwait(&set, &sig) != 0) continue;
      {
        // Between sigwait and here, Aria::shutdown sees nothing pending and goes on; both then
        // close the robots and the process ends with whichever exit comes first.
        std::lock_guard lock(h.mu);
        // Aria::shutdown took one first and is ending the process.
        if (h.taken) continue;
        h.taken = true;
        h.ender = std::this_thread::get_id();
      }
      endOnSignal(sig);
    }
  }).detach();
}

void endOnPendingSignal() {
  Handling& h = handling();
  std::unique_lock lock(h.mu);
  if (!h.started || (h.taken && h.ender == std::this_thread::get_id())) return;
  if (!h.taken) {
    // A signal stays pending until the signal thread runs and takes it; on a busy machine the
    // caller may get here first, and must not end the run as if no signal had come.
    const timespec noWait{};
    const int sig = sigtimedwait(&h.set, nullptr, &noWait);
    if (sig <= 0) return;
    h.taken = true;
    h.ender = std::this_thread::get_id();
    lock.unlock();
    endOnSignal(sig);
  }
  // The signal thread is ending the process. It has deadlines of its own (one send per robot,
  // the log line), so this one only keeps a stuck thread from hanging shutdown for ever.
  h.cv.wait_for(lock, std::chrono::seconds(10), [] { return false; });
}

}  // namespace aria_detail
