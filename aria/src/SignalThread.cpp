#include "SignalThread.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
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
  sigset_t set;
  sigemptyset(&set);
  for (int s : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&set, s);
  // Threads started from here on inherit the mask; only the signal thread takes them.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread([set] {
    for (;;) {
      int sig = 0;
      if (sigwait(&set, &sig) == 0) endOnSignal(sig);
    }
  }).detach();
}

}  // namespace aria_detail
