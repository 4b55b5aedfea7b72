// robot-sim as a child process for tests, with its JSON event log.
#pragma once

#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "Child.h"

namespace testsupport {

using Json = nlohmann::json;

class Sim {
 public:
  // Starts robot-sim on 127.0.0.1 `port` (0: a free one) with `args`, logging to a file of
  // its own, and waits until it listens.
  explicit Sim(std::vector<std::string> args = {}, int port = 0);
  ~Sim();
  Sim(const Sim&) = delete;
  Sim& operator=(const Sim&) = delete;

  int port() const { return port_; }
  Child& process() { return *child_; }

  // Every log line so far.
  std::vector<Json> events() const;
  // Packets received so far, with a valid checksum, in order.
  std::vector<Json> packets() const;
  // Waits until `done(events())` holds; false at the deadline.
  bool waitUntil(const std::function<bool(const std::vector<Json>&)>& done,
                 std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // Waits for an event whose "event" field is `event` (and, for packets, whose "name" is
  // `name`), counting `occurrence` of them.
  bool waitForEvent(const std::string& event, const std::string& name = "",
                    int occurrence = 1,
                    std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

 private:
  std::string dir_;
  std::string logPath_;
  int port_ = 0;
  std::unique_ptr<Child> child_;
};

// Counts events matching `event` (and packet `name` when not empty).
int countEvents(const std::vector<Json>& events, const std::string& event,
                const std::string& name = "");
// Names of the valid packets after the first "open" event, in order.
std::vector<std::string> commandsAfterOpen(const std::vector<Json>& events);

}  // namespace testsupport
