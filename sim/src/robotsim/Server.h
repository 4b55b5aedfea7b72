// The emulator's TCP side: one listening socket, one client at a time, one poll() loop.
// Transport faults (drop, stall, garbage, trickle) live here; protocol behaviour in Session.
#pragma once

#include <cstdint>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>

#include "robotsim/EventLog.h"
#include "robotsim/Session.h"

namespace robotsim {

struct ServerConfig {
  bool keepSession = false;
  // Per connection: right after this many status packets, close the link (dropAfter) or
  // send nothing more while still reading (stallAfter). 0: at once after accepting.
  std::optional<unsigned> dropAfter;
  std::optional<unsigned> stallAfter;
  bool garbage = false;  // noise and bad-checksum frames between status packets
  std::uint32_t seed = 1;
  bool trickle = false;  // one byte per write
  // A client that sends no valid packet for this long while no session is open is dropped,
  // so that it cannot keep the next one waiting in the backlog. Zero: never.
  std::chrono::milliseconds idleTimeout{2000};
};

// The listen address could not be resolved: a usage error, not a runtime failure.
class BadAddress : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

class Server {
 public:
  // Binds and listens (SO_REUSEADDR). Throws BadAddress for a host that does not resolve
  // and std::runtime_error when the socket cannot be bound.
  Server(const std::string& host, std::uint16_t port, ServerConfig config, Session& session,
         EventSink* log);
  ~Server();
  // Serves one robot over an open serial line instead (see openSerialDevice), taking over
  // `deviceFd`: the link counts as connected from the start. When the line hangs up (the
  // other side of a pseudo-terminal went away) run() throws.
  Server(int deviceFd, const std::string& path, ServerConfig config, Session& session,
         EventSink* log);
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  std::uint16_t port() const { return port_; }  // the kernel's pick when asked for 0

  // Serves clients until `stopFd` becomes readable; closes a connected client then.
  // Throws std::runtime_error when poll() itself fails.
  void run(int stopFd);

 private:
  struct Link {
    int fd = -1;
    std::string peer;
    TimePoint accepted{};
    proto::Bytes out;
    std::size_t sent = 0;  // bytes of `out` already written
    unsigned statusPackets = 0;
    bool stalled = false;
    bool closing = false;  // drop-after reached: close once `out` is written
    bool device = false;   // a serial line: read()/write(), never a socket call
  };

  // While the client has not opened a session: when it counts as idle.
  std::optional<TimePoint> idleDeadline() const;
  void accept(TimePoint now);
  void start(int fd, std::string peer, bool device, TimePoint now);
  void read(TimePoint now);
  void queue(const Outputs& outputs);
  void appendGarbage();
  void flush();
  void drop(const std::string& reason);
  void logEvent(Record fields);

  ServerConfig config_;
  Session& session_;
  EventSink* log_;
  int listenFd_ = -1;
  std::uint16_t port_ = 0;
  Link link_;
  std::string deviceGone_;  // why the serial line ended; run() reports it
  std::mt19937 rng_;
};

}  // namespace robotsim
