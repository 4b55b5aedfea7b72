// aria::testing: robot-sim, the robot emulator, as a fixture for tests of programs built on
// aria (GoogleTest or any other framework). Header-only, standard C++20 and POSIX (Linux:
// inotify), no other dependency; CMake target aria::testing.
//
//   aria::testing::RobotSim sim(aria::testing::Options().world("corridor"));  // listening
//   ArTcpConnection c; c.open("127.0.0.1", sim.port());         // ... the program under test
//   sim.waitFor(aria::testing::isPacket("CLOSE"));
//   EXPECT_EQ(sim.commands(), (std::vector<std::string>{"ENABLE 1", "VEL 200", "CLOSE"}));
//   EXPECT_GT(sim.truth().x, 500);                              // where it really is
//
// Worlds by name ("office", "corridor": robot-sim looks in $ROBOT_SIM_WORLDS, then in
// <bindir>/../share/robot-sim/worlds) or by path. truth(), place(), pause() and resume() go
// through robot-sim's view (--view on a free port, HTTP on loopback), on unless
// Options::view(false). Options::speed(K) runs the robot's physics, status period and watchdog
// K times faster (1 to 50); the client's clocks stay real: the library's 2 s lost-link limit and
// 500 ms PULSE do not shrink, so above K = 4 a client that sends nothing for 2/K s has its robot
// stopped by the watchdog.
//
// robot-sim is Options::binary, else $ROBOT_SIM, else `robot-sim` on PATH. It runs on ports
// the kernel picks (--port 0), in a process group of its own, its event log (--log, one JSON
// object per line; sim/README.md) and standard error in a scratch directory removed with it.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "aria/testing/Json.h"

extern char** environ;  // NOLINT(readability-identifier-naming): POSIX's name

/// robot-sim as a test fixture for programs built on aria.
namespace aria::testing {

/// A test on one log line, for RobotSim::waitFor.
using Predicate = std::function<bool(const Json&)>;

/// An event of the log ("connect", "open", "watchdog", "close", "drop", ...).
inline Predicate isEvent(std::string event) {
  return [event = std::move(event)](const Json& j) { return j["event"].string() == event; };
}
/// A packet the robot received with a valid checksum; any packet when name is empty.
inline Predicate isPacket(std::string name = {}) {
  return [name = std::move(name)](const Json& j) {
    return j["event"].string() == "packet" && j["checksum_ok"].boolean() &&
           (name.empty() || j["name"].string() == name);
  };
}

/// How to start robot-sim: `RobotSim(Options().world("corridor").args({"--period", "50"}))`.
class Options {
 public:
  /// `--robots N`: robots on ports of their own.
  Options& robots(int n) {
    robots_ = n;
    return *this;
  }
  /// `--world`: an installed world's name ("office") or a file (default: the default room).
  Options& world(std::string file) {
    world_ = std::move(file);
    return *this;
  }
  /// Any other options of robot-sim, e.g. `{"--no-answer", "sync1"}`.
  Options& args(std::vector<std::string> more) {
    args_.insert(args_.end(), more.begin(), more.end());
    return *this;
  }
  /// The program; default $ROBOT_SIM, else `robot-sim` on PATH.
  Options& binary(std::string path) {
    binary_ = std::move(path);
    return *this;
  }
  /// How long robot-sim may take to listen (default 10 s).
  Options& startTimeout(std::chrono::milliseconds t) {
    startTimeout_ = t;
    return *this;
  }
  /// `--speed K`: simulated time K times faster than real time, 1 to 50.
  Options& speed(double k) {
    speed_ = k;
    return *this;
  }
  /// robot-sim's view on a free port, which truth, place, pause and resume use (default on).
  Options& view(bool on) {
    view_ = on;
    return *this;
  }

 private:
  friend class RobotSim;
  int robots_ = 1;
  std::string world_;
  std::vector<std::string> args_;
  std::string binary_;
  std::chrono::milliseconds startTimeout_{10000};
  double speed_ = 0;  // 0: not given
  bool view_ = true;
};

/// A pose in the world's frame, as robot-sim's view gives it (not the robot's odometry).
struct Pose {
  double x = 0;        ///< mm
  double y = 0;        ///< mm
  double heading = 0;  ///< radians, counter-clockwise, in (-pi, pi]
};

/// The robot emulator robot-sim, started for a test and stopped with the object.
class RobotSim {
 public:
  /// Returns once every robot listens; throws std::runtime_error with robot-sim's own message
  /// otherwise.
  explicit RobotSim(const Options& options = Options()) {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern =
        std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/robot-sim-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
      fail("no scratch directory in " + pattern, std::strerror(errno));
    }
    dir_ = pattern;
    logPath_ = dir_ + "/events.jsonl";
    errPath_ = dir_ + "/stderr.txt";
    try {
      start(options);
    } catch (...) {  // no destructor runs for an object that was never made
      stop();
      removeScratch();
      throw;
    }
  }

  ~RobotSim() {
    stop();
    removeScratch();
  }
  RobotSim(const RobotSim&) = delete;
  RobotSim& operator=(const RobotSim&) = delete;

  /// Robot `robot`'s TCP port on 127.0.0.1.
  int port(std::size_t robot = 0) const { return ports_.at(robot); }
  const std::vector<int>& ports() const { return ports_; }  ///< Every robot's port.
  pid_t pid() const { return pid_; }                        ///< robot-sim's process.
  const std::string& logPath() const { return logPath_; }   ///< Its event log (--log).

  /// Every complete line of the event log, parsed (a line that is not JSON is null).
  std::vector<Json> events() const {
    std::ifstream in(logPath_, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string text = ss.str();
    std::vector<Json> out;
    std::size_t pos = 0;
    // Only complete lines: robot-sim may be writing the last one right now.
    for (std::size_t nl; (nl = text.find('\n', pos)) != std::string::npos; pos = nl + 1) {
      out.push_back(Json::parse(text.substr(pos, nl - pos)));
    }
    return out;
  }

  /// The valid packets robot `robot` received since its first OPEN, as "NAME" or "NAME arg"
  /// (an int argument; "SAY text" for a string); PULSE left out unless asked for.
  std::vector<std::string> commands(std::size_t robot = 0, bool pulses = false) const {
    std::vector<std::string> out;
    bool open = false;
    const auto valid = isPacket();
    for (const Json& e : events()) {
      if (e.has("port") && e["port"].integer() != port(robot)) continue;
      if (isEvent("open")(e)) open = true;
      if (!open || !valid(e) || (!pulses && e["name"].string() == "PULSE")) continue;
      std::string item = e["name"].string();
      if (e.has("arg")) {
        item += ' ';
        item += std::to_string(e["arg"].integer());
      } else if (e.has("text")) {
        item += ' ';
        item += e["text"].string();
      }
      out.push_back(item);
    }
    return out;
  }

  /// The first `count` events for which pred holds, once written; fewer at the timeout.
  std::vector<Json> waitForCount(
      const Predicate& pred, std::size_t count,
      std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    const int ino = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (ino >= 0) ::inotify_add_watch(ino, dir_.c_str(), IN_MODIFY | IN_CREATE);
    std::vector<Json> hits;
    for (;;) {
      hits.clear();
      for (const Json& e : events()) {
        if (hits.size() < count && pred(e)) hits.push_back(e);
      }
      const auto left = deadline - std::chrono::steady_clock::now();
      if (hits.size() >= count || left <= std::chrono::steady_clock::duration::zero()) break;
      // Woken by each write to the log; the cap only bounds a missed notification.
      pollfd p{ino, POLLIN, 0};
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(left).count() + 1;
      ::poll(&p, ino >= 0 ? 1 : 0, static_cast<int>(std::min<long long>(ms, 200)));
      char drain[4096];
      while (ino >= 0 && ::read(ino, drain, sizeof drain) > 0) {
      }
    }
    if (ino >= 0) ::close(ino);
    return hits;
  }
  /// The first event for which pred holds, once written; none at the timeout.
  std::optional<Json> waitFor(const Predicate& pred,
                              std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    auto hits = waitForCount(pred, 1, timeout);
    if (hits.empty()) return std::nullopt;
    return hits.front();
  }

  /// robot-sim's whole state as its view serves it (GET /api/state; sim/README.md).
  Json state() const { return http("GET", "/api/state", ""); }
  /// Where robot `robot` (its index) really is, as of a state published after the call began
  /// (the view publishes 20 a second: this waits up to 50 ms).
  Pose truth(std::size_t robot = 0) const {
    const Json first = state();
    Json s = state();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // No event to wait on: the next state is at most 50 ms away.
    while (s["t"].number() <= first["t"].number()) {
      if (std::chrono::steady_clock::now() > deadline) fail("no new state in 10 s", "");
      ::usleep(5000);
      s = state();
    }
    if (robot >= s["robots"].array().size()) fail("no robot " + std::to_string(robot), "");
    const Json& r = s["robots"].array()[robot];
    return {r["x"].number(), r["y"].number(), r["heading"].number()};
  }
  /// Carries robot `robot` to x, y (mm) facing heading (rad), world frame; its odometry does
  /// not jump. Throws std::runtime_error when the pose is inside a wall, an obstacle or a robot.
  void place(double xMm, double yMm, double headingRad = 0, std::size_t robot = 0) const {
    char body[128];
    std::snprintf(body, sizeof body, "{\"x\":%.3f,\"y\":%.3f,\"th\":%.6f}", xMm, yMm,
                  headingRad * 180.0 / M_PI);
    http("POST", "/api/robots/" + std::to_string(robot) + "/place", body);
  }
  /// Freezes every robot's physics (status packets go on, reading standing wheels).
  void pause() const { http("POST", "/api/pause", "{}"); }
  /// Runs the physics again; the commanded motion goes on.
  void resume() const { http("POST", "/api/resume", "{}"); }

  /// What robot-sim wrote on standard error so far.
  std::string stderrText() const {
    std::ifstream in(errPath_, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  /// Signals robot-sim and waits for it (idempotent); its exit status, or 128 + the signal
  /// that ended it.
  int stop(int sig = SIGTERM) {
    if (pid_ > 0) {
      ::kill(pid_, sig);
      // A signal can be lost under ThreadSanitizer, whose runtime defers handlers (seen once
      // in a few runs right after start-up): ask again each second, then SIGKILL after 10 s,
      // so that a test never hangs here.
      const int pidFd = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
      if (pidFd >= 0) {
        for (int tries = 0;; ++tries) {
          pollfd p{pidFd, POLLIN, 0};
          if (::poll(&p, 1, 1000) > 0) break;
          ::kill(pid_, tries < 10 ? sig : SIGKILL);
        }
        ::close(pidFd);
      }
      int status = 0;
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
      exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      pid_ = -1;
    }
    if (out_ >= 0) ::close(out_);
    out_ = -1;
    return exitStatus_;
  }

 private:
  void removeScratch() {
    ::unlink(logPath_.c_str());
    ::unlink(errPath_.c_str());
    ::rmdir(dir_.c_str());
  }

  void start(const Options& o) {
    std::string binary = o.binary_;
    if (binary.empty()) {
      const char* env = std::getenv("ROBOT_SIM");
      binary = env != nullptr && *env != '\0' ? env : "robot-sim";
    }
    std::vector<std::string> args = {binary, "--port", "0", "--log", logPath_};
    if (o.robots_ != 1) args.insert(args.end(), {"--robots", std::to_string(o.robots_)});
    if (!o.world_.empty()) args.insert(args.end(), {"--world", o.world_});
    if (o.speed_ > 0) args.insert(args.end(), {"--speed", std::to_string(o.speed_)});
    const bool view = o.view_ &&
                      std::find(o.args_.begin(), o.args_.end(), "--replay") == o.args_.end() &&
                      std::find(o.args_.begin(), o.args_.end(), "--view") == o.args_.end();
    if (view) args.insert(args.end(), {"--view", "0"});
    args.insert(args.end(), o.args_.begin(), o.args_.end());
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) fail("no pipe", std::strerror(errno));
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // Its own process group: Ctrl-C at the terminal reaches the program under test, which
    // may still want to close its robot, and not the emulator.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    const int rc =
        binary.find('/') == std::string::npos
            ? ::posix_spawnp(&pid_, binary.c_str(), &actions, &attr, argv.data(), environ)
            : ::posix_spawn(&pid_, binary.c_str(), &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(pipeFds[1]);
    out_ = pipeFds[0];
    if (rc != 0) {
      pid_ = -1;
      fail("cannot run " + binary, std::strerror(rc));
    }

    // With --port 0 robot-sim prints each robot's port on a line of its own once it listens.
    const auto deadline = std::chrono::steady_clock::now() + o.startTimeout_;
    std::string got;
    while (static_cast<int>(std::count(got.begin(), got.end(), '\n')) < o.robots_) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd p{out_, POLLIN, 0};
      const int ready = left.count() > 0 ? ::poll(&p, 1, static_cast<int>(left.count())) : 0;
      if (ready < 0 && errno == EINTR) continue;
      char chunk[256];
      const ssize_t n = ready > 0 ? ::read(out_, chunk, sizeof chunk) : 0;
      if (n <= 0) {
        const std::string why = ready > 0 ? "exited" : "did not listen in time";
        const int status = stop(SIGKILL);
        fail(why + " (status " + std::to_string(status) + ")", stderrText());
      }
      got.append(chunk, static_cast<std::size_t>(n));
    }
    std::size_t pos = 0;
    for (int k = 0; k < o.robots_; ++k) {
      const std::size_t nl = got.find('\n', pos);
      ports_.push_back(std::atoi(got.substr(pos, nl - pos).c_str()));
      pos = nl + 1;
    }
    if (view) viewPort_ = waitForViewPort(deadline);
  }

  // The view announces itself on standard error after the robots' ports.
  int waitForViewPort(std::chrono::steady_clock::time_point deadline) {
    const std::string mark = "view on http://";
    for (;;) {
      const std::string err = stderrText();
      const std::size_t at = err.find(mark);
      const std::size_t end = at == std::string::npos ? at : err.find('\n', at);
      if (end != std::string::npos) {
        const std::size_t colon = err.rfind(':', end);
        return std::atoi(err.c_str() + colon + 1);
      }
      if (std::chrono::steady_clock::now() >= deadline) {
        const int status = stop(SIGKILL);
        fail("no view in time (status " + std::to_string(status) + ")", stderrText());
      }
      // Woken by each write to its files (the scratch directory's), like waitFor.
      waitForCount([](const Json&) { return false; }, 1, std::chrono::milliseconds(50));
    }
  }

  // One request to the view on loopback; the answer's JSON, or a throw with its error.
  Json http(const std::string& method, const std::string& path, const std::string& body) const {
    if (viewPort_ <= 0) fail(path + " needs the view", "Options().view(true)");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) fail("no socket", std::strerror(errno));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(viewPort_));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const std::string host = "127.0.0.1:" + std::to_string(viewPort_);
    std::string request =
        method + " " + path + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n";
    if (method == "POST") {
      request +=
          "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
          "\r\n";
    }
    request += "\r\n" + body;
    std::string answer;
    bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
    for (std::size_t sent = 0; ok && sent < request.size();) {
      const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
      ok = n > 0;
      if (ok) sent += static_cast<std::size_t>(n);
    }
    while (ok) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd p{fd, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
        ok = false;
        break;
      }
      char chunk[8192];
      const ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n <= 0) break;
      answer.append(chunk, static_cast<std::size_t>(n));
    }
    ::close(fd);
    const std::size_t split = answer.find("\r\n\r\n");
    if (!ok || split == std::string::npos) fail(method + " " + path + " failed", answer);
    const int code = answer.size() > 12 ? std::atoi(answer.c_str() + 9) : 0;
    Json json = Json::parse(answer.substr(split + 4));
    if (code != 200) {
      fail(path + ": " +
               (json["error"].string().empty() ? answer.substr(0, split) : json["error"].string()),
           "HTTP " + std::to_string(code));
    }
    return json;
  }

  [[noreturn]] static void fail(const std::string& what, std::string detail) {
    while (!detail.empty() && detail.back() == '\n') detail.pop_back();
    throw std::runtime_error("robot-sim: " + what + (detail.empty() ? "" : ": " + detail));
  }

  std::string dir_, logPath_, errPath_;
  pid_t pid_ = -1;
  int out_ = -1;
  int exitStatus_ = -1;
  int viewPort_ = -1;
  std::vector<int> ports_;
};

}  // namespace aria::testing
