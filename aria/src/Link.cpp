#include "Link.h"

#include <unistd.h>

#include "Timings.h"

namespace aria_detail {

void Link::setPeer(const char* host, int port) {
  std::lock_guard lock(mu_);
  where_ = std::string(host ? host : "(no host)") + " port " + std::to_string(port);
}

void Link::adopt(int fd) {
  std::lock_guard lock(mu_);
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

void Link::close() {
  std::lock_guard lock(mu_);
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool Link::isOpen() const {
  std::lock_guard lock(mu_);
  return fd_ >= 0;
}

int Link::fd() const {
  std::lock_guard lock(mu_);
  return fd_;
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

}  // namespace aria_detail
