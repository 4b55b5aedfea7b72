// The binding's shared pieces: the GIL and signal rules, exceptions, argument checks, the
// library's log lines and the threads that outlive what started them.
#pragma once

#include <pybind11/pybind11.h>

#include <atomic>
#include <chrono>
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
