// robot-record as a child process, and a TCP peer that stands in for a robot.
#pragma once

#include <string>
#include <vector>

#include "testsupport/Process.h"
#include "testsupport/Sim.h"
#include "testsupport/TcpClient.h"
#include "testsupport/TempDir.h"

namespace rec {

// robot-record --listen `listen` (0: a free port) `upstream` --out FILE; returns once it
// listens, throws if it does not.
class Recorder {
 public:
  Recorder(const std::vector<std::string>& upstream, const std::string& file, int listen = 0);
  int port() const { return port_; }
  testsupport::Process& process() { return process_; }
  testsupport::LogFile recording() const { return testsupport::LogFile(file_); }
  testsupport::ExitStatus stop(int sig = SIGTERM);

 private:
  std::string file_;
  testsupport::Process process_;
  int port_ = 0;
};

// One listening socket on 127.0.0.1 (a free port) that accepts one connection.
class Peer {
 public:
  Peer();
  ~Peer();
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;
  int port() const { return port_; }
  std::optional<testsupport::TcpClient> accept(testsupport::Deadline deadline);
  void closeListener();

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Lines of a recording that are events for which pred holds, or bytes.
bool isEnd(const testsupport::Json& line);
// Every byte the recording holds for one direction ("c2r", "r2c"), in order.
proto::Bytes recordedBytes(const std::vector<testsupport::Json>& lines, const std::string& dir);
std::size_t recordedPackets(const std::vector<testsupport::Json>& lines, const std::string& dir);

}  // namespace rec
