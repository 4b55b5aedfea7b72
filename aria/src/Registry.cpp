#include "Registry.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "Log.h"
#include "RobotCycle.h"

namespace aria_detail {

Registry& Registry::instance() {
  static Registry* registry = [] {
    auto* r = new Registry;
    // A forked child has none of the parent's threads: its Aria::shutdown must not send
    // CLOSE on the parent's sessions nor join cycles that are not there. It forgets them,
    // unused and never freed; the lock is held across the fork so that the list is whole.
    pthread_atfork([] { instance().mu_.lock(); }, [] { instance().mu_.unlock(); },
                   [] {
                     Registry& self = instance();
                     (void)new std::vector<std::shared_ptr<RobotImpl>>(std::move(self.robots_));
                     self.robots_.clear();
                     self.mu_.unlock();
                   });
    return r;
  }();
  return *registry;
}

void Registry::add(const std::shared_ptr<RobotImpl>& robot) {
  std::lock_guard lock(mu_);
  robots_.push_back(robot);
}

void Registry::remove(const RobotImpl* robot) {
  std::shared_ptr<RobotImpl> dropped;  // destroyed outside the lock
  std::lock_guard lock(mu_);
  const auto it =
      std::find_if(robots_.begin(), robots_.end(), [&](const auto& r) { return r.get() == robot; });
  if (it != robots_.end()) {
    dropped = std::move(*it);
    robots_.erase(it);
  }
}

std::vector<std::shared_ptr<RobotImpl>> Registry::robots() const {
  std::lock_guard lock(mu_);
  return robots_;
}

namespace {

const char* signalName(int sig) {
  switch (sig) {
    case SIGINT: return "SIGINT";
    case SIGTERM: return "SIGTERM";
    case SIGHUP: return "SIGHUP";
    default: return "a signal";
  }
}

}  // namespace

void endForSignal(int sig) {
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

}  // namespace aria_detail
