#include "Link.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "Signals.h"
#include "Timings.h"

namespace aria_detail {

void Link::setPeer(const char* host, int port) {
  std::lock_guard lock(mu_);
  where_ = std::string(host ? host : "(no host)") + " port " + std::to_string(port);
}

void Link::adopt(int fd) {
  std::lock_guard lock(mu_);
  closeLocked();
  fd_ = fd;
}

void Link::close() {
  std::lock_guard lock(mu_);
  closeLocked();
}

void Link::closeLocked() {
  if (fd_ < 0) return;
  if (receiving_) {
    // The receiving thread's poll() returns at once and the descriptor stays taken, so its
    // number cannot be reused under that poll(); the thread closes it on its way out.
    ::shutdown(fd_, SHUT_RDWR);
    if (closeWhenIdle_ >= 0) ::close(closeWhenIdle_);
    closeWhenIdle_ = fd_;
  } else {
    ::close(fd_);
    queue_.clear();
    decoder_.reset();
  }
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

IoStatus Link::send(std::span<const std::uint8_t> bytes, int* sysError) {
  std::lock_guard lock(mu_);
  if (fd_ < 0) return IoStatus::Closed;
  const IoStatus s = sendAll(fd_, bytes, Clock::now() + timings().sendDeadline, -1, sysError);
  if (s == IoStatus::Ok) {
    lastSend_.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
  }
  return s;
}

Link::Wait Link::waitReadable(int fd, int wakeFd, Clock::time_point deadline, int* sysError) {
  for (;;) {
    // A caught signal ends the process from here (Signals.h); poll() skips a -1.
    pollfd p[3] = {{fd, POLLIN, 0}, {wakeFd, POLLIN, 0}, {signalFd(), POLLIN, 0}};
    const int rc = ::poll(p, 3, pollTimeout(deadline));
    if (rc < 0) {
      if (errno == EINTR) continue;
      if (sysError) *sysError = errno;
      return Wait::Failed;
    }
    if (p[2].revents & POLLIN) {
      takeCaughtSignal();  // returns when the end was already decided
      continue;
    }
    if (p[1].revents & POLLIN) return Wait::Woken;
    if (rc == 0) return Wait::TimedOut;
    if (p[0].revents & (POLLIN | POLLHUP | POLLERR)) return Wait::Data;
    if (Clock::now() >= deadline) return Wait::TimedOut;
  }
}

Link::Received Link::receive(Clock::time_point deadline, int wakeFd, proto::Bytes& body,
                             int* sysError) {
  int fd = -1;
  {
    std::lock_guard lock(mu_);
    if (receiving_) {
      if (sysError) *sysError = EBUSY;
      return Received::Error;
    }
    if (fd_ < 0 && queue_.empty()) return Received::Closed;
    receiving_ = true;
    fd = fd_;
  }
  Received result = Received::TimedOut;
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
    const Wait w = waitReadable(fd, wakeFd, deadline, sysError);
    if (w == Wait::Woken) {
      result = Received::Woken;
      break;
    }
    if (w == Wait::TimedOut) break;
    if (w == Wait::Failed) {
      result = Received::Error;
      break;
    }
    std::uint8_t buf[4096];
    const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n == 0) {
      result = Received::Closed;
      break;
    }
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      if (sysError) *sysError = errno;
      result = errno == ECONNRESET ? Received::Closed : Received::Error;
      break;
    }
    scratch_.clear();
    decoder_.feed(std::span<const std::uint8_t>(buf, static_cast<std::size_t>(n)), scratch_);
    for (auto& packet : scratch_) queue_.push_back(std::move(packet));
    if (Clock::now() >= deadline && queue_.empty()) break;
  }
  std::lock_guard lock(mu_);
  receiving_ = false;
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
  if (receiving_) return;
  queue_.clear();
  decoder_.reset();
}

}  // namespace aria_detail
