// Lowest layer: TCP sockets with deadlines, and a wake-up descriptor for poll().
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>

namespace aria_detail {

using Clock = std::chrono::steady_clock;

enum class OpenError { None, NoSocket, BadHost, Refused, TimedOut, Other };

struct OpenResult {
  OpenError error = OpenError::None;
  int sysError = 0;  // errno or getaddrinfo code behind the error
  int fd = -1;       // non-blocking, TCP_NODELAY, close-on-exec, never 0, 1 or 2
};

// Resolves host and connects within `timeout`, trying each address in turn.
OpenResult connectTcp(const char* host, int port, std::chrono::milliseconds timeout);

enum class IoStatus { Ok, TimedOut, Closed, Error, Woken };

// Writes every byte before `deadline` (partial writes finished): send() with MSG_NOSIGNAL
// on a socket, write() otherwise (a terminal raises no SIGPIPE; EIO is its hang-up).
// `wakeFd` (-1: none) aborts the wait with Woken.
IoStatus sendAll(int fd, std::span<const std::uint8_t> bytes, Clock::time_point deadline,
                 int wakeFd, int* sysError, bool socket = true);

// A descriptor the library opens must never be 0, 1 or 2: with a standard stream closed, the
// program's own output would otherwise go into the robot link. Returns the descriptor to use
// (close-on-exec), or -1 with errno set.
int aboveStandardStreams(int fd);

// Milliseconds from now until `deadline` for poll(), rounded up, never negative.
int pollTimeout(Clock::time_point deadline);

// An eventfd that poll() sees readable once signalled, until cleared. Close-on-exec and
// never 0, 1 or 2.
class WakeFd {
 public:
  WakeFd();
  ~WakeFd();
  WakeFd(const WakeFd&) = delete;
  WakeFd& operator=(const WakeFd&) = delete;
  int fd() const { return fd_; }
  void signal();
  void clear();

 private:
  int fd_;
};

std::string describeErrno(int err);

}  // namespace aria_detail
