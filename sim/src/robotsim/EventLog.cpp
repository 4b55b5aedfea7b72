/*
 * Writes each event as one JSON line: record turns its time into seconds since start, format
 * builds the text, and the line is flushed before record returns.
 */
#include "robotsim/EventLog.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace robotsim {

JsonLineLog::JsonLineLog(const std::string& path, TimePoint start,
                         const std::vector<InputFile>& inputs)
    : file_(nullptr), path_(path), start_(start) {
  const int fd = openOutput("--log", path, inputs);
  file_ = ::fdopen(fd, "w");
  if (!file_) {
    // fdopen takes the descriptor over only when it succeeds, so it is closed here, after errno is
    // saved from close.
    const int err = errno;
    ::close(fd);
    throw std::runtime_error("cannot write the log file " + path + ": " + std::strerror(err));
  }
}

JsonLineLog::~JsonLineLog() { std::fclose(file_); }

std::string JsonLineLog::format(double seconds, const Record& fields) {
  Record line;
  // Records keep insertion order, so t leads the line; a field named t would overwrite its value.
  line["t"] = seconds;
  for (const auto& [key, value] : fields.items()) line[key] = value;
  return line.dump(-1, ' ', false, Record::error_handler_t::replace);
}

void JsonLineLog::record(TimePoint when, const Record& fields) {
  const std::string line =
      format(std::chrono::duration<double>(when - start_).count(), fields) + "\n";
  // A log with lines missing would pass for a complete record of the run.
  errno = 0;
  if (std::fwrite(line.data(), 1, line.size(), file_) != line.size() || std::fflush(file_) != 0) {
    const int err = errno;
    throw LogWriteError("cannot write the log " + path_ + ": " +
                        (err != 0 ? std::strerror(err) : "short write"));
  }
}

}  // namespace robotsim
