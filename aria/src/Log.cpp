#include "Log.h"

#include <cstdio>
#include <memory>
#include <mutex>

namespace aria_detail {
namespace {

struct Sink {
  // Recursive: the log function may itself call into the library, which may log, or
  // replace itself.
  std::recursive_timed_mutex mu;
  std::shared_ptr<const Aria::LogFunction> function;  // null: standard error
};

// Never destroyed: threads may still log while the process exits.
Sink& sink() {
  static Sink* s = new Sink;
  return *s;
}

void toStderr(const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); }

void deliver(Aria::LogLevel level, const std::string& line) {
  // A copy, so that the function replacing itself from inside a call stays alive.
  const auto function = sink().function;
  if (function) {
    (*function)(level, line.c_str());
  } else {
    toStderr(line);
  }
}

}  // namespace

void log(Aria::LogLevel level, const std::string& line) {
  std::lock_guard lock(sink().mu);
  deliver(level, line);
}

void log(Aria::LogLevel level, const std::string& line, std::chrono::milliseconds waitLimit) {
  std::unique_lock lock(sink().mu, std::defer_lock);
  if (!lock.try_lock_for(waitLimit)) return toStderr(line);
  deliver(level, line);
}

void setLogFunction(Aria::LogFunction function) {
  auto next = function ? std::make_shared<const Aria::LogFunction>(std::move(function)) : nullptr;
  std::shared_ptr<const Aria::LogFunction> previous;  // released outside the lock
  std::lock_guard lock(sink().mu);
  previous = std::move(sink().function);
  sink().function = std::move(next);
}

}  // namespace aria_detail
