#include "SignalThread.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <thread>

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
  std::fprintf(stderr, "aria: caught %s: closed the robot connection, exiting with status %d\n",
               signalName(sig), 128 + sig);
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
