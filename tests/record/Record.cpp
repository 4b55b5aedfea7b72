/*
 * Starts robot-record as a child process, plays the robot it connects to, and reads back what it
 * recorded. A test creates a Peer first, passes its port to Recorder as the upstream, connects a
 * client to the recorder's port and then accepts the upstream connection from the Peer. The
 * remaining functions work on the parsed JSON lines of the recording and keep no state.
 */
#include "Record.h"
#include "testsupport/BuildPaths.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

#include "testsupport/Bytes.h"

namespace rec {

using testsupport::Json;

Recorder::Recorder(const std::vector<std::string>& upstream, const std::string& file, int listen)
    : file_(file), process_([&] {
        std::vector<std::string> argv = {testsupport::kRobotRecordPath, "--listen",
                                         std::to_string(listen), "--out", file};
        argv.insert(argv.end(), upstream.begin(), upstream.end());
        return argv;
      }()) {
  // One deadline covers both the listening message and the port line, so the second wait gets only
  // the time left.
  const auto deadline = testsupport::after();
  if (!process_.waitForError("listening on", deadline)) {
    throw std::runtime_error("robot-record did not start listening: " + process_.err());
  }
  port_ = listen;
  if (listen == 0) {
    const auto line = process_.readLine(deadline);
    if (!line) throw std::runtime_error("robot-record printed no port: " + process_.err());
    port_ = std::stoi(*line);
  }
}

// The signal must come first: wait() alone would block on a child that is still serving.
testsupport::ExitStatus Recorder::stop(int sig) {
  process_.signal(sig);
  return process_.wait();
}

// sin_port stays 0, so the kernel picks a free port and getsockname() reports it. The backlog lets
// a connection complete before accept() is called.
Peer::Peer() {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(fd_, 4) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    throw std::runtime_error("cannot listen for the test's robot");
  }
  port_ = ntohs(a.sin_port);
}

Peer::~Peer() { closeListener(); }

void Peer::closeListener() {
  // Resetting fd_ to -1 keeps the destructor from closing the descriptor a second time.
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// Returns nullopt on timeout or failure alike.
std::optional<testsupport::TcpClient> Peer::accept(testsupport::Deadline deadline) {
  if (!testsupport::detail::waitFd(fd_, POLLIN, deadline)) return std::nullopt;
  const int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return std::nullopt;
  return testsupport::TcpClient::adopt(fd);
}

bool isEnd(const Json& line) {
  static const std::vector<std::string> kEnds = {"close", "upstream-lost", "upstream-failed",
                                                 "stop"};
  // The object check comes first because value() throws on other JSON types.
  return line.is_object() &&
         std::find(kEnds.begin(), kEnds.end(), line.value("event", "")) != kEnds.end();
}

proto::Bytes recordedBytes(const std::vector<Json>& lines, const std::string& dir) {
  proto::Bytes all;
  for (const Json& l : lines) {
    if (!l.is_object() || l.value("dir", "") != dir) continue;
    const proto::Bytes b = testsupport::fromHex(l.value("hex", ""));
    all.insert(all.end(), b.begin(), b.end());
  }
  return all;
}

// Counts complete frames only; garbage and cut-off frames show up in recordedBytes() but not here.
std::size_t recordedPackets(const std::vector<Json>& lines, const std::string& dir) {
  return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), [&](const Json& l) {
    return l.is_object() && l.value("dir", "") == dir && l.value("kind", "") == "packet";
  }));
}

}  // namespace rec
