#include "Log.h"

#include <pthread.h>

#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "Signals.h"
#include "Socket.h"

namespace aria_detail {
namespace {

// One line at a time. Delivering is a turn owned by one thread; the same thread may take it
// again (the log function may call into the library, which may log, or replace the
// function), other threads wait for it to end.
class Sink {
 public:
  // False when the turn is not free by the deadline (none: wait as long as it takes).
  bool enter(std::optional<std::chrono::steady_clock::time_point> deadline) {
    const auto self = std::this_thread::get_id();
    std::unique_lock lock(mu_);
    if (depth_ > 0 && owner_ == self) {
      ++depth_;
      return true;
    }
    const auto free = [&] { return depth_ == 0; };
    if (!deadline) {
      cv_.wait(lock, free);
    } else if (!cv_.wait_until(lock, *deadline, free)) {
      return false;
    }
    owner_ = self;
    depth_ = 1;
    return true;
  }

  void leave() {
    {
      std::lock_guard lock(mu_);
      if (--depth_ > 0) return;
      owner_ = {};
    }
    cv_.notify_all();
  }

  // A forked child has only the forking thread: a turn held by another thread (inside the
  // log function at the fork) is no one's in the child. mu_ is held across the fork so that
  // the state is whole.
  void beforeFork() { mu_.lock(); }
  void afterForkInParent() { mu_.unlock(); }
  void afterForkInChild() {
    if (depth_ > 0 && owner_ != std::this_thread::get_id()) {
      depth_ = 0;
      owner_ = {};
    }
    mu_.unlock();
  }

  // Only by the thread holding the turn.
  std::shared_ptr<const Aria::LogFunction> function() {
    std::lock_guard lock(mu_);
    return function_;
  }
  std::shared_ptr<const Aria::LogFunction> exchange(std::shared_ptr<const Aria::LogFunction> f) {
    std::lock_guard lock(mu_);
    function_.swap(f);
    return f;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::thread::id owner_;
  int depth_ = 0;
  std::shared_ptr<const Aria::LogFunction> function_;  // null: standard error
};

// Never destroyed: threads may still log while the process exits.
Sink* forkSink = nullptr;  // the fork handlers' way to it, set before they are installed

Sink& sink() {
  static Sink* s = [] {
    forkSink = new Sink;
    pthread_atfork([] { forkSink->beforeFork(); }, [] { forkSink->afterForkInParent(); },
                   [] { forkSink->afterForkInChild(); });
    return forkSink;
  }();
  return *s;
}

// Ends the turn however the log function returns, exceptions included.
struct Turn {
  Turn() = default;
  Turn(const Turn&) = delete;
  Turn& operator=(const Turn&) = delete;
  ~Turn() { sink().leave(); }
};

void toStderr(const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); }

void deliver(Aria::LogLevel level, const std::string& line) {
  // A copy, so that a function replacing itself from inside a call stays alive until it returns.
  const auto function = sink().function();
  if (function) {
    (*function)(level, line.c_str());
  } else if (level != Aria::LOG_INFO) {
    // A program's standard error carries what went wrong, not the story of every session.
    toStderr(line);
  }
}

}  // namespace

void log(Aria::LogLevel level, const std::string& line) {
  sink().enter(std::nullopt);
  const Turn turn;
  deliver(level, line);
}

void log(Aria::LogLevel level, const std::string& line, std::chrono::milliseconds waitLimit) {
  if (!sink().enter(std::chrono::steady_clock::now() + waitLimit)) return toStderr(line);
  const Turn turn;
  deliver(level, line);
}

void setLogFunction(Aria::LogFunction function) {
  const bool programCode = static_cast<bool>(function);
  {
    auto next =
        programCode ? std::make_shared<const Aria::LogFunction>(std::move(function)) : nullptr;
    std::shared_ptr<const Aria::LogFunction> previous;  // released after the turn
    sink().enter(std::nullopt);  // no other thread is inside the old function after this
    const Turn turn;
    previous = sink().exchange(std::move(next));
  }
  if (programCode) noteProgramCode();
}

namespace {

void reportWatcher(int err) {
  if (err == 0) return;
  log(Aria::LOG_WARNING, "aria: cannot start the signal watcher thread: " + describeErrno(err) +
                             "; a signal is taken once the program's callbacks and log "
                             "function let the robot's thread go");
}

}  // namespace

void noteProgramCode() { reportWatcher(programCodeInstalled()); }
void startSignalWatcherIfDue() { reportWatcher(startWatcherIfDue()); }

}  // namespace aria_detail
