// Where the emulator records what it received and what happened: one JSON object per line.
#pragma once

#include <chrono>
#include <cstdio>
#include <string>

#include <nlohmann/json.hpp>

namespace robotsim {

using TimePoint = std::chrono::steady_clock::time_point;
using Record = nlohmann::ordered_json;

class EventSink {
 public:
  virtual ~EventSink() = default;
  // `fields` holds "event" and its details; the sink adds the time.
  virtual void record(TimePoint when, const Record& fields) = 0;
};

// Writes {"t":<seconds since `start`>, ...fields} lines, flushed at once so that a reader
// sees every line while the emulator still runs.
class JsonLineLog final : public EventSink {
 public:
  // Throws std::runtime_error when the file cannot be opened for writing.
  JsonLineLog(const std::string& path, TimePoint start);
  ~JsonLineLog() override;
  JsonLineLog(const JsonLineLog&) = delete;
  JsonLineLog& operator=(const JsonLineLog&) = delete;

  void record(TimePoint when, const Record& fields) override;

  // The line written for a record; invalid UTF-8 in text is replaced, never thrown on.
  static std::string format(double seconds, const Record& fields);

 private:
  std::FILE* file_;
  TimePoint start_;
};

}  // namespace robotsim
