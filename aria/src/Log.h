// Where the library's diagnostic lines go: the program's log function, or standard error.
#pragma once

#include <chrono>
#include <string>

#include "Aria.h"

namespace aria_detail {

// One line, without a newline. Lines are delivered one at a time. With a wait limit (a
// caught signal, which must end the process), a log function still busy elsewhere after it
// is bypassed and the line goes to standard error.
void log(Aria::LogLevel level, const std::string& line);
void log(Aria::LogLevel level, const std::string& line, std::chrono::milliseconds waitLimit);

void setLogFunction(Aria::LogFunction function);

// Code of the program's (a log function, a callback) may run on a library thread from now on:
// the signal watcher starts if due (Signals.h); a failed start is one line.
void noteProgramCode();
// The watcher, if due and not started yet (Signals.h: startWatcherIfDue); a failed start is one
// line.
void startSignalWatcherIfDue();

}  // namespace aria_detail
