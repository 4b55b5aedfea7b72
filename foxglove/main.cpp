// robot-foxglove: one robot, through the library's public API, in Foxglove: its odometry,
// sonar and status on the Foxglove WebSocket protocol (foxws::Server, as robot-sim's), and,
// with --foxglove-teleop, driven from the app. Options and the session here; messages in
// RobotTopics.
#include <Aria.h>

#include <CLI/CLI.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "RobotTopics.h"
#include "foxws/Server.h"
#include "foxws/Twist.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The teleop watchdog: a robot driven from Foxglove stops this long after the last message.
constexpr auto kTeleopWatchdog = 1s;

struct Options {
  std::string tcp;                  // HOST:PORT
  std::vector<std::string> serial;  // DEVICE BAUD
  std::string host = "127.0.0.1";
  int port = 8765;  // Foxglove's usual port
  std::vector<std::string> origins;
  bool teleop = false;
  bool enableMotors = false;
  int maxVelocity = 750;     // mm/s a teleop client may ask for
  int maxRotVelocity = 100;  // deg/s
  int noEcho = 5000;         // mm: a sonar reading this far is no echo
};

void say(const std::string& line) { std::fprintf(stderr, "robot-foxglove: %s\n", line.c_str()); }

std::uint64_t unixNs(Clock::time_point t) {
  // A steady time point has no calendar date, so its age is taken off the wall clock: a packet
  // received 20 ms ago gets the present Unix time less 20 ms.
  const auto wall = std::chrono::system_clock::now().time_since_epoch() - (Clock::now() - t);
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(wall).count());
}

// Arrivals over the last second.
class Rate {
 public:
  double add(Clock::time_point t) {
    // Times must come in order, as the window is trimmed from the front only. An arrival exactly 1
    // s old is dropped and the new one counts, so the result is at least 1.
    times_.push_back(t);
    while (!times_.empty() && times_.front() <= t - 1s) times_.pop_front();
    return static_cast<double>(times_.size());
  }

 private:
  std::deque<Clock::time_point> times_;
};

// Links the robot, the server and the thread waiting in hold(). Status packets and log lines go
// out through the server, teleop messages come in through accept, check and take, and take leaves
// the time of the last one for the watchdog. The mutex guards what these share.
class Bridge : public foxws::ClientChannels {
 public:
  Bridge(const Options& o, ArRobot& robot, std::string link)
      : options_(o), robot_(robot), ring_(robot.getSonarRing()) {
    extra_.name = robot.getRobotName();
    extra_.link = std::move(link);
  }

  // Null detaches the server. As onStatus and log publish while holding the mutex, no publish
  // through the old pointer is still running once this returns.
  void setServer(foxws::Server* server) {
    const std::lock_guard lock(mutex_);
    server_ = server;
  }

  // From the cycle thread, once per packet.
  void onStatus(const ArRobotStatus& s) {
    const std::lock_guard lock(mutex_);
    // Counted before the early return, so the rate is already right when the first client
    // subscribes.
    extra_.statusPerSecond = statusRate_.add(s.received);
    if (!server_ || !server_->anySubscribed()) return;
    // Indexed by channel id, and ids start at 1, so slot 0 stays unused and false.
    std::vector<bool> wanted(robotfox::LogChannel + 1);
    for (std::uint32_t id = 1; id <= robotfox::LogChannel; ++id)
      wanted[id] = server_->subscribed(id);
    extra_.teleop = driving_;
    server_->publish(std::make_shared<const std::vector<foxws::Message>>(
        robotfox::statusMessages(s, ring_, extra_, unixNs(s.received), wanted, options_.noEcho)));
  }

  // The library's lines and robot-foxglove's own, on standard error and /log.
  void log(int foxgloveLevel, const std::string& line) {
    // Printed before the lock and the subscription test, so the line reaches standard error with
    // no client or server present.
    std::fprintf(stderr, "%s\n", line.c_str());
    const std::lock_guard lock(mutex_);
    if (!server_ || !server_->subscribed(robotfox::LogChannel)) return;
    server_->publish(std::make_shared<const std::vector<foxws::Message>>(
        1, robotfox::logMessage(foxgloveLevel, line, unixNs(Clock::now()))));
  }

  // Returns 0 to take the topic, or -1 with the reason in why. One number is enough, since check
  // and take handle a single topic and ignore it.
  int accept(const std::string& topic, const std::string& encoding, std::string& why) override {
    if (topic != "/robot/cmd_vel") {
      why = "robot-foxglove takes only /robot/cmd_vel, not " + topic;
      return -1;
    }
    if (encoding != "json") {
      why = topic + ": only the json encoding is taken";
      return -1;
    }
    return 0;
  }

  // The velocity is dropped here and parsed again in take. parseTwist sets why on each refusal, so
  // an empty result means the payload is acceptable.
  std::string check(int, std::string_view payload) override {
    std::string why;
    foxws::parseTwist(payload, options_.maxVelocity, options_.maxRotVelocity, why);
    return why;
  }

  std::string take(int, std::string_view payload) override {
    std::string why;
    const auto v = foxws::parseTwist(payload, options_.maxVelocity, options_.maxRotVelocity, why);
    if (!v) return why;
    const bool still = v->mmPerSecond == 0 && v->degPerSecond == 0;
    // A zero velocity skips this test, so a stop is sent even while the status shows the motors
    // off.
    if (!still && !robot_.getStatus().motorsEnabled) {
      return "teleop: the robot's motors are off (robot-foxglove --enable-motors turns them on)";
    }
    const bool sent =
        still ? robot_.stop()
              : robot_.setVelocity(v->mmPerSecond) && robot_.setRotationalVelocity(v->degPerSecond);
    {
      // Locked only after the robot calls: a log line raised inside them would enter log(), which
      // takes this same non-recursive mutex.
      const std::lock_guard lock(mutex_);
      extra_.teleopPerSecond = teleopRate_.add(Clock::now());
      driving_ = sent && !still;
      lastTeleop_ = Clock::now();
    }
    // hold() may be in its wait without a deadline, and must wake to start timing the new motion.
    wake_.notify_all();
    return sent ? std::string{} : "teleop: the command was not sent (the robot is not connected)";
  }

  void lost() {
    {
      // Set under the mutex, so the change cannot fall between hold()'s test of lost_ and its
      // wait, where the notification would be missed.
      const std::lock_guard lock(mutex_);
      lost_ = true;
    }
    wake_.notify_all();
  }

  // Until the link is lost: the teleop watchdog.
  void hold() {
    std::unique_lock lock(mutex_);
    while (!lost_) {
      // Each message moves the deadline: with the last one at 10.2 s the stop is due at 11.2 s.
      // When driving_ is false, after a stop or a failed send, no deadline runs.
      if (driving_ && Clock::now() >= lastTeleop_ + kTeleopWatchdog) {
        // Cleared before unlocking, so one lapse sends one STOP and writes one line.
        driving_ = false;
        // log() locks the mutex itself, so keeping it here would deadlock.
        lock.unlock();
        robot_.stop();  // first, then its line
        log(3, "robot-foxglove: watchdog: no teleop message for 1 s, STOP sent");
        lock.lock();
        // A message or the loss of the link may have come in while unlocked, so both conditions
        // are tested afresh.
        continue;
      }
      if (driving_) {
        // An early or spurious wake does no harm, as the loop works out the deadline again.
        wake_.wait_until(lock, lastTeleop_ + kTeleopWatchdog);
      } else {
        wake_.wait(lock);
      }
    }
  }

 private:
  const Options& options_;
  ArRobot& robot_;
  const std::vector<ArSonarMount> ring_;
  std::mutex mutex_;
  std::condition_variable wake_;
  foxws::Server* server_ = nullptr;  // under mutex_
  robotfox::Extra extra_;            // under mutex_
  Rate statusRate_, teleopRate_;     // under mutex_
  bool driving_ = false, lost_ = false;
  Clock::time_point lastTeleop_;
};

// Maps the library's levels to the numbers logMessage takes; a value outside the enum counts as
// info.
int levelOf(Aria::LogLevel level) {
  switch (level) {
    case Aria::LOG_ERROR: return 4;
    case Aria::LOG_WARNING: return 3;
    case Aria::LOG_INFO: return 2;
  }
  return 2;
}

}  // namespace

// Reads the options, connects the robot, starts the server, attaches the callbacks and then stays
// in hold() until the link is lost. Returns 2 for a bad command line and 1 for a failed start or a
// lost link, so a session that ends here never returns 0.
static int run(int argc, char** argv) {
  Options o;
  CLI::App app{"robot-foxglove: one robot in Foxglove (Foxglove WebSocket protocol)"};
  auto* tcp = app.add_option("--tcp", o.tcp, "robot server HOST:PORT");
  auto* serial = app.add_option("--serial", o.serial, "serial line DEVICE BAUD")->expected(2);
  tcp->excludes(serial);
  app.add_option("--host", o.host, "address to serve Foxglove on (default 127.0.0.1)");
  app.add_option("--port", o.port, "port to serve Foxglove on (default 8765; 0: the kernel picks)")
      ->check(CLI::Range(0, 65535));
  app.add_option("--foxglove-origin", o.origins,
                 "also accept connections from pages of this origin (e.g. "
                 "https://app.foxglove.dev); may be repeated");
  app.add_flag("--foxglove-teleop", o.teleop,
               "let Foxglove clients drive the robot (/robot/cmd_vel; stopped 1 s after the "
               "last message)");
  app.add_flag("--enable-motors", o.enableMotors, "enable the motors once connected");
  app.add_option("--max-velocity", o.maxVelocity, "mm/s a teleop client may ask for (750)")
      ->check(CLI::Range(0, 2000));
  app.add_option("--max-rot-velocity", o.maxRotVelocity, "deg/s a teleop client may ask for (100)")
      ->check(CLI::Range(0, 360));
  app.add_option("--sonar-no-echo", o.noEcho, "mm from which a sonar reading is no echo (5000)")
      ->check(CLI::Range(1, 32767));
  try {
    app.parse(argc, argv);
    // Thrown inside the try, so it is reported like CLI11's own parse errors, with exit code 2.
    if (o.tcp.empty() && o.serial.empty()) throw CLI::ValidationError("give --tcp or --serial");
    if (!o.tcp.empty()) {
      // The last colon splits host from port, so a host may hold colons itself: ::1:8101 gives ::1
      // and 8101.
      const auto colon = o.tcp.rfind(':');
      // atoi gives 0 for text that is no number, which the range test below refuses.
      const int port = colon == std::string::npos ? 0 : std::atoi(o.tcp.c_str() + colon + 1);
      if (colon == std::string::npos || colon == 0 || port <= 0 || port > 65535) {
        throw CLI::ValidationError("--tcp wants HOST:PORT, got " + o.tcp);
      }
    }
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    say(e.what());
    return 2;
  }

  // A signal sends CLOSE to the robot and ends the process (the library's cycle takes it).
  Aria::init(Aria::SIGHANDLE_THREAD);
  std::unique_ptr<ArRobot> robot;
  std::string link;
  try {
    // The motion dead-man stays on (its default 1 s): a hung program leaves no robot driving.
    if (!o.tcp.empty()) {
      const auto colon = o.tcp.rfind(':');
      link = "tcp " + o.tcp;
      robot = aria::connect(o.tcp.substr(0, colon).c_str(), std::atoi(o.tcp.c_str() + colon + 1));
    } else {
      link = "serial " + o.serial[0];
      robot = aria::connectSerial(o.serial[0].c_str(), std::atoi(o.serial[1].c_str()));
    }
  } catch (const aria::ConnectError& e) {
    say(e.what());
    return 1;
  }
  say("connected to " + robot->getRobotName() + " over " + link);
  if (o.enableMotors) robot->enableMotors(true);

  // Declared after the robot it refers to and before the server that gets its address, so it is
  // destroyed after the server, also on an early return.
  Bridge bridge(o, *robot, link);
  std::optional<foxws::Server> server;
  try {
    foxws::Server::Options so;
    so.name = "robot-foxglove";
    so.host = o.host;
    so.port = static_cast<std::uint16_t>(o.port);
    so.origins = o.origins;
    // A null pointer leaves the server without a receiver for client messages, which is how teleop
    // stays off by default.
    server.emplace(so, robotfox::channels(), o.teleop ? &bridge : nullptr);
  } catch (const std::exception& e) {
    say(e.what());
    robot->stopRunning(true);
    return 1;
  }
  // The server is up before the bridge learns of it, and the callbacks come last, so they find the
  // bridge complete.
  bridge.setServer(&*server);
  Aria::setLogFunction(
      [&bridge](Aria::LogLevel level, const char* line) { bridge.log(levelOf(level), line); });
  robot->addDisconnectOnErrorCB([&bridge] { bridge.lost(); });
  robot->addStatusCB([&bridge](const ArRobotStatus& s) { bridge.onStatus(s); });
  const std::string shown = o.host.find(':') != std::string::npos ? "[" + o.host + "]" : o.host;
  say("foxglove on ws://" + shown + ":" + std::to_string(server->port()) +
      (o.teleop ? " (teleop on)" : ""));
  // The link may have dropped before the callback was registered; without this test hold() could
  // then wait for ever.
  if (!robot->isConnected()) bridge.lost();
  bridge.hold();
  say("lost the robot link (" + link + ")");
  robot->stopRunning(false);
  Aria::setLogFunction({});
  // The bridge holds a plain pointer, so it must let go before the server is destroyed.
  bridge.setServer(nullptr);
  server.reset();
  return 1;
}

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (...) {
    std::fputs("robot-foxglove: unexpected error\n", stderr);
    return 1;
  }
}
