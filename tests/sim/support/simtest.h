// simtest_support: helpers for tests that run robot-sim and talk to it over loopback.
// CMake: target_link_libraries(your_test PRIVATE simtest_support); #include "simtest.h".
// Linking it also builds robot-sim and defines SIMTEST_ROBOT_SIM (its path).
// Nothing here uses GoogleTest, so benchmarks and tools may use it too. Every wait takes a
// Deadline and returns empty/false when it passes; nothing sleeps for a fixed time.
//
//   Deadline after(ms = 5 s)              a deadline `ms` from now
//   kRobotSimPath                         the robot-sim binary built with the tests
//
//   Process(path, args)                   child with stdin /dev/null, stdout and stderr piped;
//                                         the destructor SIGKILLs and reaps it if still running
//     readLine(deadline)                  next stdout line without '\n' (nullopt: EOF/deadline)
//     readStdout(deadline) / readStderr(deadline)   the rest of that stream, up to EOF
//     readBoth(deadline)                  {stdout, stderr} read together up to their ends
//     signal(sig), pid()
//     wait(deadline)                      exit code, 128 + N for death by signal N, or nullopt
//   run(path, args, deadline)             runs to completion: {status, out, err}, or nullopt
//                                         (then the child has been killed)
//
//   Sim(args = {}, path = kRobotSimPath)  robot-sim --port 0 <args>, its port read from its first
//                                         stdout line; throws std::runtime_error if none comes
//     port(), process(), stop(sig = SIGTERM, deadline) -> exit status or nullopt
//
//   TcpClient::connect(port, deadline, host = "127.0.0.1") -> optional<TcpClient>
//     send(bytes)                         writes all of them; false on error
//     shutdownWrite()                     half-close: the emulator sees the end of the stream
//     readExactly(n, deadline)            n raw bytes, or nullopt (stream ended or deadline);
//                                         the packet readers consume all bytes received so far
//     readPacket(deadline)                next valid packet body (type byte first); garbage and
//                                         bad checksums skipped (see decoder().stats())
//     readPacketOfType(type, deadline)    next packet of that type, others skipped
//     readStatus(deadline)                next status packet (types 0x30..0x3F), decoded
//     readStatusUntil(pred, deadline)     next status packet for which pred is true
//     readPacketsUntilEnd(deadline)       every packet up to the end of the stream; nullopt
//                                         if the stream does not end by the deadline
//     handshake(deadline)                 SYNC0, SYNC1, SYNC2 (each awaited), OPEN, PULSE, then
//                                         the first status packet; returns the SYNC2 identity
//     endOfStream()                       the server closed the stream
//
//   LogFile(path)                         robot-sim's --log output, read while it runs
//     lines()                             every complete line parsed (a line that is not JSON
//                                         comes back as a discarded value: is_discarded())
//     waitFor(pred, deadline)             first line for which pred is true, once written
//     waitForCount(pred, n, deadline)     the first n such lines (fewer at the deadline)
//   isEvent("open"), isPacket("ENABLE")   predicates for those
//
//   TempDir                               a fresh directory, removed with its files;
//                                         file("sim.log") gives a path inside it
#pragma once

#include <sys/types.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "proto/FrameDecoder.h"
#include "proto/Packet.h"
#include "proto/Status.h"

namespace simtest {

using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;

// Generous by default: sanitizer builds on a loaded machine are slow, never hang.
Deadline after(std::chrono::milliseconds ms = std::chrono::seconds(5));

#ifdef SIMTEST_ROBOT_SIM
inline constexpr const char* kRobotSimPath = SIMTEST_ROBOT_SIM;
#else
inline constexpr const char* kRobotSimPath = "robot-sim";
#endif

class Process {
 public:
  Process(const std::string& path, const std::vector<std::string>& args);
  ~Process();
  Process(Process&& other) noexcept;
  Process& operator=(Process&&) = delete;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  std::optional<std::string> readLine(Deadline deadline);
  std::string readStdout(Deadline deadline);
  std::string readStderr(Deadline deadline);
  // Both streams up to their ends, read together so that neither pipe fills up.
  std::pair<std::string, std::string> readBoth(Deadline deadline);
  bool signal(int sig);
  std::optional<int> wait(Deadline deadline);

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  int err_ = -1;
  std::string outBuffer_;
  std::optional<int> status_;
};

struct Result {
  int status = -1;
  std::string out;
  std::string err;
};
std::optional<Result> run(const std::string& path, const std::vector<std::string>& args,
                          Deadline deadline = after());

class Sim {
 public:
  explicit Sim(const std::vector<std::string>& args = {},
               const std::string& path = kRobotSimPath, Deadline deadline = after());
  std::uint16_t port() const { return port_; }
  Process& process() { return process_; }
  std::optional<int> stop(int sig = SIGTERM, Deadline deadline = after());

 private:
  Process process_;
  std::uint16_t port_ = 0;
};

class TcpClient {
 public:
  static std::optional<TcpClient> connect(std::uint16_t port, Deadline deadline = after(),
                                          const std::string& host = "127.0.0.1");
  ~TcpClient();
  TcpClient(TcpClient&& other) noexcept;
  TcpClient& operator=(TcpClient&& other) noexcept;
  TcpClient(const TcpClient&) = delete;
  TcpClient& operator=(const TcpClient&) = delete;

  int fd() const { return fd_; }
  bool send(std::span<const std::uint8_t> bytes);
  void shutdownWrite();
  std::optional<proto::Bytes> readExactly(std::size_t n, Deadline deadline);
  std::optional<proto::Bytes> readPacket(Deadline deadline);
  std::optional<proto::Bytes> readPacketOfType(std::uint8_t type, Deadline deadline);
  std::optional<proto::StatusPacket> readStatus(Deadline deadline);
  std::optional<proto::StatusPacket> readStatusUntil(
      const std::function<bool(const proto::StatusPacket&)>& pred, Deadline deadline);
  std::optional<std::vector<proto::Bytes>> readPacketsUntilEnd(Deadline deadline);
  std::optional<proto::RobotIdentity> handshake(Deadline deadline = after());
  bool endOfStream() const { return eof_; }
  const proto::FrameDecoder& decoder() const { return decoder_; }

 private:
  explicit TcpClient(int fd) : fd_(fd) {}
  // Reads what is available (waiting until the deadline for something); false at the
  // deadline or the end of the stream.
  bool fill(Deadline deadline);

  int fd_ = -1;
  bool eof_ = false;
  proto::Bytes raw_;                 // bytes not yet taken by readExactly
  std::vector<proto::Bytes> ready_;  // decoded packets not yet returned
  std::size_t readyPos_ = 0;
  proto::FrameDecoder decoder_{proto::kMaxCount};
};

using Json = nlohmann::json;
using LinePredicate = std::function<bool(const Json&)>;

class LogFile {
 public:
  explicit LogFile(std::string path) : path_(std::move(path)) {}
  const std::string& path() const { return path_; }
  std::vector<Json> lines() const;
  std::optional<Json> waitFor(const LinePredicate& pred, Deadline deadline = after()) const;
  std::vector<Json> waitForCount(const LinePredicate& pred, std::size_t count,
                                 Deadline deadline = after()) const;

 private:
  std::string path_;
};

LinePredicate isEvent(const std::string& event);
LinePredicate isPacket(const std::string& name);

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

}  // namespace simtest
