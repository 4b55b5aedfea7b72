// The emulator's TCP side: one listening socket per robot, one client at a time on each, all
// in one poll() loop. Transport faults (drop, stall, garbage, trickle) live here; protocol
// behaviour in Session.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "robotsim/EventLog.h"
#include "robotsim/Session.h"
#include "robotsim/Throttle.h"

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
  // A client with an open session that sends no valid packet for this long (a live one
  // sends one at least every 2 s, the robot's watchdog) is dropped, so that a stopped or
  // hung program cannot hold the robot for ever. Zero: never.
  std::chrono::milliseconds sessionTimeout{10000};
};

// The listen address could not be resolved: a usage error, not a runtime failure.
class BadAddress : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// One robot behind one port. The session and the log must outlive the server; log may be null.
struct StationSpec {
  std::uint16_t port = 0;  // 0: the kernel picks one
  ServerConfig config;
  Session* session = nullptr;
  EventSink* log = nullptr;
};

class Server {
 public:
  // Binds and listens (SO_REUSEADDR), one socket per station. Throws BadAddress for a host
  // that does not resolve and std::runtime_error when a socket cannot be bound.
  Server(const std::string& host, const std::vector<StationSpec>& stations);
  // A single robot.
  Server(const std::string& host, std::uint16_t port, ServerConfig config, Session& session,
         EventSink* log);
  // Serves one robot over an open serial line instead (see openSerialDevice), taking over
  // `deviceFd`: the link counts as connected from the start and port() is 0. When the line
  // hangs up (the other side of a pseudo-terminal went away) run() throws.
  Server(int deviceFd, const std::string& path, ServerConfig config, Session& session,
         EventSink* log);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  std::size_t size() const { return stations_.size(); }
  // The port of station `i` (the kernel's pick when asked for 0).
  std::uint16_t port(std::size_t i = 0) const { return stations_[i].port; }
  bool clientConnected(std::size_t i) const { return stations_[i].client.fd >= 0; }
  const std::string& peer(std::size_t i) const { return stations_[i].client.peer; }
  // Status packets queued for station i's clients since the start.
  std::uint64_t statusPacketsSent(std::size_t i) const { return stations_[i].statusSent; }

  // Calls `tick` on the loop's thread at least every `every`, and after handling input, with
  // every connected robot moved up to now (for a view of the world).
  void onTick(std::chrono::milliseconds every, std::function<void(const Server&)> tick);
  // Calls `ready` on the loop's thread whenever `fd` is readable (it must drain it), then
  // the tick at once.
  void onReadable(int fd, std::function<void()> ready);

  // Serves clients until `stopFd` becomes readable; closes every connected client then.
  // Throws std::runtime_error when poll() itself fails.
  void run(int stopFd);

 private:
  // The connected client of a station, if any (fd -1: none).
  struct Client {
    int fd = -1;
    std::string peer;
    TimePoint accepted{};
    proto::Bytes out;
    std::size_t sent = 0;  // bytes of `out` already written
    unsigned statusPackets = 0;
    bool stalled = false;
    bool closing = false;  // drop-after reached: close once `out` is written
    bool device = false;   // a serial line: read()/write(), never a socket call
    // A serial line only: each frame in `out` from its start, its size and whether it is a
    // status packet, so that stale status packets can be dropped whole; and what was dropped
    // since the line last took output.
    struct Frame {
      std::size_t size;
      bool status;
    };
    std::deque<Frame> frames;
    std::size_t staleBytes = 0;
    std::size_t stalePackets = 0;
  };
  struct Station {
    ServerConfig config;
    Session* session;
    EventSink* log;
    int listenFd = -1;
    std::uint16_t port = 0;
    Client client;
    std::mt19937 rng;
    std::string deviceGone;  // why the serial line ended; run() reports it
    // Out of descriptors: the listening socket stays readable, so it is left out of poll()
    // until then instead of failing accept() in a spin.
    std::optional<TimePoint> acceptPausedUntil;
    std::uint64_t statusSent = 0;
  };

  void listen(const std::string& host, Station& st, std::uint16_t port);
  void throwIfDeviceGone() const;
  // While the client has not opened a session: when it counts as idle.
  static std::optional<TimePoint> idleDeadline(const Station& st);
  // While the session is open: when its client counts as gone silent.
  static std::optional<TimePoint> silentDeadline(const Station& st);
  // While no session is open: when the handshake has taken too long.
  static std::optional<TimePoint> handshakeDeadline(const Station& st);
  void accept(Station& st, TimePoint now);
  static void start(Station& st, int fd, std::string peer, bool device, TimePoint now);
  static void read(Station& st, TimePoint now);
  static void queue(Station& st, const Outputs& outputs);
  static void dropStaleStatus(Station& st);
  static void appendGarbage(Station& st);
  static void flush(Station& st);
  static void drop(Station& st, const std::string& reason);
  static void logEvent(Station& st, const Record& fields);

  std::vector<Station> stations_;
  std::chrono::milliseconds tickEvery_{0};
  std::function<void(const Server&)> tick_;
  TimePoint nextTick_{};
  TimePoint lastTick_{};
  int readableFd_ = -1;
  std::function<void()> ready_;
  Throttle acceptFailures_{std::chrono::seconds(10)};
};

}  // namespace robotsim
