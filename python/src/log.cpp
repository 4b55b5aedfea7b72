// The library's messages to Python's logging.
#include <pybind11/pybind11.h>

#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "Aria.h"
#include "internal.h"

namespace ariapy {

namespace {

int pythonLevel(int level) {
  switch (level) {
    case Aria::LOG_ERROR: return 40;
    case Aria::LOG_WARNING: return 30;
    default: return 20;
  }
}

}  // namespace

thread_local std::vector<LogLine>* tCapture = nullptr;

void toLogging(int level, const std::string& line) {
  if (!pythonUsable()) {
    std::fprintf(stderr, "%s\n", line.c_str());
    return;
  }
  py::gil_scoped_acquire gil;
  try {
    py::module_::import("logging").attr("getLogger")("aria").attr("log")(pythonLevel(level), "%s",
                                                                         text(line));
  } catch (py::error_already_set& e) {
    if (e.matches(PyExc_KeyboardInterrupt)) {
      // A signal's handler ran inside the logging call (on the main thread): the line cannot
      // carry it back through the library, so the signal is raised again for the program's
      // next check, rather than lost.
      int sig = SIGINT;
      if (py::hasattr(e.value(), "signal")) sig = py::cast<int>(e.value().attr("signal"));
      e.restore();
      PyErr_Clear();
      PyErr_SetInterruptEx(sig);
      return;
    }
    e.discard_as_unraisable("aria: delivering a log line");
  }
}

void logFunction(Aria::LogLevel level, const char* line) {
  if (tCapture != nullptr) {
    tCapture->push_back({level, line});
    return;
  }
  toLogging(level, line);
}

// "aria: NAME: reason" -> "reason".
std::string reasonOf(const std::string& line, const std::string& name) {
  const std::string prefix = "aria: " + name + ": ";
  return line.rfind(prefix, 0) == 0 ? line.substr(prefix.size()) : line;
}

}  // namespace ariapy
