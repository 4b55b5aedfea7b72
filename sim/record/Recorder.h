// robot-record's relay: a client on a TCP port, a robot behind TCP or a serial line, every
// byte passed on as it arrives and a copy of it written to the recording.
#pragma once

#include <cstdint>
#include <string>

#include "robotsim/Recording.h"

namespace record {

struct Upstream {
  // TCP when device is empty.
  std::string host;
  std::uint16_t port = 0;
  std::string device;
  unsigned baud = 9600;
  std::string describe() const;  // "tcp HOST:PORT" or "device PATH BAUD"
};

class Recorder {
 public:
  // Listens on host:port (0: the kernel picks) and, for a serial robot, opens the line now.
  // Throws robotsim::BadAddress for an address that does not resolve, std::runtime_error
  // for a port that cannot be bound or a device that cannot be used.
  Recorder(const std::string& host, std::uint16_t port, Upstream upstream);
  ~Recorder();
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  std::uint16_t port() const { return port_; }

  // Relays clients one after the other until `stopFd` becomes readable (the byte read from
  // it is the signal number, recorded). Throws std::runtime_error when the serial line goes
  // away (after recording it and closing the client) or poll() fails.
  void run(int stopFd, robotsim::RecordingWriter& out);

 private:
  struct Side {
    int fd = -1;
    proto::Bytes out;  // bytes for this side not yet written
    std::size_t sent = 0;
    robotsim::StreamSplitter splitter;  // what this side sends
    bool device = false;
  };

  void accept();
  bool connectUpstream(std::string& why);
  // Writes what waits for `self` and relays what it sent; false when it ended.
  bool service(Side& self, Side& other, short revents, robotsim::Direction dir, std::string& why);
  // Reads what `from` sent, writes it to `to` at once, then records it. False when `from`
  // ended (why says how).
  bool relay(Side& from, Side& to, robotsim::Direction dir, std::string& why);
  bool flush(Side& side, std::string& why);
  void record(robotsim::Direction dir, std::vector<robotsim::Piece>& pieces);
  // Ends the connection: the rest of both streams recorded, `event` recorded, both sides
  // closed (the serial line stays open for the next client).
  void end(const std::string& event, const std::string& reason);

  Upstream upstream_;
  robotsim::RecordingWriter* out_ = nullptr;
  int listenFd_ = -1;
  int stopFd_ = -1;
  std::uint16_t port_ = 0;
  std::string peer_;
  Side client_, robot_;
  std::string deviceGone_;
};

}  // namespace record
