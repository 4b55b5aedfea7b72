/*
 * Starts a robot-sim process, finds out its port, and reads its JSON log. Sim's constructor
 * returns once the port has been announced on stderr, so a client can connect straight away.
 * LogFile holds no parsed state: each query reads the file again from the start, and the waiting
 * calls repeat that whenever the directory changes. isEvent and isPacket build the predicates that
 * select lines.
 */
#include "testsupport/Sim.h"

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace testsupport {

// Safe on any line: one that is not a JSON object matches nothing.
LinePredicate isEvent(const std::string& event) {
  return [event](const Json& j) { return j.is_object() && j.value("event", "") == event; };
}

// Matches packets whose checksum was good; an empty name accepts any of them.
LinePredicate isPacket(const std::string& name) {
  return [name](const Json& j) {
    return j.is_object() && j.value("event", "") == "packet" && j.value("checksum_ok", false) &&
           (name.empty() || j.value("name", "") == name);
  };
}

std::vector<Json> LogFile::lines() const {
  std::vector<Json> out;
  const std::string text = readFile(path_);
  std::size_t pos = 0;
  // Only complete lines: the emulator may be writing the last one right now.
  for (std::size_t nl; (nl = text.find('\n', pos)) != std::string::npos; pos = nl + 1) {
    // With exceptions turned off, a malformed line becomes a discarded value that is not an
    // object; it keeps its place in the result.
    out.push_back(Json::parse(text.substr(pos, nl - pos), nullptr, false));
  }
  return out;
}

std::vector<Json> LogFile::packets() const {
  std::vector<Json> out = lines();
  std::erase_if(out, [valid = isPacket()](const Json& j) { return !valid(j); });
  return out;
}

std::size_t LogFile::count(const LinePredicate& pred) const {
  const auto all = lines();
  return static_cast<std::size_t>(std::count_if(all.begin(), all.end(), pred));
}

// done is asked at least once, even with a deadline already past, and gets the whole log each
// time, not just the new lines.
bool LogFile::waitUntil(const std::function<bool(const std::vector<Json>&)>& done,
                        Deadline deadline) const {
  // Watching the directory also catches the file being created.
  const auto dir = std::filesystem::path(path_).parent_path();
  // The watch is set before the first look, so a write between that look and the wait is queued
  // and not missed. Without inotify the descriptor is -1 and the wait simply sleeps for up to 200
  // ms.
  const int ino = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (ino >= 0) ::inotify_add_watch(ino, dir.empty() ? "." : dir.c_str(), IN_MODIFY | IN_CREATE);
  bool ok = false;
  while (!(ok = done(lines())) && std::chrono::steady_clock::now() < deadline) {
    // Woken by each write to the log; the cap only bounds a missed notification.
    detail::waitFd(ino, POLLIN, std::min(deadline, after(std::chrono::milliseconds(200))));
    char buf[4096];
    // Empties the event queue; leftover events would make the next wait return at once.
    while (ino >= 0 && ::read(ino, buf, sizeof buf) > 0) {
    }
  }
  if (ino >= 0) ::close(ino);
  return ok;
}

std::vector<Json> LogFile::waitForCount(const LinePredicate& pred, std::size_t n,
                                        Deadline deadline) const {
  std::vector<Json> hits;
  waitUntil(
      [&](const std::vector<Json>& all) {
        // Each pass sees the log from its beginning, so earlier hits would be counted twice.
        hits.clear();
        for (const Json& j : all) {
          if (hits.size() == n) break;
          if (pred(j)) hits.push_back(j);
        }
        return hits.size() == n;
      },
      deadline);
  // Fewer than n entries means the deadline came first.
  return hits;
}

std::optional<Json> LogFile::waitFor(const LinePredicate& pred, Deadline deadline) const {
  auto hits = waitForCount(pred, 1, deadline);
  if (hits.empty()) return std::nullopt;
  return hits.front();
}

// Lists the valid packets logged after the first "open" event, in order. A packet named "VEL" with
// arg 300 becomes "VEL 300", and one without arg is its bare name.
std::vector<std::string> commandsAfterOpen(const std::vector<Json>& lines) {
  std::vector<std::string> out;
  bool open = false;
  const auto valid = isPacket();
  for (const auto& e : lines) {
    if (isEvent("open")(e)) open = true;
    if (open && valid(e)) {
      std::string item = e.value("name", "?");
      if (e.contains("arg")) {
        // Appended in two steps: g++ 12 at -O3 warns falsely about `" " + to_string`.
        item += ' ';
        item += std::to_string(e["arg"].get<int>());
      }
      out.push_back(item);
    }
  }
  return out;
}

namespace {
// The caller's arguments come last, after the port and log options.
std::vector<std::string> simCommand(const std::vector<std::string>& args, int port,
                                    const std::optional<LogFile>& log) {
  std::vector<std::string> argv = {kRobotSimPath, "--port", std::to_string(port)};
  if (log) argv.insert(argv.end(), {"--log", log->path()});
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}
}  // namespace

Sim::Sim(const std::vector<std::string>& args, int port, bool log)
    : log_(log ? std::make_optional<LogFile>(dir_.file("sim.log")) : std::nullopt),
      process_(simCommand(args, port, log_)) {
  // "robot-sim: listening on HOST port N\n", printed whatever the port.
  const auto deadline = after();
  const auto portLine = [&] {
    const std::string& err = process_.err();
    // If "listening on " is absent, the inner find gives npos, and a search starting there finds
    // nothing either.
    const auto at = err.find(" port ", err.find("listening on "));
    // The line break must be there too: stderr arrives in pieces, and "port 45" could be the start
    // of "port 45123".
    if (at == std::string::npos || err.find('\n', at) == std::string::npos) return false;
    port_ = std::atoi(err.c_str() + at + 6);
    return true;
  };
  if (!process_.waitUntil(portLine, deadline) || port_ <= 0) {
    throw std::runtime_error("robot-sim did not start listening: " + process_.err());
  }
  // A free port is also announced alone on the first stdout line, for scripts.
  if (port == 0 && process_.readLine(deadline) != std::to_string(port_)) {
    throw std::runtime_error("robot-sim printed no port on stdout: " + process_.out());
  }
}

// Harmless after an explicit stop: signal does nothing on a reaped process and wait returns the
// stored status.
Sim::~Sim() { stop(); }

const LogFile& Sim::log() const {
  if (!log_) throw std::logic_error("this robot-sim was started without a log");
  return *log_;
}

ExitStatus Sim::stop(int sig, Deadline deadline) {
  process_.signal(sig);
  return process_.wait(deadline);
}

}  // namespace testsupport
