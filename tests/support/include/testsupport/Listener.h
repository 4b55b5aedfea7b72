// testsupport: a listening TCP socket on 127.0.0.1 at a port the kernel picks, for servers
// written into a test (fake robots that answer, stay silent or drop the link).
//
//   Listener l(backlog)     listens, or throws std::runtime_error saying why
//     fd(), port()
//     accept()              the next connection (close-on-exec), or -1 once shut down
//     shutdown()            makes a pending accept() return -1 (for a server thread's end)
//   closedLoopbackPort()    a port the kernel gave and nobody listens on any more
#pragma once

#include <cstdint>

namespace testsupport {

class Listener {
 public:
  explicit Listener(int backlog = 1);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  int fd() const { return fd_; }
  std::uint16_t port() const { return port_; }
  int accept() const;
  void shutdown() const;

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

std::uint16_t closedLoopbackPort();

}  // namespace testsupport
