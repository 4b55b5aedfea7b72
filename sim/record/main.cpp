// robot-record: records a robot's traffic between a client and the robot. Options here; the
// relay in Recorder, the file format in robotsim/Recording.
#include <fcntl.h>
#include <netdb.h>
#include <signal.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "AriaVersion.h"
#include "Export.h"
#include "Recorder.h"
#include "robotsim/OutputFile.h"
#include "robotsim/Recording.h"
#include "robotsim/RecordingText.h"
#include "robotsim/Server.h"

namespace {

// The stop pipe's write end. It is global because a signal handler gets no argument of ours.
int wakeWrite = -1;

// Does no more than write(), which is allowed in a signal handler; the real work happens in the
// relay loop. errno is restored because the interrupted code may be about to read it. The pipe
// does not block, and if it is full the loop has a byte to wake it anyway.
void onSignal(int sig) {
  const int saved = errno;
  const auto byte = static_cast<unsigned char>(sig);
  [[maybe_unused]] const ssize_t n = write(wakeWrite, &byte, 1);
  errno = saved;
}

// Keeps an error to one line on stderr, even when the parser's text has several: "a\nb\n" becomes
// "a b".
std::string oneLine(std::string text) {
  for (char& c : text) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

// "HOST:PORT" or "[V6HOST]:PORT".
std::string parseTo(const std::string& text, record::Upstream& up) {
  // Splits at the last colon, since an IPv6 host has colons of its own. Returns the complaint, or
  // an empty string on success; up is changed only on success.
  const auto colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == text.size()) {
    return "HOST:PORT expected, got \"" + text + "\"";
  }
  std::string host = text.substr(0, colon);
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    // The resolver wants the bare address; Upstream::describe() puts the brackets back for
    // display.
    host = host.substr(1, host.size() - 2);
  }
  const std::string port = text.substr(colon + 1);
  // The order protects std::stoi: only digits, and at most five of them, reach it, so it can
  // neither throw nor overflow. "99999" passes that far and then fails the range test.
  if (port.find_first_not_of("0123456789") != std::string::npos || port.size() > 5 ||
      std::stoi(port) < 1 || std::stoi(port) > 65535) {
    return "port \"" + port + "\" is not 1..65535";
  }
  up.host = host;
  up.port = static_cast<std::uint16_t>(std::stoi(port));
  return {};
}

// Why the robot's address does not resolve, or empty.
std::string resolves(const record::Upstream& up) {
  // Only asks whether the name resolves and drops the result; the Recorder resolves it again for
  // each client, so a later change of address is picked up.
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const int rc = getaddrinfo(up.host.c_str(), std::to_string(up.port).c_str(), &hints, &found);
  if (rc != 0) return "cannot resolve \"" + up.host + "\": " + gai_strerror(rc);
  freeaddrinfo(found);
  return {};
}

// The files robot-record reads or drives, which --out must never overwrite.
std::vector<robotsim::InputFile> inputs(const record::Upstream& up) {
  // A robot on TCP involves no file, so there is nothing to protect.
  if (up.device.empty()) return {};
  return {{"--device", up.device}};
}

std::string utcNow() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t secs = std::chrono::system_clock::to_time_t(now);
  // Taken from the same now as the seconds, so the two parts cannot belong to different moments.
  // 1234 microseconds are padded to ".001234".
  const auto us =
      std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() %
      1'000'000;
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[64];
  const std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::snprintf(buf + n, sizeof buf - n, ".%06lldZ", static_cast<long long>(us));
  return buf;
}

// robot-record show FILE: the recording as text, one line per packet, chunk or event.
int show(int argc, char** argv) {
  CLI::App app{"robot-record show: a recording as text, one line per packet, raw chunk or event"};
  app.name("robot-record show");
  std::string path, dir;
  std::vector<std::string> kinds;
  app.add_option("FILE", path, "The recording (robot-record --out)")->required();
  app.add_option("--dir", dir, "Only this direction's bytes: c2r (client to robot) or r2c")
      ->check(CLI::IsMember({"c2r", "r2c"}));
  // Each --kind takes a single value, so a FILE after it is not swallowed, and repeated options
  // add up.
  app.add_option("--kind", kinds,
                 "Only these kinds (may be repeated); events are shown unless "
                 "--kind leaves them out")
      ->check(CLI::IsMember(robotsim::kShowKinds))
      ->expected(1)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // Exit code 0 means --help, which the library prints itself. Real mistakes get one line and
    // status 2.
    if (e.get_exit_code() == 0) return app.exit(e);
    std::cerr << "robot-record show: " << oneLine(e.what()) << " (see --help)\n";
    return 2;
  }
  robotsim::ShowFilter filter;
  // Without --dir both stay true; "c2r" turns off only the robot's direction, "r2c" only the
  // client's.
  filter.clientToRobot = dir != "r2c";
  filter.robotToClient = dir != "c2r";
  filter.kinds.insert(kinds.begin(), kinds.end());
  try {
    const robotsim::Recording recording = robotsim::loadRecording(path);
    // The text is built in memory first, so a recording that fails on the way prints nothing
    // instead of half a listing.
    std::ostringstream text;
    robotsim::showRecording(recording, filter, text);
    std::cout << text.str() << std::flush;
    // Output is buffered, so a failed write may show only after the flush above.
    if (!std::cout) {
      std::cerr << "robot-record show: cannot write to standard output\n";
      return 1;
    }
  } catch (const robotsim::RecordingError& e) {
    std::cerr << "robot-record show: " << e.what() << "\n";
    return 2;
  }
  return 0;
}

// robot-record export IN OUT.mcap [--profile ros2]
int exportCommand(int argc, char** argv) {
  std::string in, out, profile = "foxglove";
  CLI::App app{
      "robot-record export: writes a recording (JSON lines) as an MCAP file: the raw bytes of\n"
      "each direction, the events, the decoded status packets and commands, the header as\n"
      "metadata."};
  app.name("robot-record export");
  app.add_option("IN", in, "The recording (JSON lines, as robot-record writes it)")->required();
  app.add_option("OUT", out, "The MCAP file, replaced if it exists")->required();
  app.add_option("--profile", profile,
                 "foxglove: the decoded channels as JSON with Foxglove's schemas; ros2: as ROS 2 "
                 "messages (/odom, /tf, /tf_static, /battery_state, /sonar/range_N; CDR)")
      ->check(CLI::IsMember({"foxglove", "ros2"}))
      ->capture_default_str();
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    if (e.get_exit_code() == 0) return app.exit(e);
    std::cerr << "robot-record export: " << oneLine(e.what()) << " (see --help)\n";
    return 2;
  }
  try {
    // The option check lets only two names through, so whatever is not "ros2" is "foxglove".
    record::exportMcap(in, out,
                       profile == "ros2" ? record::Profile::Ros2 : record::Profile::Foxglove);
  } catch (const robotsim::RecordingError& e) {
    // Status 2 stands for a recording that cannot be used, 1 for other failures such as writing
    // the output. The specific handler has to come first.
    std::cerr << "robot-record export: " << e.what() << "\n";
    return 2;
  } catch (const std::exception& e) {
    std::cerr << "robot-record export: " << e.what() << "\n";
    return 1;
  }
  return 0;
}

int run(int argc, char** argv) {
  // A subcommand is recognised only as the first argument, before the relay's options are parsed,
  // since its own parser has different ones. Shifting by one makes the word itself take the
  // program name's place.
  if (argc > 1 && std::string(argv[1]) == "show") return show(argc - 1, argv + 1);
  if (argc >= 2 && std::string_view(argv[1]) == "export") return exportCommand(argc - 1, argv + 1);
  std::string host = "127.0.0.1", to, outPath;
  int listenPort = 0;
  record::Upstream upstream;

  CLI::App app{
      "robot-record: sits between a robot client and a robot (or robot-sim), passes every byte\n"
      "both ways unchanged and records both directions' packets with their times, for\n"
      "robot-sim --replay."};
  app.set_version_flag("--version", "robot-record " ARIA_VERSION_STRING);
  app.add_option("--listen", listenPort,
                 "TCP port for the client; 0 lets the kernel pick one and prints it first on "
                 "standard output")
      ->required()
      ->check(CLI::Range(0, 65535));
  app.add_option("--host", host, "Address to listen on (only loopback unless asked)")
      ->capture_default_str();
  // --to and --device exclude each other here; that one of them is given at all is checked after
  // parsing.
  auto* toOpt = app.add_option("--to", to, "The robot on TCP, HOST:PORT");
  auto* deviceOpt = app.add_option("--device", upstream.device,
                                   "The robot on this serial device (raw 8N1) instead of TCP")
                        ->excludes(toOpt);
  // The list has to match speedOf() in Recorder.cpp, which throws for other rates.
  app.add_option("--baud", upstream.baud, "Speed of --device")
      ->check(CLI::IsMember({9600, 19200, 38400, 57600, 115200, 230400}))
      ->needs(deviceOpt)
      ->capture_default_str();
  app.add_option("--out", outPath,
                 "The recording file (JSON lines), replaced if it exists; never a symbolic link "
                 "or the --device")
      ->required();
  // 1 GiB unless --max-bytes says otherwise.
  std::uint64_t maxBytes = std::uint64_t{1} << 30;
  app.add_option("--max-bytes", maxBytes,
                 "The recording grows to at most this many bytes; then a \"limit\" event ends it "
                 "and robot-record exits with status 1")
      ->check(CLI::Range(std::uint64_t{4096}, std::uint64_t{1} << 50))
      ->capture_default_str();
  try {
    app.parse(argc, argv);
    // These checks throw the parser's own error types inside the try, so they end in the same
    // handler, with the same one-line message and status 2, as a mistyped option.
    if (!*toOpt && !*deviceOpt) throw CLI::RequiredError("--to or --device");
    if (*toOpt) {
      if (const std::string bad = parseTo(to, upstream); !bad.empty()) {
        throw CLI::ValidationError("--to", bad);
      }
      // A robot's name that never resolves fails every client: said once, now.
      if (const std::string bad = resolves(upstream); !bad.empty()) {
        throw CLI::ValidationError("--to", bad);
      }
    }
    // Checked before a port or the serial line is opened. The writer gets the same list of inputs
    // again when it opens the file.
    if (const std::string bad = robotsim::outputProblem("--out", outPath, inputs(upstream));
        !bad.empty()) {
      throw CLI::ValidationError(bad);
    }
  } catch (const CLI::ParseError& e) {
    if (e.get_exit_code() == 0) return app.exit(e);  // --help, --version
    std::cerr << "robot-record: " << oneLine(e.what()) << " (see --help)\n";
    return 2;
  }

  int wake[2];
  // Signals reach the relay loop through this pipe, so that poll() can wait for them together with
  // the sockets. O_NONBLOCK keeps the handler from hanging on a full pipe.
  if (pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    std::perror("robot-record: pipe");
    return 1;
  }
  // Set before the handlers are installed; a signal in between would otherwise write to descriptor
  // -1 and be lost.
  wakeWrite = wake[1];
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGHUP, &sa, nullptr);
  // Writing to a pipe whose reader has gone, such as stderr or stdout, then fails with EPIPE
  // instead of ending the process before the recording is finished.
  signal(SIGPIPE, SIG_IGN);
  // A file size limit (ulimit -f) makes a write fail with EFBIG, reported, not a core dump.
  signal(SIGXFSZ, SIG_IGN);

  try {
    // Taken once and given to both the writer and the listen event, so the two share one starting
    // point.
    const auto start = std::chrono::steady_clock::now();
    const std::string listenText =
        (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":";
    // Bound (and the line open) before the file is replaced: a bad address leaves it alone.
    record::Recorder recorder(host, static_cast<std::uint16_t>(listenPort), upstream);
    robotsim::RecordingWriter out(outPath, start,
                                  {{"format", robotsim::kRecordingFormat},
                                   {"version", robotsim::kRecordingVersion},
                                   {"start", utcNow()},
                                   {"upstream", upstream.describe()},
                                   {"recorder", "robot-record " ARIA_VERSION_STRING}},
                                  "--out", inputs(upstream));
    // Set before the first event, so that one counts under the limit as well.
    out.setLimit(maxBytes);
    // Names the port actually bound, which differs from listenPort when that is 0.
    out.event(start, {{"event", "listen"}, {"on", listenText + std::to_string(recorder.port())}});
    // Flushed at once because a parent process may be waiting for the number on a pipe while run()
    // blocks. The socket is already listening, so the reader can connect right away.
    if (listenPort == 0) {
      if (std::printf("%u\n", static_cast<unsigned>(recorder.port())) < 0 ||
          std::fflush(stdout) != 0) {
        std::perror("robot-record: cannot write the port number to standard output");
        return 1;
      }
    }
    std::fprintf(stderr, "robot-record: listening on %s port %u, to %s, recording to %s\n",
                 host.c_str(), static_cast<unsigned>(recorder.port()), upstream.describe().c_str(),
                 outPath.c_str());
    // Returns after a stop signal, which makes status 0; a lost serial line or a failed poll()
    // arrives as an exception and makes 1.
    recorder.run(wake[0], out);
  } catch (const robotsim::BadAddress& e) {
    std::cerr << "robot-record: " << e.what() << "\n";
    return 2;
  } catch (const robotsim::OutputRefused& e) {
    std::cerr << "robot-record: " << e.what() << "\n";
    return 2;
  } catch (const std::exception& e) {
    std::cerr << "robot-record: " << e.what() << "\n";
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Catches what is thrown outside the handlers in run(), for instance while options are being set
  // up or by show, so the user sees a message and status 1 instead of an abort.
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    std::cerr << "robot-record: " << e.what() << "\n";
    return 1;
  }
}
