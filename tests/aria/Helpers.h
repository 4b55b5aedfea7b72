// Small helpers shared by the library's tests against robot-sim.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

#include "Aria.h"
#include "Timings.h"

namespace aria_test {

// The library's lines, through the log function, while a test runs.
class LogCapture {
 public:
  LogCapture() {
    Aria::setLogFunction([this](Aria::LogLevel level, const char* line) {
      std::lock_guard lock(mu_);
      text_ += line;
      text_ += '\n';
      if (level == Aria::LOG_WARNING) ++warnings_;
    });
  }
  ~LogCapture() { restore(); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  std::string text() const {
    std::lock_guard lock(mu_);
    return text_;
  }
  int warnings() const {
    std::lock_guard lock(mu_);
    return warnings_;
  }
  void restore() { Aria::setLogFunction(nullptr); }

 private:
  mutable std::mutex mu_;
  std::string text_;
  int warnings_ = 0;
};

// Counts events from any thread; a test waits for a number of them, with a deadline.
class Counter {
 public:
  // Notifies under the lock: a waiter that wakes may destroy this at once.
  void add() {
    std::lock_guard lock(mu_);
    ++n_;
    cv_.notify_all();
  }
  int count() const {
    std::lock_guard lock(mu_);
    return n_;
  }
  bool waitFor(int n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return n_ >= n; });
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  int n_ = 0;
};

// How many times `needle` occurs in `text`.
inline int occurrences(const std::string& text, const std::string& needle) {
  int n = 0;
  for (auto p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) ++n;
  return n;
}

// Other library timings for one test; the ones before are put back after it.
class ScopedTimings {
 public:
  explicit ScopedTimings(const aria_detail::Timings& t) { aria_detail::setTimings(t); }
  ~ScopedTimings() { aria_detail::setTimings(saved_); }
  ScopedTimings(const ScopedTimings&) = delete;
  ScopedTimings& operator=(const ScopedTimings&) = delete;

 private:
  aria_detail::Timings saved_ = aria_detail::timings();
};

}  // namespace aria_test
