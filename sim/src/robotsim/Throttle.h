// A failure that can repeat thousands of times a second (accept() out of descriptors) is
// reported at most once per period, with how often it happened since the last report.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace robotsim {

class Throttle {
 public:
  explicit Throttle(std::chrono::steady_clock::duration every) : every_(every) {}

  // Counts one failure at `now`; returns how many to report now (this one included), or
  // nullopt while the period since the last report lasts.
  std::optional<unsigned long> count(std::chrono::steady_clock::time_point now) {
    ++count_;
    if (reported_ && now < *reported_ + every_) return std::nullopt;
    reported_ = now;
    const unsigned long n = count_;
    count_ = 0;
    return n;
  }

  // What a report adds to its line for a count(): nothing for a single failure, else how
  // many there were.
  static std::string since(unsigned long n) {
    return n == 1 ? "" : std::to_string(n) + " times since the last such line; ";
  }

 private:
  std::chrono::steady_clock::duration every_;
  std::optional<std::chrono::steady_clock::time_point> reported_;
  unsigned long count_ = 0;
};

}  // namespace robotsim
