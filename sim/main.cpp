// robot-sim: the robot server emulator. Options here; behaviour in the robotsim library.
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "AriaVersion.h"
#include "robotsim/Device.h"
#include "robotsim/EventLog.h"
#include "robotsim/Fleet.h"
#include "robotsim/FoxgloveServer.h"
#include "robotsim/OutputFile.h"
#include "robotsim/Replay.h"
#include "robotsim/Server.h"
#include "robotsim/Session.h"
#include "robotsim/ViewBoard.h"
#include "robotsim/ViewLoop.h"
#include "robotsim/ViewServer.h"
#include "robotsim/World.h"
#include "robotsim/WorldPath.h"

namespace {

// Keeps an error on one line of standard error even when its text has several: "a\nb\n" becomes "a
// b". Breaks turn into spaces first, so the trim below removes trailing ones too.
std::string oneLine(std::string text) {
  for (char& c : text) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

// "{k}" in --name becomes the robot's index; without it several robots answer NAME-K, so
// that SYNC2 tells them apart.
std::string robotName(const std::string& name, int k, int robots) {
  const std::string index = std::to_string(k);
  std::string out;
  bool replaced = false;
  // Scans once and copies what is not a placeholder, so each "{k}" is replaced and inserted digits
  // are not read again. For robot 1 of 3, "r{k}" gives "r1" and "sim" gives "sim-1"; a lone robot
  // keeps "sim".
  for (std::size_t i = 0; i < name.size();) {
    if (name.compare(i, 3, "{k}") == 0) {
      out += index;
      i += 3;
      replaced = true;
    } else {
      out += name[i++];
    }
  }
  if (!replaced && robots > 1) out += "-" + index;
  return out;
}

// Identity strings go into a NUL-terminated field shorter than 20 bytes.
std::string checkIdentity(const std::string& s) {
  // CLI11 takes an empty result as valid and other text as the error. This sees the name as typed;
  // run checks the length again once the index is in it.
  if (s.size() > 19) return "at most 19 bytes";
  if (s.find('\0') != std::string::npos) return "no NUL byte";
  return {};
}

// Every robot and view connection costs a descriptor; the soft limit is often far below what
// the system allows this process.
void raiseDescriptorLimit() {
  rlimit limit{};
  // A process may raise its soft limit up to the hard one without privileges. Failure is ignored:
  // the run goes on with the limit it has.
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

// The files robot-sim reads, which --log must never overwrite.
std::vector<robotsim::InputFile> inputs(const CLI::App& app) {
  std::vector<robotsim::InputFile> files;
  for (const char* name : {"--world", "--replay", "--device"}) {
    const CLI::Option* o = app.get_option(name);
    // count() is known only after parsing, so this must not be called before app.parse. Options
    // not given are left out, not listed as empty paths.
    if (o->count() > 0) files.push_back({name, o->as<std::string>()});
  }
  return files;
}

// Parses and checks the options, builds the world and the fleet, then either replays a recording
// or serves the robots until a signal ends the run. Returns 2 for settings that cannot be used, 1
// for other failures and 0 for a normal end.
int run(int argc, char** argv) {
  // Taken before anything else and handed to the log, the view and the replay, so that they share
  // one time origin.
  const robotsim::TimePoint start = std::chrono::steady_clock::now();
  raiseDescriptorLimit();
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
  app.set_version_flag("--version", "robot-sim " ARIA_VERSION_STRING);
  auto* hostOpt =
      app.add_option("--host", host, "Address to listen on (only loopback unless asked)")
          ->capture_default_str();
  auto* portOpt = app.add_option("--port", port,
                                 "TCP port; 0 lets the kernel pick one and prints it first on "
                                 "standard output")
                      ->check(CLI::Range(0, 65535))
                      ->capture_default_str();
  app.add_option("--name", session.identity.name,
                 "Robot name in the SYNC2 reply; {k} stands for the robot's index, and without "
                 "it robots of --robots N > 1 are NAME-K")
      ->check(checkIdentity)
      ->capture_default_str();
  app.add_option("--class", session.identity.robotClass, "Robot class in the SYNC2 reply")
      ->check(checkIdentity)
      ->capture_default_str();
  app.add_option("--subclass", session.identity.subclass, "Robot subclass in the SYNC2 reply")
      ->check(checkIdentity)
      ->capture_default_str();
  // CLI11 fills a plain int, which goes back into session.period after parsing. Starting from the
  // configured period makes --help show the real default.
  int periodMs = static_cast<int>(session.period.count());
  app.add_option("--period", periodMs, "Milliseconds between status packets")
      ->check(CLI::Range(1, 60'000))
      ->capture_default_str();
  app.add_flag("--keep-session", server.keepSession,
               "Keep the session across TCP connections, as a robot behind a serial bridge");
  app.add_option("--log", logPath, "Write one JSON line per packet received and per event");
  app.add_flag("--silent", session.silent, "Fault: accept and read, never answer anything");
  // A vector option would otherwise take all the values that follow it. expected(1) limits each
  // use to one step, and TakeAll collects the steps of repeated uses.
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
  double sessionSeconds = 10.0;
  app.add_option("--session-timeout", sessionSeconds,
                 "Seconds a client with an open session may go without a valid packet before "
                 "it is dropped (more than the 2 s watchdog); 0: for ever")
      ->check(CLI::Range(0.0, 86400.0))
      ->capture_default_str();

  app.add_option("--world", worldPath,
                 "JSON file of walls, obstacles and start poses, one per robot, or the name of an "
                 "installed world (office, corridor; see ROBOT_SIM_WORLDS) (default: a 6 m x "
                 "4 m room round the origin)");
  double speed = 1.0;
  app.add_option("--speed", speed,
                 "Run simulated time K times faster than real time: the physics, the status "
                 "period and the watchdog (what the robot reports stays as in real time)")
      ->check(CLI::Range(1.0, 50.0))
      ->capture_default_str();
  // excludes counts only options given on the command line, so the default host and port do not
  // clash with --device.
  auto* deviceOpt =
      app.add_option("--device", devicePath,
                     "Serve the robot on this serial device or pseudo-terminal (raw 8N1, its "
                     "speed as set) instead of TCP; one robot only")
          ->excludes(hostOpt)
          ->excludes(portOpt)
          ->excludes(dropOpt);

  int robots = 1;
  app.add_option("--robots", robots,
                 "Robots in the world, on ports PORT to PORT+N-1, each with a client of its own")
      ->check(CLI::Range(1, robotsim::Fleet::kMaxRobots))
      ->capture_default_str();
  int faultRobot = -1;
  auto* faultRobotOpt =
      app.add_option("--fault-robot", faultRobot,
                     "The fault options apply to robot K (port PORT+K) only, not to every robot");
  faultRobotOpt->check(CLI::NonNegativeNumber);
  // The -1 is never used as a port: whether a view is wanted is asked of viewOpt, because 0 is a
  // valid request for any free port.
  int viewPort = -1;
  auto* viewOpt = app.add_option(
      "--view", viewPort,
      "Serve a live view of the room in a web browser on this port of --host (0: any port)");
  viewOpt->check(CLI::Range(0, 65535));
  int foxglovePort = -1;
  auto* foxgloveOpt =
      app.add_option("--foxglove", foxglovePort,
                     "Serve the robots to Foxglove (WebSocket, foxglove.websocket.v1) on this port "
                     "of --host (0: any port)");
  foxgloveOpt->check(CLI::Range(0, 65535));
  std::vector<std::string> foxgloveOrigins;
  app.add_option("--foxglove-origin", foxgloveOrigins,
                 "Also accept Foxglove connections from pages of this origin (e.g. "
                 "https://app.foxglove.dev); may be repeated")
      ->needs(foxgloveOpt)
      ->expected(1)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  // The needs below also matters further down: --foxglove creates the command queue whose address
  // teleop hands to the Foxglove server.
  bool foxgloveTeleop = false;
  app.add_flag("--foxglove-teleop", foxgloveTeleop,
               "Let Foxglove clients drive robots that have no client (/robotK/cmd_vel; stopped "
               "1 s after the last message)")
      ->needs(foxgloveOpt);
  std::string replayPath;
  auto* replayOpt = app.add_option(
      "--replay", replayPath,
      "Serve the robot recorded in this robot-record file (with --host, --port, --log, --view "
      "only)");

  try {
    app.parse(argc, argv);
    // These checks involve several options, so they wait until all are parsed. They throw CLI11's
    // own error type and so end in the same one-line message and status 2 as a parse error.
    if (*faultRobotOpt && faultRobot >= robots) {
      throw CLI::ValidationError("--fault-robot",
                                 "K must be below --robots (" + std::to_string(robots) + ")");
    }
    if (*deviceOpt && robots > 1) {
      throw CLI::ValidationError("--robots", "--device serves one robot only");
    }
    if (*replayOpt) {
      // A list of what is allowed, not of what is refused: a newly added option is rejected
      // together with --replay until it is named here.
      for (const CLI::Option* o : app.get_options()) {
        const std::string name = o->get_name();
        if (o->count() > 0 && name != "--replay" && name != "--host" && name != "--port" &&
            name != "--log" && name != "--view") {
          throw CLI::ValidationError("--replay", "does not combine with " + name);
        }
      }
    }
    // The last robot has the highest index and so the longest name. With two robots, a 17-byte
    // name without {k} becomes 19 bytes with "-1" and passes; one of 18 bytes becomes 20 and is
    // refused.
    if (const std::string longest = robotName(session.identity.name, robots - 1, robots);
        longest.size() > 19) {
      throw CLI::ValidationError("--name", "robot " + std::to_string(robots - 1) + "'s name " +
                                               longest + " is more than 19 bytes");
    }
    // The last port counts: 65535 is fine for one robot, but two would need 65536. Port 0 is
    // exempt, since each robot then gets a port from the kernel.
    if (port != 0 && port + robots - 1 > 65535) {
      throw CLI::ValidationError("--robots", "ports beyond 65535");
    }
    if (!logPath.empty()) {
      if (const std::string bad = robotsim::outputProblem("--log", logPath, inputs(app));
          !bad.empty()) {
        throw CLI::ValidationError(bad);
      }
    }
  } catch (const CLI::ParseError& e) {
    // CLI11 reports --version the same way, as an exception with exit code 0; app.exit prints the
    // text.
    if (e.get_exit_code() == 0) return app.exit(e);  // --help
    std::cerr << "robot-sim: " << oneLine(e.what()) << " (see --help)\n";
    return 2;
  }

  session.period = std::chrono::milliseconds(periodMs);
  session.speed = speed;
  // Rounded up because 0 means no timeout: 0.0004 s is 0.4 ms and becomes 1 ms, where rounding to
  // the nearest would turn a very short limit into none at all.
  server.idleTimeout = std::chrono::milliseconds(std::llround(std::ceil(idleSeconds * 1000)));
  server.sessionTimeout = std::chrono::milliseconds(std::llround(std::ceil(sessionSeconds * 1000)));
  for (const std::string& step : noAnswer) {
    using robotsim::Step;
    // The last branch needs no test of its own: the IsMember check lets only four words through,
    // and "open" is the one left.
    session.noAnswer.push_back(step == "sync0"   ? Step::Sync0
                               : step == "sync1" ? Step::Sync1
                               : step == "sync2" ? Step::Sync2
                                                 : Step::Open);
  }
  // Set only when the option was given, so that an explicit 0 stays different from no fault at
  // all.
  if (*dropOpt) server.dropAfter = dropAfter;
  if (*stallOpt) server.stallAfter = stallAfter;
  // The random source is touched only when no seed was given. The message below shows the seed
  // that was picked, so that a run with garbage can be repeated.
  server.seed = *seedOpt ? seed : std::random_device{}();
  if (server.garbage && !*seedOpt) {
    std::fprintf(stderr, "robot-sim: --garbage with --seed %u\n", server.seed);
  }

  // Stays null without --world, which leaves the choice to Fleet. Code further down therefore asks
  // fleet->world() and not this pointer.
  std::shared_ptr<const robotsim::World> world;
  std::optional<robotsim::Fleet> fleet;
  try {
    if (!worldPath.empty()) {
      world = std::make_shared<const robotsim::World>(
          robotsim::World::load(robotsim::resolveWorld(worldPath)));
    }
    fleet.emplace(robots, world);
  } catch (const robotsim::WorldError& e) {
    std::cerr << "robot-sim: " << e.what() << "\n";
    return 2;
  } catch (const std::invalid_argument& e) {
    std::cerr << "robot-sim: --robots " << robots << ": " << e.what() << "\n";
    return 2;
  }

  // The ending signals are blocked in every thread (the ones started below inherit the mask)
  // and read from a descriptor the loop polls: no handler runs on whichever thread the kernel
  // picks, where a sanitizer's runtime may hold it back until that thread wakes.
  sigset_t ending;
  sigemptyset(&ending);
  sigaddset(&ending, SIGINT);
  sigaddset(&ending, SIGTERM);
  sigaddset(&ending, SIGHUP);  // a closed terminal ends the run like SIGTERM
  pthread_sigmask(SIG_BLOCK, &ending, nullptr);
  // Non-blocking, so a read with no signal pending returns instead of halting the loop;
  // close-on-exec keeps the descriptor out of programs started from here.
  const int signals = signalfd(-1, &ending, SFD_CLOEXEC | SFD_NONBLOCK);
  if (signals < 0) {
    std::perror("robot-sim: signalfd");
    return 1;
  }
  // Writes already use MSG_NOSIGNAL; this also covers a closed standard output.
  signal(SIGPIPE, SIG_IGN);
  // A file size limit (ulimit -f) makes a write fail with EFBIG, reported, not a core dump.
  signal(SIGXFSZ, SIG_IGN);

  // Both ways through this branch return, so everything after it deals with simulated robots only.
  if (*replayOpt) {
    if (!*viewOpt) return robotsim::serveReplay(replayPath, host, port, logPath, start, signals);
    // The recorded robot in the default room, drawn from its status packets; nothing to
    // drive or place (the write endpoints answer 503).
    try {
      // The view server is given the board, so the board is declared first and destroyed last.
      robotsim::ViewBoard board(fleet->world(), start);
      robotsim::ViewServer view(host, static_cast<std::uint16_t>(viewPort), board, nullptr);
      // A colon in the host means an IPv6 address, which needs brackets in a URL to keep it apart
      // from the port: "::1" becomes "[::1]". The port is the one really bound, which matters when
      // 0 was asked for.
      const std::string urlHost = host.find(':') != std::string::npos ? "[" + host + "]" : host;
      const std::string url =
          "http://" + urlHost + ":" + std::to_string(static_cast<unsigned>(view.port())) + "/";
      return robotsim::serveReplay(replayPath, host, port, logPath, start, signals, &board, url);
    } catch (const robotsim::BadAddress& e) {
      std::cerr << "robot-sim: " << e.what() << "\n";
      return 2;
    }
  }
  try {
    // Locals are destroyed in reverse order. The log file and the board come first here because
    // the port logs, sessions and servers below hold plain pointers or references to them.
    std::unique_ptr<robotsim::JsonLineLog> file;
    if (!logPath.empty()) {
      file = std::make_unique<robotsim::JsonLineLog>(logPath, start, inputs(app));
    }
    std::optional<robotsim::ViewBoard> board;
    if (*viewOpt || *foxgloveOpt) board.emplace(fleet->world(), start);

    // Every robot gets the same settings; the faults go to all or to the one asked for.
    robotsim::SessionConfig clean = session;
    clean.silent = false;
    clean.noAnswer.clear();
    robotsim::ServerConfig cleanServer = server;
    cleanServer.dropAfter.reset();
    cleanServer.stallAfter.reset();
    cleanServer.garbage = false;
    cleanServer.trickle = false;
    // Index k means the same robot in all three. The logs and sessions are held by pointer so that
    // their addresses stay put while the vectors grow; the stations and the fleet are given those
    // addresses.
    std::vector<std::unique_ptr<robotsim::PortLog>> logs;
    std::vector<std::unique_ptr<robotsim::Session>> sessions;
    std::vector<robotsim::StationSpec> stations;
    for (int k = 0; k < robots; ++k) {
      // Without --fault-robot each robot gets the faults; with --fault-robot 1 only robot 1 does,
      // and the others use the clean copies.
      const bool faults = !*faultRobotOpt || faultRobot == k;
      robotsim::SessionConfig config = faults ? session : clean;
      config.identity.name = robotName(session.identity.name, k, robots);
      config.world = fleet->world();
      config.start = fleet->start(k);
      if (robots > 1) config.others = fleet->othersOf(k);
      // A serial line has no port: 0 keeps it out of the log lines.
      const auto robotPort = static_cast<std::uint16_t>(port == 0 || *deviceOpt ? 0 : port + k);
      logs.push_back(
          std::make_unique<robotsim::PortLog>(robotPort, file.get(), board ? &*board : nullptr));
      // With neither a file nor a board the session gets a null log. The PortLog exists all the
      // same, so that logs[k] is valid for every robot.
      sessions.push_back(
          std::make_unique<robotsim::Session>(config, file || board ? logs.back().get() : nullptr));
      fleet->attach(k, sessions.back().get());
      robotsim::ServerConfig transport = faults ? server : cleanServer;
      // Each robot gets a seed of its own, so that their garbage differs but can still be
      // repeated: seed 7 gives 7, 8, 9. The sum is unsigned and wraps round at the top.
      transport.seed = server.seed + static_cast<std::uint32_t>(k);
      stations.push_back({robotPort, transport, sessions.back().get(),
                          file || board ? logs.back().get() : nullptr});
    }
    std::unique_ptr<robotsim::Server> served;
    if (*deviceOpt) {
      const int fd = robotsim::openSerialDevice(devicePath);
      std::fprintf(stderr, "robot-sim: serving on device %s\n", devicePath.c_str());
      // The check after parsing allows only one robot with --device, so the first station is also
      // the last.
      const robotsim::StationSpec& only = stations.front();
      served =
          std::make_unique<robotsim::Server>(fd, devicePath, only.config, *only.session, only.log);
    } else {
      served = std::make_unique<robotsim::Server>(host, stations);
    }
    robotsim::Server& srv = *served;
    // Relies on the server keeping the order of the stations, so that port k belongs to log k.
    for (std::size_t k = 0; k < srv.size(); ++k) logs[k]->setPort(srv.port(k));
    // Everything is bound before anything is announced: a script that saw the lines can
    // connect to all of it.
    // The HTTP server goes first, so that no request reaches the queue after it is gone.
    std::optional<robotsim::ViewCommandQueue> commands;
    std::optional<robotsim::ViewLoop> viewLoop;
    std::unique_ptr<robotsim::ViewServer> view;
    std::string viewUrlHost;
    if (board) {
      // Made whenever there is a board, so a run with --foxglove alone has the queue and the loop
      // too, though no view server.
      commands.emplace();
      viewLoop.emplace(srv, *fleet, sessions, logs, *board, file.get(), start);
      // One tick before the servers below start, so that their first client does not find the
      // board as it was constructed.
      viewLoop->tick(std::chrono::steady_clock::now());
      // The view's commands are applied between two steps of the loop, which they wake.
      srv.onReadable(commands->fd(), [&] {
        commands->drain([&](const robotsim::ViewCommand& c) {
          return viewLoop->apply(c, std::chrono::steady_clock::now());
        });
      });
      if (*viewOpt) {
        view = std::make_unique<robotsim::ViewServer>(host, static_cast<std::uint16_t>(viewPort),
                                                      *board, &*commands);
      }
      viewUrlHost = host.find(':') != std::string::npos ? "[" + host + "]" : host;
      // 20 pictures a second, and sooner after a client's packet or a command.
      srv.onTick(std::chrono::milliseconds(50), [&](const robotsim::Server&) {
        viewLoop->tick(std::chrono::steady_clock::now());
      });
    }
    // Destroyed before the view: its close frames go out while the emulator is still there.
    std::unique_ptr<robotsim::FoxgloveServer> foxglove;
    if (*foxgloveOpt) {
      robotsim::FoxgloveServer::Options options;
      options.host = host;
      options.port = static_cast<std::uint16_t>(foxglovePort);
      // 0 tells the Foxglove server that there is no view.
      options.viewPort = view ? view->port() : 0;
      options.origins = foxgloveOrigins;
      foxglove = std::make_unique<robotsim::FoxgloveServer>(options, *board,
                                                            foxgloveTeleop ? &*commands : nullptr);
    }
    if (port == 0) {
      // One line per robot: the kernel's picks, for scripts.
      bool ok = true;
      for (std::size_t k = 0; k < srv.size() && ok; ++k) {
        ok = std::printf("%u\n", static_cast<unsigned>(srv.port(k))) >= 0;
      }
      // Standard output to a pipe is buffered: unless flushed here, a script waiting for the ports
      // would see nothing while the robots are served. --device never gets here, as it excludes
      // --port and the default is not 0.
      if (!ok || std::fflush(stdout) != 0) {
        std::perror("robot-sim: cannot write the port numbers to standard output");
        return 1;
      }
    }
    // A device has no port to announce; its own line was printed when it was opened.
    for (std::size_t k = 0; k < srv.size() && !*deviceOpt; ++k) {
      std::fprintf(stderr, "robot-sim: listening on %s port %u\n", host.c_str(),
                   static_cast<unsigned>(srv.port(k)));
    }
    if (view) {
      std::fprintf(stderr, "robot-sim: view on http://%s:%u/\n", viewUrlHost.c_str(),
                   static_cast<unsigned>(view->port()));
    }
    if (foxglove) {
      std::fprintf(stderr, "robot-sim: foxglove on ws://%s:%u\n", viewUrlHost.c_str(),
                   static_cast<unsigned>(foxglove->port()));
    }
    // Blocks here for the whole service and returns once a signal has been read from the
    // descriptor or the server ends on its own.
    srv.run(signals);
    if (commands) commands->close();  // a request still waiting gets its answer now
  } catch (const robotsim::BadAddress& e) {
    std::cerr << "robot-sim: " << e.what() << "\n";
    return 2;
  } catch (const robotsim::OutputRefused& e) {
    std::cerr << "robot-sim: " << e.what() << "\n";
    return 2;
  } catch (const std::exception& e) {
    std::cerr << "robot-sim: " << e.what() << "\n";
    return 1;
  }
  return 0;
}

}  // namespace

// Passes run's result on as the exit status. Exceptions from outside run's own handlers, such as
// those of a replay, end here as one line and status 1 instead of terminating the process.
int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {  // e.g. no entropy source for --garbage's seed
    std::cerr << "robot-sim: " << e.what() << "\n";
    return 1;
  }
}
