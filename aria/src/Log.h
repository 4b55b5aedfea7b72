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

}  // namespace aria_detail
