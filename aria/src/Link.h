// A connected stream to a robot server, both directions: a TCP socket or a serial line. Sends
// come from any thread and are serialised; packets are received by one thread at a time.
// While a thread waits in receive(), close() only ends that wait (shutting a socket down, and
// waking the poll through an eventfd, which also works for a terminal) and the descriptor is
// closed when that thread leaves, so a descriptor is never closed under a poll().
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "Socket.h"
#include "arproto/FrameDecoder.h"
#include "arproto/Packet.h"

namespace aria_detail {

class Link {
 public:
  enum class Received { Packet, TimedOut, Woken, Closed, Error };

  Link() = default;
  ~Link() { close(); }
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  // Names the peer for messages; a later adopt() takes the stream to it.
  void setPeer(const char* host, int port);
  void setName(std::string where);
  // Takes a connected, non-blocking descriptor (closing any earlier stream): a socket, or
  // anything else read and written with read() and write() (a terminal).
  void adopt(int fd);
  // Idempotent, from any thread; see above.
  void close();
  bool isOpen() const;
  // "HOST port PORT" or the device of the last open.
  std::string where() const;
  // A TCP socket, not a serial line.
  bool isSocket() const;

  // Whole packet, within Timings::sendDeadline. Closed when the link is not open.
  IoStatus send(std::span<const std::uint8_t> bytes, int* sysError = nullptr);
  Clock::time_point lastSend() const {
    return Clock::time_point(Clock::duration(lastSend_.load(std::memory_order_relaxed)));
  }

  // The next valid packet received before `deadline`. Woken when `wakeFd` is readable;
  // Closed at end of stream or once closed; Error with errno in *sysError (EBUSY: another
  // thread is receiving).
  Received receive(Clock::time_point deadline, int wakeFd, proto::Bytes& body, int* sysError);
  // Forgets packets received but not yet taken, and any partial frame.
  void discardReceived();

 private:
  enum class Wait { Data, HungUp, TimedOut, Woken, Closed, Failed };
  // poll() on fd and wakeFd with no lock held.
  Wait waitReadable(int fd, int wakeFd, int closedFd, Clock::time_point deadline, int* sysError);
  void closeLocked();

  mutable std::mutex mu_;
  int fd_ = -1;
  bool socket_ = true;  // under mu_: send() and recv(), or write() and read()
  // A terminal cannot be shut down: a close while a thread receives signals this instead
  // (made with the first terminal adopted; a socket link never needs one).
  std::unique_ptr<WakeFd> closed_;
  std::string where_ = "(no server)";
  std::atomic<Clock::rep> lastSend_{0};

  // Receiving side, used by the receiving thread only (guarded by receiving_).
  bool receiving_ = false;  // under mu_
  int closeWhenIdle_ = -1;  // under mu_: shut down while a thread was receiving
  proto::FrameDecoder decoder_;
  std::deque<proto::Bytes> queue_;
  std::vector<proto::Bytes> scratch_;
};

}  // namespace aria_detail
