/*
 * Runs the emulator as a child process and observes it from outside: its standard error gives the
 * port, its log file gives what happened afterwards. Each wait re-reads the whole log through
 * events() and hands the list to a predicate, so no read position survives between calls. File
 * notifications only decide when to look again. The free functions at the end work on such a list
 * alone and need no running process.
 */
#include "Sim.h"

#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#ifndef ROBOT_SIM_PATH
#error "ROBOT_SIM_PATH must name the robot-sim binary"
#endif

namespace testsupport {

using Clock = std::chrono::steady_clock;

Sim::Sim(std::vector<std::string> args, int port) {
  char dirTemplate[] = "/tmp/robot-sim-test-XXXXXX";
  if (::mkdtemp(dirTemplate) == nullptr) throw std::runtime_error("mkdtemp failed");
  dir_ = dirTemplate;
  logPath_ = dir_ + "/sim.log";
  std::vector<std::string> argv = {ROBOT_SIM_PATH, "--port", std::to_string(port), "--log",
                                   logPath_};
  argv.insert(argv.end(), args.begin(), args.end());
  child_ = std::make_unique<Child>(argv);
  // The port follows the matched text, so a newline is awaited too before the line is parsed.
  if (!child_->waitForError("listening on", std::chrono::seconds(10)) ||
      !child_->waitForError("\n", std::chrono::seconds(1))) {
    throw std::runtime_error("robot-sim did not start listening: " + child_->err());
  }
  // "robot-sim: listening on HOST port N"
  const std::string err = child_->err();
  const auto at = err.find(" port ", err.find("listening on "));
  if (at == std::string::npos) throw std::runtime_error("robot-sim printed no port: " + err);
  // " port " is six characters long, so at + 6 is the first digit; atoi stops at the line's end,
  // and " port 8101\n" gives 8101.
  port_ = std::atoi(err.c_str() + at + 6);
}

Sim::~Sim() {
  child_->sendSignal(SIGTERM);
  child_->wait(std::chrono::seconds(5));
  std::error_code ec;
  // The error_code overload reports failure without throwing, which a destructor must not do.
  std::filesystem::remove_all(dir_, ec);
}

std::vector<Json> Sim::events() const {
  std::vector<Json> out;
  std::ifstream in(logPath_);
  std::string line;
  while (std::getline(in, line)) {
    // The emulator writes whole lines; a line still being written has no newline yet.
    if (in.eof()) break;
    // With exceptions off, a line that is not JSON enters the list as a discarded value.
    out.push_back(Json::parse(line, nullptr, false));
  }
  return out;
}

std::vector<Json> Sim::packets() const {
  std::vector<Json> out;
  for (auto& e : events()) {
    if (e.value("event", "") == "packet" && e.value("checksum_ok", false)) out.push_back(e);
  }
  return out;
}

bool Sim::waitUntil(const std::function<bool(const std::vector<Json>&)>& done,
                    std::chrono::milliseconds timeout) const {
  const auto deadline = Clock::now() + timeout;
  // The watch exists before the first read, so a write between reading and polling is still
  // pending at poll(). It covers the directory because the log may not exist yet.
  const int ino = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (ino >= 0) ::inotify_add_watch(ino, dir_.c_str(), IN_MODIFY | IN_CREATE);
  bool ok = false;
  for (;;) {
    // Checked before the deadline, so even a zero timeout gets one look.
    if (done(events())) {
      ok = true;
      break;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) break;
    // Woken by each write to the log; the cap only bounds a missed notification.
    pollfd p{ino, POLLIN, 0};
    ::poll(&p, ino >= 0 ? 1 : 0, static_cast<int>(std::min<long>(left.count(), 200)));
    // Drains the queue until the non-blocking read fails; leftover notifications would make the
    // next poll() return at once.
    char buf[4096];
    while (ino >= 0 && ::read(ino, buf, sizeof buf) > 0) {
    }
  }
  if (ino >= 0) ::close(ino);
  return ok;
}

bool Sim::waitForEvent(const std::string& event, const std::string& name, int occurrence,
                       std::chrono::milliseconds timeout) const {
  return waitUntil(
      [&](const std::vector<Json>& ev) { return countEvents(ev, event, name) >= occurrence; },
      timeout);
}

int countEvents(const std::vector<Json>& events, const std::string& event,
                const std::string& name) {
  int n = 0;
  for (const auto& e : events) {
    // value() throws on anything but an object, so discarded lines are dropped first.
    if (!e.is_object() || e.value("event", "") != event) continue;
    if (event == "packet" && !e.value("checksum_ok", false)) continue;
    if (!name.empty() && e.value("name", "") != name) continue;
    ++n;
  }
  return n;
}

std::vector<std::string> commandsAfterOpen(const std::vector<Json>& events) {
  std::vector<std::string> out;
  bool open = false;
  for (const auto& e : events) {
    if (!e.is_object()) continue;
    const std::string kind = e.value("event", "");
    // Stays set once seen: a second "open" neither clears the list nor restarts it.
    if (kind == "open") open = true;
    if (open && kind == "packet" && e.value("checksum_ok", false)) {
      std::string item = e.value("name", "?");
      if (e.contains("arg")) item += " " + std::to_string(e["arg"].get<int>());
      out.push_back(item);
    }
  }
  return out;
}

}  // namespace testsupport
