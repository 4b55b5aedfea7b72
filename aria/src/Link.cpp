/*
 * Owns one descriptor, a socket or a terminal, and turns its bytes into packets. Any thread may
 * send or close under the mutex, while a single receiver at a time waits without it, so a long
 * wait does not hold up senders. The receiving_ flag hands the packet queue and decoder to that
 * receiver. A close during a wait therefore only wakes the receiver and leaves the descriptor for
 * it to close on its way out.
 */
#include "Link.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "Signals.h"
#include "Timings.h"

namespace aria_detail {

void Link::setPeer(const char* host, int port) {
  std::lock_guard lock(mu_);
  where_ = std::string(host ? host : "(no host)") + " port " + std::to_string(port);
}

void Link::setName(std::string where) {
  std::lock_guard lock(mu_);
  where_ = std::move(where);
}

// Takes ownership of `fd` and closes the one held before. Sockets and other descriptors need
// different calls to send, read and interrupt; if fstat fails the descriptor is treated as a
// socket.
void Link::adopt(int fd) {
  struct stat st {};
  const bool socket = ::fstat(fd, &st) != 0 || S_ISSOCK(st.st_mode);
  std::lock_guard lock(mu_);
  closeLocked();
  fd_ = fd;
  socket_ = socket;
  // shutdown() works only on sockets, so other descriptors need a wake descriptor for close() to
  // interrupt a wait. It is made once and reused by later adoptions.
  if (!socket && closed_ == nullptr) closed_ = std::make_unique<WakeFd>();
}

void Link::close() {
  std::lock_guard lock(mu_);
  closeLocked();
}

// The caller must hold mu_. Closing a closed link does nothing.
void Link::closeLocked() {
  if (fd_ < 0) return;
  if (receiving_) {
    // The receiving thread's poll() returns at once and the descriptor stays taken, so its
    // number cannot be reused under that poll(); the thread closes it on its way out.
    if (socket_) {
      ::shutdown(fd_, SHUT_RDWR);
    } else {
      closed_->signal();
    }
    if (closeWhenIdle_ >= 0) ::close(closeWhenIdle_);
    closeWhenIdle_ = fd_;
  } else {
    ::close(fd_);
    // Leftovers of this connection must not be read as packets of the next. They are cleared here
    // only when nobody is receiving; otherwise the receiver does it as it leaves.
    queue_.clear();
    decoder_.reset();
  }
  // Done in both cases, so isOpen() and send() see the link closed at once even while the receiver
  // still holds the descriptor.
  fd_ = -1;
}

bool Link::isOpen() const {
  std::lock_guard lock(mu_);
  return fd_ >= 0;
}

std::string Link::where() const {
  std::lock_guard lock(mu_);
  return where_;
}

bool Link::isSocket() const {
  std::lock_guard lock(mu_);
  return socket_;
}

IoStatus Link::send(std::span<const std::uint8_t> bytes, int* sysError) {
  std::lock_guard lock(mu_);
  if (fd_ < 0) return IoStatus::Closed;
  // The lock is held for the whole send, which keeps packets from two threads from mixing; a
  // close() from another thread waits until the send is over.
  const IoStatus s =
      sendAll(fd_, bytes, Clock::now() + timings().sendDeadline, -1, sysError, socket_);
  if (s == IoStatus::Ok) {
    // Only a complete send counts. The time is atomic so that it can be read without the lock, and
    // it guards no other data, hence the relaxed order.
    lastSend_.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
  }
  return s;
}

Link::Wait Link::waitReadable(int fd, int wakeFd, int closedFd, Clock::time_point deadline,
                              int* sysError) {
  for (;;) {
    // poll() skips a negative descriptor. A caught signal ends the process from here
    // (Signals.h).
    pollfd p[4] = {
        {fd, POLLIN, 0}, {wakeFd, POLLIN, 0}, {closedFd, POLLIN, 0}, {signalFd(), POLLIN, 0}};
    const int rc = ::poll(p, 4, pollTimeout(deadline));
    if (rc < 0) {
      if (errno == EINTR) continue;
      if (sysError) *sysError = errno;
      return Wait::Failed;
    }
    if (p[3].revents & POLLIN) {
      takeCaughtSignal();  // returns when the end was already decided
      continue;
    }
    // A wake or a close takes precedence over data that is ready at the same moment, so a busy
    // stream cannot delay a shutdown.
    if (p[1].revents & POLLIN) return Wait::Woken;
    if (p[2].revents & POLLIN) return Wait::Closed;
    if (rc == 0) return Wait::TimedOut;
    if (p[0].revents & POLLNVAL) {
      if (sysError) *sysError = EBADF;
      return Wait::Failed;
    }
    // A hung-up terminal may have nothing left to read: the caller must not poll again.
    if (p[0].revents & (POLLHUP | POLLERR)) return Wait::HungUp;
    if (p[0].revents & POLLIN) return Wait::Data;
    if (Clock::now() >= deadline) return Wait::TimedOut;
  }
}

// Returns one packet per call, and queued packets come before any new read, even if the deadline
// has passed. `body` is written only when the result is Packet.
Link::Received Link::receive(Clock::time_point deadline, int wakeFd, proto::Bytes& body,
                             int* sysError) {
  int fd = -1;
  bool socket = true;
  int closedFd = -1;
  {
    std::lock_guard lock(mu_);
    // A second receiver is refused, not queued: two would split one byte stream between them.
    if (receiving_) {
      if (sysError) *sysError = EBUSY;
      return Received::Error;
    }
    if (fd_ < 0 && queue_.empty()) return Received::Closed;
    receiving_ = true;
    fd = fd_;
    socket = socket_;
    if (closed_ != nullptr) {
      // Removes the signal of an earlier close. Doing it under the lock that also took fd_ means
      // that a close() from now on signals anew and is not lost.
      closed_->clear();
      closedFd = closed_->fd();
    }
  }
  Received result = Received::TimedOut;
  // The queue and decoder are used here without the lock: while receiving_ is set, closeLocked()
  // and discardReceived() leave them alone.
  for (;;) {
    if (!queue_.empty()) {
      body = std::move(queue_.front());
      queue_.pop_front();
      result = Received::Packet;
      break;
    }
    if (fd < 0) {
      result = Received::Closed;
      break;
    }
    const Wait w = waitReadable(fd, wakeFd, closedFd, deadline, sysError);
    if (w == Wait::Woken) {
      result = Received::Woken;
      break;
    }
    if (w == Wait::TimedOut) break;
    if (w == Wait::Closed) {
      result = Received::Closed;
      break;
    }
    if (w == Wait::Failed) {
      result = Received::Error;
      break;
    }
    std::uint8_t buf[4096];
    // MSG_DONTWAIT keeps a false readiness report from blocking past the deadline; read() has no
    // such flag.
    const ssize_t n =
        socket ? ::recv(fd, buf, sizeof buf, MSG_DONTWAIT) : ::read(fd, buf, sizeof buf);
    if (n == 0) {
      result = Received::Closed;
      break;
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        // After a hang-up poll() would return at once each time, so retrying on "nothing to read"
        // would spin; the line counts as closed instead.
        if (w != Wait::HungUp) continue;
        result = Received::Closed;
        break;
      }
      if (sysError) *sysError = errno;
      // A terminal whose other side went away reads EIO: the line has hung up.
      result = errno == ECONNRESET || errno == EIO ? Received::Closed : Received::Error;
      break;
    }
    scratch_.clear();
    // One read may complete no packet or several: with three, the first is returned now and two
    // stay queued for the next calls.
    decoder_.feed(std::span<const std::uint8_t>(buf, static_cast<std::size_t>(n)), scratch_);
    for (auto& packet : scratch_) queue_.push_back(std::move(packet));
    if (Clock::now() >= deadline && queue_.empty()) break;
  }
  std::lock_guard lock(mu_);
  receiving_ = false;
  // The link was closed during the wait, so the descriptor left behind is closed now that no
  // poll() uses it, together with its leftover data.
  if (closeWhenIdle_ >= 0) {
    ::close(closeWhenIdle_);
    closeWhenIdle_ = -1;
    queue_.clear();
    decoder_.reset();
  }
  return result;
}

void Link::discardReceived() {
  std::lock_guard lock(mu_);
  // Does nothing while another thread receives, since the queue and decoder belong to that thread
  // then.
  if (receiving_) return;
  queue_.clear();
  decoder_.reset();
}

}  // namespace aria_detail
