// robot-ros2: one robot, through the library's public API, as a ROS 2 driver node on
// Cyclone DDS (rmw_cyclonedds' names, types and QoS). Options here; DDS in Bridge.
#include <Aria.h>

#include <CLI/CLI.hpp>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

#include "Bridge.h"
#include "Names.h"

namespace {

// After run() has parsed and checked the arguments, exactly one of tcp and serial is non-empty,
// and ns is in the normalised form that the bridge expects.
struct Options {
  std::string tcp;                  // HOST:PORT
  std::vector<std::string> serial;  // DEVICE BAUD
  std::string ns;
  std::string framePrefix;
  std::uint32_t domain = 0;
  bool stamped = false;
  std::string distro = "humble";
  double cmdVelTimeout = 0.5;  // s
  bool enableMotors = false;
  double trackMm = 330;
};

void say(const std::string& line) { std::fprintf(stderr, "robot-ros2: %s\n", line.c_str()); }

// The robot and its one link, connected again with a back-off whenever it is lost.
class Driver {
 public:
  explicit Driver(const Options& o) : options_(o) {}

  // To be called before run(), whose callbacks and loop use bridge_ without a null check. It is
  // separate from the constructor because the bridge's command callbacks capture the driver, so
  // the driver has to exist first.
  void setBridge(ros2::Bridge* bridge) { bridge_ = bridge; }
  ArRobot& robot() { return robot_; }

  // Never returns: the loop alternates between a session and a pause, and only an exception leaves
  // it.
  [[noreturn]] void run() {
    // Seconds to whole milliseconds: 0.5 becomes 500.
    robot_.setMotionTimeout(static_cast<int>(std::lround(options_.cmdVelTimeout * 1000.0)));
    // Both callbacks are added once, ahead of the loop, so reconnecting does not stack up
    // duplicates.
    robot_.addStatusCB([this](const ArRobotStatus& s) { bridge_->publishStatus(s); });
    // lost_ changes under the mutex so that holdSession() cannot miss the wake-up between testing
    // the flag and going to sleep.
    robot_.addDisconnectOnErrorCB([this] {
      const std::lock_guard<std::mutex> lock(mutex_);
      lost_ = true;
      wake_.notify_all();
    });
    auto backOff = std::chrono::milliseconds(250);
    std::string lastFailure;
    for (;;) {
      std::string why;
      if (connect(why)) {
        backOff = std::chrono::milliseconds(250);
        lastFailure.clear();
        say("connected to " + robot_.getRobotName() + " over " + link_);
        if (options_.enableMotors) robot_.enableMotors(true);
        holdSession();
        report_.message = "lost the robot link (" + link_ + "); reconnecting";
        say(report_.message);
      } else {
        report_.message = why;
        // A robot that stays away is named once, not at every attempt.
        if (why != lastFailure) say(why + "; trying again");
        lastFailure = why;
      }
      // Reached after a lost session and after a failed attempt alike, so /diagnostics reports the
      // error at each pass while the link is down.
      report_.connected = false;
      bridge_->publishDiagnostics(report_, robot_.getStatus());
      // Waits first, then doubles: failed attempts are followed by pauses of 250, 500, 1000 and
      // then 2000 ms. A successful connection starts the series again.
      waitFor(backOff);
      backOff = std::min(backOff * 2, std::chrono::milliseconds(2000));
    }
  }

 private:
  bool connect(std::string& why) {
    ArDeviceConnection* conn = nullptr;
    if (!options_.tcp.empty()) {
      // Splits at the last colon, which run() has checked is there: "robot:8101" gives host
      // "robot" and port 8101.
      const auto colon = options_.tcp.rfind(':');
      const std::string host = options_.tcp.substr(0, colon);
      const int port = std::atoi(options_.tcp.c_str() + colon + 1);
      link_ = "tcp " + options_.tcp;
      const int rc = tcp_.open(host.c_str(), port);
      if (rc != ArTcpConnection::OPEN_OK) {
        why = tcp_.getOpenMessage(rc);
        return false;
      }
      conn = &tcp_;
    } else {
      link_ = "serial " + options_.serial[0];
      const int rc =
          serial_.open(options_.serial[0].c_str(), std::atoi(options_.serial[1].c_str()));
      if (rc != ArSerialConnection::OPEN_OK) {
        why = serial_.getOpenMessage(rc);
        return false;
      }
      conn = &serial_;
    }
    report_.link = link_;
    // conn points at a member of this driver, so it stays valid from one attempt to the next.
    robot_.setDeviceConnection(conn);
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      // Cleared before connecting, not after: a loss reported between the connection and
      // holdSession() then stays recorded and ends that session at once.
      lost_ = false;
    }
    if (!robot_.blockingConnect()) {
      why = "no robot session over " + link_;
      return false;
    }
    return true;
  }

  // Until the link is lost: the cycle publishes each status, this thread the diagnostics.
  void holdSession() {
    report_.connected = true;
    report_.robot = robot_.getRobotName();
    report_.message.clear();
    // The robot's cycle runs on its own thread from here, which leaves this one free for the
    // diagnostics.
    robot_.runAsync(true);
    std::unique_lock<std::mutex> lock(mutex_);
    while (!lost_) {
      // Unlocked while publishing, so the disconnect callback never waits for a DDS write.
      lock.unlock();
      bridge_->publishDiagnostics(report_, robot_.getStatus());
      lock.lock();
      // Sets the pace of /diagnostics at about one a second, yet returns at once when the link is
      // lost.
      wake_.wait_for(lock, std::chrono::seconds(1), [this] { return lost_; });
    }
    lock.unlock();
    robot_.stopRunning(false);
  }

  void waitFor(std::chrono::milliseconds d) {
    // A signal caught meanwhile ends the process at the next attempt's library wait.
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate is always false, so neither a notification nor a spurious wake-up cuts the
    // pause short.
    wake_.wait_for(lock, d, [] { return false; });
  }

  // Only a reference: the Options must outlive the driver.
  const Options& options_;
  ros2::Bridge* bridge_ = nullptr;
  ArRobot robot_{"robot"};
  ArTcpConnection tcp_;
  ArSerialConnection serial_;
  std::string link_;
  ros2::LinkReport report_;
  // Guards lost_, which the disconnect callback and the main loop share. report_ needs no lock, as
  // only the thread in run() touches it.
  std::mutex mutex_;
  std::condition_variable wake_;
  bool lost_ = false;
};

}  // namespace

// Returns 2 for bad arguments or a bad ROS_DOMAIN_ID and 1 when the bridge or the driver throws.
static int run(int argc, char** argv) {
  Options o;
  // Read before the command line is parsed, so that --domain overrides it. Unset or empty leaves
  // domain 0.
  if (const char* id = std::getenv("ROS_DOMAIN_ID"); id != nullptr && *id != '\0') {
    char* end = nullptr;
    const unsigned long value = std::strtoul(id, &end, 10);
    // The whole text must be a number: "12a" stops at the "a" and is refused, as is 233.
    if (*end != '\0' || value > 232) {
      say(std::string("ROS_DOMAIN_ID is not a domain (0 to 232): ") + id);
      return 2;
    }
    o.domain = static_cast<std::uint32_t>(value);
  }
  CLI::App app{"robot-ros2: one robot as a ROS 2 driver node on Cyclone DDS"};
  auto* tcp = app.add_option("--tcp", o.tcp, "robot server HOST:PORT");
  auto* serial = app.add_option("--serial", o.serial, "serial line DEVICE BAUD")->expected(2);
  tcp->excludes(serial);
  app.add_option("--namespace", o.ns, "ROS namespace of every topic");
  app.add_option("--frame-prefix", o.framePrefix, "put in front of every frame (e.g. robot1/)");
  app.add_option("--domain", o.domain, "ROS_DOMAIN_ID (default: $ROS_DOMAIN_ID or 0)")
      ->check(CLI::Range(0, 232));
  app.add_flag("--stamped", o.stamped, "/cmd_vel is geometry_msgs/msg/TwistStamped");
  app.add_option("--ros-distro", o.distro, "the peers' sensor_msgs/Range: humble or jazzy")
      ->check(CLI::IsMember({"humble", "jazzy"}));
  app.add_option("--cmd-vel-timeout", o.cmdVelTimeout,
                 "seconds without /cmd_vel before the robot stops")
      ->check(CLI::Range(0.05, 30.0));
  app.add_flag("--enable-motors", o.enableMotors, "enable the motors on each connection");
  app.add_option("--wheel-track", o.trackMm, "mm between the wheels, for the turn rate")
      ->check(CLI::Range(50.0, 2000.0));
  try {
    app.parse(argc, argv);
    if (o.tcp.empty() && o.serial.empty()) throw CLI::ValidationError("give --tcp or --serial");
    if (!o.tcp.empty()) {
      const auto colon = o.tcp.rfind(':');
      const int port = colon == std::string::npos ? 0 : std::atoi(o.tcp.c_str() + colon + 1);
      // atoi gives 0 for text that is not a number, so "robot:abc" fails the port test; ":8101"
      // fails for its empty host.
      if (colon == std::string::npos || colon == 0 || port <= 0 || port > 65535) {
        throw CLI::ValidationError("--tcp wants HOST:PORT, got " + o.tcp);
      }
    }
    const auto ns = ros2::normaliseNamespace(o.ns);
    if (!ns) throw CLI::ValidationError("--namespace is not a ROS namespace: " + o.ns);
    o.ns = *ns;
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    say(e.what());
    return 2;
  }

  Aria::init(Aria::SIGHANDLE_THREAD);
  Driver driver(o);
  // Optional, so that it can be built inside the try and destroyed in the catch at a chosen point,
  // after Aria::shutdown().
  std::optional<ros2::Bridge> bridge;
  try {
    bridge.emplace(
        ros2::BridgeConfig{o.ns, o.framePrefix, o.domain, o.stamped, o.distro == "jazzy",
                           o.trackMm},
        ros2::Commands{[&driver](double vx, double wz) {
                         // ROS speaks m/s and rad/s, the robot mm/s and deg/s: 0.5 m/s becomes 500
                         // and 1 rad/s about 57.3.
                         driver.robot().setVelocity(vx * 1000.0);
                         driver.robot().setRotationalVelocity(wz * 180.0 / std::numbers::pi);
                       },
                       [&driver](bool on) { driver.robot().enableMotors(on); }});
    driver.setBridge(&*bridge);
    driver.run();
  } catch (const std::exception& e) {
    // The cycle's callbacks end before the DDS side goes, whose listeners end before the robot.
    Aria::shutdown();
    bridge.reset();
    say(e.what());
    return 1;
  }
}

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (...) {
    std::fputs("robot-ros2: unexpected error\n", stderr);
    return 1;
  }
}
