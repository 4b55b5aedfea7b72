// testsupport: robot-sim as a child process and its JSON event log.
//
//   LogFile(path)                     robot-sim's --log output, read while it runs
//     lines()                         every complete line parsed (a line that is not JSON
//                                     comes back as a discarded value: is_discarded())
//     packets()                       the packet lines with a valid checksum, in order
//     count(pred)                     lines for which pred holds
//     waitUntil(done, deadline)       until done(lines()) holds; woken by each write
//     waitFor(pred, deadline)         first line for which pred holds, once written
//     waitForCount(pred, n, deadline) the first n such lines (fewer at the deadline)
//   isEvent("open"), isPacket("ENABLE") predicates: an event, a packet with a valid checksum
//                                     (isPacket() is any valid packet)
//   commandsAfterOpen(lines)          valid packets after the first "open": "NAME [arg]"
//
//   kRobotSimPath                     the robot-sim binary built with the tests
//   Sim(args = {}, port = 0, log = true)
//                                     robot-sim on 127.0.0.1 `port` (0: a free one) with
//                                     `args`, logging to a file of its own unless log is
//                                     false; returns once it listens, throws if it does not
//     port(), process(), log()
//     stop(sig = SIGTERM, deadline)   signals it and returns how it ended (also on destruction)
#pragma once

#include <csignal>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "testsupport/BuildPaths.h"
#include "testsupport/Process.h"
#include "testsupport/TempDir.h"

namespace testsupport {

using Json = nlohmann::json;
using LinePredicate = std::function<bool(const Json&)>;

LinePredicate isEvent(const std::string& event);
LinePredicate isPacket(const std::string& name = "");

class LogFile {
 public:
  explicit LogFile(std::string path) : path_(std::move(path)) {}
  const std::string& path() const { return path_; }

  std::vector<Json> lines() const;
  std::vector<Json> packets() const;
  std::size_t count(const LinePredicate& pred) const;
  bool waitUntil(const std::function<bool(const std::vector<Json>&)>& done,
                 Deadline deadline = after()) const;
  std::optional<Json> waitFor(const LinePredicate& pred, Deadline deadline = after()) const;
  std::vector<Json> waitForCount(const LinePredicate& pred, std::size_t n,
                                 Deadline deadline = after()) const;

 private:
  std::string path_;
};

std::vector<std::string> commandsAfterOpen(const std::vector<Json>& lines);

class Sim {
 public:
  explicit Sim(const std::vector<std::string>& args = {}, int port = 0, bool log = true);
  ~Sim();
  Sim(const Sim&) = delete;
  Sim& operator=(const Sim&) = delete;

  int port() const { return port_; }
  Process& process() { return process_; }
  const LogFile& log() const;
  ExitStatus stop(int sig = SIGTERM, Deadline deadline = after());

 private:
  TempDir dir_;
  std::optional<LogFile> log_;
  Process process_;
  int port_ = 0;
};

}  // namespace testsupport
