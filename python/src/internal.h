// The binding's shared pieces: the GIL and signal rules, exceptions, argument checks, the
// library's log lines and the threads that outlive what started them.
#pragma once

#include <pybind11/pybind11.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Aria.h"

namespace py = pybind11;

namespace ariapy {

using Clock = std::chrono::steady_clock;

// How often a blocking call looks for a signal (Ctrl-C): well under what a person notices.
constexpr auto kSignalSlice = std::chrono::milliseconds(50);

// Set by the exit hook: from then on nothing enters Python from a library thread.
extern std::atomic<bool> gShuttingDown;

bool pythonUsable();

// Text from the library or a peer (a robot's name) may be anything: never fail on it.
py::str text(const std::string& s);

// Raises the exception class `type` of the package aria with `message`.
[[noreturn]] void raise(const char* type, const std::string& message);

// ValueError unless v is finite; `what` names the argument.
double finite(double v, const char* what);
// A number argument as Python converts it (int, float, anything with __float__ or
// __index__); one too large for a float is a bad value (ValueError), not a bad type.
double finite(const py::handle& v, const char* what);

// Seconds to the library's milliseconds: 0 is off, anything above it at least 1 ms.
int motionTimeoutMs(double seconds);

// ---- waits ----

// A wait's timeout in seconds (None: no limit) as a deadline; ValueError, after `prefix`,
// unless it is a number >= 0.
Clock::time_point deadlineAfter(std::optional<double> timeout, const std::string& prefix);

// The blocking calls' loop: step(ms) runs without the GIL for a slice of at most kSignalSlice
// (it returns as soon as what it waits for happens, not at the slice's end), then done(), with
// the GIL, says whether the wait is over. Between slices a signal raises (Ctrl-C:
// KeyboardInterrupt). False once the deadline passed.
template <class Step, class Done>
bool waitInSlices(Clock::time_point deadline, Step&& step, Done&& done) {
  for (;;) {
    const auto left = deadline - Clock::now();
    const auto slice = std::max(std::min<Clock::duration>(left, kSignalSlice), Clock::duration{});
    // Rounded up, so that a short timeout still waits.
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(slice);
    {
      py::gil_scoped_release unlocked;
      step(static_cast<int>(ms.count()));
    }
    if (done()) return true;
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
    if (Clock::now() >= deadline) return false;
  }
}

// ---- the library's messages ----

struct LogLine {
  int level;
  std::string line;
};

// The lines of a connect attempt belong to the attempt: its failure becomes the exception's
// text, not a log record besides it. Set on the thread running the attempt.
extern thread_local std::vector<LogLine>* tCapture;

void toLogging(int level, const std::string& line);
void logFunction(Aria::LogLevel level, const char* line);

// "aria: NAME: reason" -> "reason".
std::string reasonOf(const std::string& line, const std::string& name);

// ---- threads that outlive what started them ----

// Robots destroyed on their own cycle thread are destroyed by a thread of their own; the exit
// hook joins them.
extern std::vector<std::thread> gOrphans;  // under gOrphansMu (robot.cpp)
void adoptOrphan(std::thread t);
void joinOrphans();

}  // namespace ariapy
