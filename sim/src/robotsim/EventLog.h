// Where the emulator records what it received and what happened: one JSON object per line.
#pragma once

#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>
#include <vector>

#include "robotsim/OutputFile.h"

namespace robotsim {

using TimePoint = std::chrono::steady_clock::time_point;
using Record = nlohmann::ordered_json;

class EventSink {
 public:
  virtual ~EventSink() = default;
  // `fields` holds "event" and its details; the sink adds the time.
  virtual void record(TimePoint when, const Record& fields) = 0;
};

// A log line could not be written: the run ends, its record would be incomplete.
class LogWriteError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Writes {"t":<seconds since `start`>, ...fields} lines, flushed at once so that a reader
// sees every line while the emulator still runs.
class JsonLineLog final : public EventSink {
 public:
  // Opened as openOutput does (never through a symlink, never one of `inputs`); throws
  // OutputRefused or std::runtime_error when the file cannot be opened for writing.
  JsonLineLog(const std::string& path, TimePoint start, const std::vector<InputFile>& inputs = {});
  ~JsonLineLog() override;
  JsonLineLog(const JsonLineLog&) = delete;
  JsonLineLog& operator=(const JsonLineLog&) = delete;

  // Throws LogWriteError when the line cannot be written or flushed whole.
  void record(TimePoint when, const Record& fields) override;

  // The line written for a record; invalid UTF-8 in text is replaced, never thrown on.
  static std::string format(double seconds, const Record& fields);

 private:
  std::FILE* file_;
  std::string path_;
  TimePoint start_;
};

}  // namespace robotsim
