// robot-sim: the robot server emulator. Options here; behaviour in the robotsim library.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "robotsim/Device.h"
#include "robotsim/EventLog.h"
#include "robotsim/Server.h"
#include "robotsim/Session.h"
#include "robotsim/World.h"

namespace {

int wakeWrite = -1;

void onSignal(int) {
  const int saved = errno;
  const char byte = 1;
  [[maybe_unused]] const ssize_t n = write(wakeWrite, &byte, 1);
  errno = saved;
}

std::string oneLine(std::string text) {
  for (char& c : text) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

// Identity strings go into a NUL-terminated field shorter than 20 bytes.
std::string checkIdentity(const std::string& s) {
  if (s.size() > 19) return "at most 19 bytes";
  if (s.find('\0') != std::string::npos) return "no NUL byte";
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  const robotsim::TimePoint start = robotsim::Clock::now();
  std::string host = "127.0.0.1";
  int port = 8101;
  robotsim::SessionConfig session;
  robotsim::ServerConfig server;
  std::string logPath;
  std::vector<std::string> noAnswer;
  unsigned dropAfter = 0, stallAfter = 0;
  std::uint32_t seed = 0;
  std::string worldPath, devicePath;

  CLI::App app{
      "robot-sim: emulates a wheeled robot's server on TCP (one client at a time), for tests\n"
      "and for use without a robot."};
  auto* hostOpt =
      app.add_option("--host", host, "Address to listen on (only loopback unless asked)")
          ->capture_default_str();
  auto* portOpt = app.add_option("--port", port,
                                 "TCP port; 0 lets the kernel pick one and prints it first on "
                                 "standard output")
                      ->check(CLI::Range(0, 65535))
                      ->capture_default_str();
  app.add_option("--name", session.identity.name, "Robot name in the SYNC2 reply")
      ->check(checkIdentity)
      ->capture_default_str();
  app.add_option("--class", session.identity.robotClass, "Robot class in the SYNC2 reply")
      ->check(checkIdentity)
      ->capture_default_str();
  app.add_option("--subclass", session.identity.subclass, "Robot subclass in the SYNC2 reply")
      ->check(checkIdentity)
      ->capture_default_str();
  int periodMs = static_cast<int>(session.period.count());
  app.add_option("--period", periodMs, "Milliseconds between status packets")
      ->check(CLI::Range(1, 60'000))
      ->capture_default_str();
  app.add_flag("--keep-session", server.keepSession,
               "Keep the session across TCP connections, as a robot behind a serial bridge");
  app.add_option("--log", logPath, "Write one JSON line per packet received and per event");
  app.add_flag("--silent", session.silent, "Fault: accept and read, never answer anything");
  app.add_option("--no-answer", noAnswer,
                 "Fault: never answer this handshake step (open: never send status packets); "
                 "may be repeated")
      ->check(CLI::IsMember({"sync0", "sync1", "sync2", "open"}))
      ->expected(1)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  auto* dropOpt = app.add_option("--drop-after", dropAfter,
                                 "Fault: close the link right after N status packets");
  auto* stallOpt = app.add_option("--stall-after", stallAfter,
                                  "Fault: after N status packets send nothing, keep reading");
  app.add_flag("--garbage", server.garbage,
               "Fault: random bytes and bad-checksum packets between status packets");
  auto* seedOpt = app.add_option("--seed", seed, "Seed for --garbage (random by default)");
  app.add_flag("--trickle", server.trickle, "Fault: write every byte on its own");
  double idleSeconds = 2.0;
  app.add_option("--idle-timeout", idleSeconds,
                 "Seconds a client may go without a valid packet before it opens a session; "
                 "0: for ever")
      ->check(CLI::Range(0.0, 3600.0))
      ->capture_default_str();
  app.add_option("--world", worldPath,
                 "JSON file of walls, obstacles and start poses (default: a 6 m x 4 m room "
                 "round the start)");
  app.add_option("--device", devicePath,
                 "Serve the robot on this serial device or pseudo-terminal (raw 8N1, its "
                 "speed as set) instead of TCP")
      ->excludes(hostOpt)
      ->excludes(portOpt)
      ->excludes(dropOpt);

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    if (e.get_exit_code() == 0) return app.exit(e);  // --help
    std::cerr << "robot-sim: " << oneLine(e.what()) << " (see --help)\n";
    return 2;
  }

  session.period = std::chrono::milliseconds(periodMs);
  server.idleTimeout = std::chrono::milliseconds(std::llround(std::ceil(idleSeconds * 1000)));
  for (const std::string& step : noAnswer) {
    using robotsim::Step;
    session.noAnswer.push_back(step == "sync0"   ? Step::Sync0
                               : step == "sync1" ? Step::Sync1
                               : step == "sync2" ? Step::Sync2
                                                 : Step::Open);
  }
  if (*dropOpt) server.dropAfter = dropAfter;
  if (*stallOpt) server.stallAfter = stallAfter;
  server.seed = *seedOpt ? seed : std::random_device{}();
  if (server.garbage && !*seedOpt) {
    std::fprintf(stderr, "robot-sim: --garbage with --seed %u\n", server.seed);
  }

  std::shared_ptr<const robotsim::World> world;
  try {
    if (!worldPath.empty()) {
      world = std::make_shared<const robotsim::World>(robotsim::World::load(worldPath));
    }
  } catch (const robotsim::WorldError& e) {
    std::cerr << "robot-sim: " << e.what() << "\n";
    return 2;
  }
  session.world = world;
  if (world) session.start = world->starts().front();

  int wake[2];
  if (pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    std::perror("robot-sim: pipe");
    return 1;
  }
  wakeWrite = wake[1];
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGHUP, &sa, nullptr);  // a closed terminal ends the run like SIGTERM
  // Writes already use MSG_NOSIGNAL; this also covers a closed standard output.
  signal(SIGPIPE, SIG_IGN);

  try {
    std::unique_ptr<robotsim::JsonLineLog> log;
    if (!logPath.empty()) log = std::make_unique<robotsim::JsonLineLog>(logPath, start);
    robotsim::Session state(session, log.get());
    if (!devicePath.empty()) {
      const int fd = robotsim::openSerialDevice(devicePath);
      std::fprintf(stderr, "robot-sim: serving on device %s\n", devicePath.c_str());
      robotsim::Server srv(fd, devicePath, server, state, log.get());
      srv.run(wake[0]);
      return 0;
    }
    robotsim::Server srv(host, static_cast<std::uint16_t>(port), server, state, log.get());
    if (port == 0 &&
        (std::printf("%u\n", static_cast<unsigned>(srv.port())) < 0 || std::fflush(stdout) != 0)) {
      std::perror("robot-sim: cannot write the port number to standard output");
      return 1;
    }
    std::fprintf(stderr, "robot-sim: listening on %s port %u\n", host.c_str(),
                 static_cast<unsigned>(srv.port()));
    srv.run(wake[0]);
  } catch (const robotsim::BadAddress& e) {
    std::cerr << "robot-sim: " << e.what() << "\n";
    return 2;
  } catch (const std::exception& e) {
    std::cerr << "robot-sim: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
