/*
 * Opens TCP connections and moves bytes over descriptors, each bounded by an absolute deadline
 * that pollTimeout turns into a poll() wait. A connection goes from name lookup through the
 * resolved addresses one by one; the first that connects yields a descriptor the caller then owns.
 * Blocking waits also watch a second descriptor: the process-wide signal one while connecting, a
 * caller-supplied one while sending.
 */
#include "Socket.h"

#include "Log.h"
#include "Signals.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace aria_detail {

int pollTimeout(Clock::time_point deadline) {
  const auto left = deadline - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  // Rounded up so that a wait does not end before the deadline: 1.2 ms left gives 2. The cap keeps
  // the cast within int.
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return ms > 1'000'000 ? 1'000'000 : static_cast<int>(ms);
}

std::string describeErrno(int err) {
  char buf[128];
  // GNU strerror_r may return a static string instead of filling buf.
  const char* text = strerror_r(err, buf, sizeof buf);
  return text;
}

int aboveStandardStreams(int fd) {
  if (fd < 0 || fd > 2) return fd;
  // Takes the lowest free descriptor from 3 up. The old one is closed even when this fails, and
  // errno is saved because close() may overwrite it.
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  const int err = errno;
  ::close(fd);
  errno = err;
  return moved;
}

namespace {

OpenError classify(int err) {
  switch (err) {
    case ECONNREFUSED: return OpenError::Refused;
    case ETIMEDOUT: return OpenError::TimedOut;
    default: return OpenError::Other;
  }
}

// One address: non-blocking connect, then wait for the outcome.
OpenResult tryAddress(const addrinfo& ai, Clock::time_point deadline) {
  OpenResult r;
  const int fd = aboveStandardStreams(
      ::socket(ai.ai_family, ai.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai.ai_protocol));
  if (fd < 0) {
    r.error = OpenError::NoSocket;
    r.sysError = errno;
    return r;
  }
  int rc = ::connect(fd, ai.ai_addr, ai.ai_addrlen);
  // After EINPROGRESS or EINTR the connection attempt goes on in the kernel, so both lead to the
  // wait below.
  if (rc != 0 && errno != EINPROGRESS && errno != EINTR) {
    r.error = classify(errno);
    r.sysError = errno;
    ::close(fd);
    return r;
  }
  if (rc != 0) {
    for (;;) {
      pollfd p[2] = {{fd, POLLOUT, 0}, {signalFd(), POLLIN, 0}};
      rc = ::poll(p, 2, pollTimeout(deadline));
      if (rc > 0 && (p[1].revents & POLLIN) != 0) {
        // Once the end is decided signalFd() gives -1, which poll() ignores, so the next round
        // waits on the socket alone instead of spinning.
        takeCaughtSignal();  // returns when the end was already decided
        continue;
      }
      if (rc > 0) break;
      if (rc == 0) {
        r.error = OpenError::TimedOut;
        r.sysError = ETIMEDOUT;
        ::close(fd);
        return r;
      }
      if (errno != EINTR) {
        r.error = OpenError::Other;
        r.sysError = errno;
        ::close(fd);
        return r;
      }
    }
    // The socket turns writable on failure as well as on success; SO_ERROR tells which, 0 meaning
    // connected.
    int soError = 0;
    socklen_t len = sizeof soError;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &len) != 0) soError = errno;
    if (soError != 0) {
      r.error = classify(soError);
      r.sysError = soError;
      ::close(fd);
      return r;
    }
  }
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  r.fd = fd;
  return r;
}

}  // namespace

OpenResult connectTcp(const char* host, int port, std::chrono::milliseconds timeout) {
  OpenResult r;
  if (host == nullptr || *host == '\0') {
    r.error = OpenError::BadHost;
    r.sysError = EAI_NONAME;
    return r;
  }
  if (port < 1 || port > 65535) {
    r.error = OpenError::Other;
    r.sysError = EINVAL;
    return r;
  }
  // Set before the lookup, so time spent resolving is taken from what the addresses get.
  const auto deadline = Clock::now() + timeout;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  char service[8];
  std::snprintf(service, sizeof service, "%d", port);
  addrinfo* list = nullptr;
  const int gai = ::getaddrinfo(host, service, &hints, &list);
  if (gai != 0) {
    // BadHost carries a getaddrinfo code, the other errors an errno: check `error` before turning
    // sysError into text.
    r.error = gai == EAI_SYSTEM ? OpenError::Other : OpenError::BadHost;
    r.sysError = gai == EAI_SYSTEM ? errno : gai;
    return r;
  }
  r.error = OpenError::Other;
  for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    r = tryAddress(*ai, deadline);
    // Addresses share one deadline, so a slow one can leave no time for the next. When none
    // connects, the last one tried gives the error.
    if (r.error == OpenError::None || Clock::now() >= deadline) break;
  }
  ::freeaddrinfo(list);
  return r;
}

// Writes first and polls only when the descriptor would block, so wakeFd goes unnoticed while
// bytes flow, and the deadline holds only for a non-blocking descriptor. If 6 of 10 bytes are
// taken, the next round offers the last 4. After a failure part of the data may already be out;
// the count is not reported.
IoStatus sendAll(int fd, std::span<const std::uint8_t> bytes, Clock::time_point deadline,
                 int wakeFd, int* sysError, bool socket) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = socket ? ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL)
                             : ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      if (sysError) *sysError = errno;
      return errno == EPIPE || errno == ECONNRESET || errno == EIO ? IoStatus::Closed
                                                                   : IoStatus::Error;
    }
    pollfd p[2] = {{fd, POLLOUT, 0}, {wakeFd, POLLIN, 0}};
    const int rc = ::poll(p, wakeFd >= 0 ? 2 : 1, pollTimeout(deadline));
    if (rc == 0) return IoStatus::TimedOut;
    if (rc < 0 && errno != EINTR) {
      if (sysError) *sysError = errno;
      return IoStatus::Error;
    }
    // Checked before retrying, so a wake-up wins even if fd became writable too. An error on fd
    // itself surfaces at the next write.
    if (wakeFd >= 0 && (p[1].revents & POLLIN)) return IoStatus::Woken;
  }
  return IoStatus::Ok;
}

WakeFd::WakeFd() : fd_(aboveStandardStreams(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC))) {
  if (fd_ < 0) {
    // Without it no thread could be woken; there is nothing sensible to run on.
    log(Aria::LOG_ERROR, "aria: cannot create an eventfd: " + describeErrno(errno));
    std::abort();
  }
}

WakeFd::~WakeFd() { ::close(fd_); }

// Adds 1 to the eventfd's counter, so several signals before a clear() merge into one wake-up.
void WakeFd::signal() {
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(fd_, &one, sizeof one);
}

// One read resets the counter whatever its value, 3 as well as 1; with nothing signalled it
// returns at once, the descriptor being non-blocking.
void WakeFd::clear() {
  std::uint64_t value;
  [[maybe_unused]] const ssize_t n = ::read(fd_, &value, sizeof value);
}

}  // namespace aria_detail
