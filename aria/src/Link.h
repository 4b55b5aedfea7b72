// A connected stream to a robot server, shared by the thread that reads it and every thread
// that sends on it. Sends are serialised; the reading side belongs to one thread at a time.
#pragma once

#include <atomic>
#include <mutex>
#include <span>
#include <string>
#include <utility>

#include "Socket.h"

namespace aria_detail {

class Link {
 public:
  Link() = default;
  ~Link() { close(); }
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  // Names the peer for messages; a later adopt() takes the stream to it.
  void setPeer(const char* host, int port);
  void adopt(int fd);
  // Idempotent. Only while no thread polls the descriptor.
  void close();
  bool isOpen() const;
  // For poll() and recv() by the reading thread.
  int fd() const;
  // "HOST port PORT" of the last open.
  std::string where() const;

  // Whole packet, within 1 s. Closed when the link is not open.
  IoStatus send(std::span<const std::uint8_t> bytes, int* sysError = nullptr);
  void setOpenOutcome(int status, int sysError) {
    std::lock_guard lock(mu_);
    openStatus_ = status;
    openError_ = sysError;
  }
  std::pair<int, int> openOutcome() const {
    std::lock_guard lock(mu_);
    return {openStatus_, openError_};
  }

  Clock::time_point lastSend() const {
    return Clock::time_point(Clock::duration(lastSend_.load(std::memory_order_relaxed)));
  }

 private:
  mutable std::mutex mu_;
  int fd_ = -1;
  std::string where_ = "(no server)";
  int openStatus_ = 0;
  int openError_ = 0;
  std::atomic<Clock::rep> lastSend_{0};
};

}  // namespace aria_detail
