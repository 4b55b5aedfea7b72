/*
 * A test client for the robot protocol, over TCP or an adopted descriptor. Descriptors are
 * non-blocking, so waiting happens in poll under a deadline. fill appends received bytes to raw_;
 * readExactly takes them from there unframed, while readPacket passes them to decoder_, which puts
 * packets into ready_. The other packet readers and handshake build on readPacket. Once packet
 * reading has begun, bytes already given to the decoder are out of reach for readExactly.
 */
#include "testsupport/TcpClient.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace testsupport {

using detail::waitFd;

std::optional<TcpClient> TcpClient::connect(std::uint16_t port, Deadline deadline,
                                            const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) {
    return std::nullopt;
  }
  int fd = -1;
  // Tries the addresses in turn until one connects. They share one deadline, so a slow address
  // leaves less time for the next.
  for (addrinfo* a = found; a && fd < 0; a = a->ai_next) {
    fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
    if (fd < 0) continue;
    int err = 0;
    if (::connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
      err = errno;
      if (err == EINPROGRESS && waitFd(fd, POLLOUT, deadline)) {
        // Writable only means that the attempt has finished; SO_ERROR replaces EINPROGRESS with
        // its outcome, 0 for connected. After a timeout err stays EINPROGRESS and the descriptor
        // is closed below.
        socklen_t len = sizeof err;
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
      }
    }
    if (err != 0) {
      ::close(fd);
      fd = -1;
    }
  }
  freeaddrinfo(found);
  if (fd < 0) return std::nullopt;
  return TcpClient(fd);
}

TcpClient TcpClient::adopt(int fd) {
  // The readers wait in poll() and then read what is there, never blocking in read().
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  return TcpClient(fd, false);
}

TcpClient::~TcpClient() {
  if (fd_ >= 0) ::close(fd_);
}

// Relies on fd_ having a negative default, since the assignment closes whatever non-negative
// descriptor it finds.
TcpClient::TcpClient(TcpClient&& other) noexcept { *this = std::move(other); }

TcpClient& TcpClient::operator=(TcpClient&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    // The source is left with -1, so its destructor does not close the descriptor that has moved
    // here.
    fd_ = std::exchange(other.fd_, -1);
    socket_ = other.socket_;
    eof_ = other.eof_;
    raw_ = std::move(other.raw_);
    ready_ = std::move(other.ready_);
    readyPos_ = other.readyPos_;
    decoder_ = other.decoder_;
  }
  return *this;
}

bool TcpClient::send(std::span<const std::uint8_t> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const std::uint8_t* from = bytes.data() + done;
    const std::size_t left = bytes.size() - done;
    // send works on sockets only, so other descriptors use write. MSG_NOSIGNAL turns a closed peer
    // into an error return where SIGPIPE would end the test process.
    const ssize_t n = socket_ ? ::send(fd_, from, left, MSG_NOSIGNAL) : ::write(fd_, from, left);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // Each wait gets a new time limit, so a slow peer is tolerated as long as it keeps reading.
      if (!waitFd(fd_, POLLOUT, after())) return false;
    } else {
      return false;
    }
  }
  return true;
}

void TcpClient::shutdownWrite() { ::shutdown(fd_, SHUT_WR); }

// Returns true as soon as one read brings something. False means timeout or end, and eof_ tells
// them apart.
bool TcpClient::fill(Deadline deadline) {
  if (eof_) return false;
  for (;;) {
    std::uint8_t buf[4096];
    const ssize_t n = socket_ ? ::recv(fd_, buf, sizeof buf, 0) : ::read(fd_, buf, sizeof buf);
    if (n > 0) {
      raw_.insert(raw_.end(), buf, buf + n);
      return true;
    }
    if (n == 0) {
      eof_ = true;
      return false;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      eof_ = true;  // reset by the peer: as good as ended for a test
      return false;
    }
    if (!waitFd(fd_, POLLIN, deadline)) return false;
  }
}

// On failure the bytes received so far stay in raw_, and a later call can go on from them.
std::optional<proto::Bytes> TcpClient::readExactly(std::size_t n, Deadline deadline) {
  while (raw_.size() < n) {
    if (!fill(deadline)) return std::nullopt;
  }
  proto::Bytes out(raw_.begin(), raw_.begin() + static_cast<std::ptrdiff_t>(n));
  raw_.erase(raw_.begin(), raw_.begin() + static_cast<std::ptrdiff_t>(n));
  return out;
}

std::optional<proto::Bytes> TcpClient::readPacket(Deadline deadline) {
  for (;;) {
    if (!raw_.empty()) {
      decoder_.feed(raw_, ready_);
      raw_.clear();
    }
    if (readyPos_ < ready_.size()) {
      // One read may complete several packets. With three in ready_, three calls return positions
      // 0, 1 and 2, and the last one resets the queue.
      proto::Bytes p = std::move(ready_[readyPos_++]);
      if (readyPos_ == ready_.size()) {
        ready_.clear();
        readyPos_ = 0;
      }
      return p;
    }
    if (!fill(deadline)) return std::nullopt;
  }
}

// Packets of other types met on the way are dropped and cannot be read again.
std::optional<proto::Bytes> TcpClient::readPacketOfType(std::uint8_t type, Deadline deadline) {
  while (auto p = readPacket(deadline)) {
    if (!p->empty() && (*p)[0] == type) return p;
  }
  return std::nullopt;
}

std::optional<proto::StatusPacket> TcpClient::readStatus(Deadline deadline) {
  return readStatusUntil([](const proto::StatusPacket&) { return true; }, deadline);
}

// Skips other packet types, status packets that do not decode, and those that pred rejects; all
// are consumed.
std::optional<proto::StatusPacket> TcpClient::readStatusUntil(
    const std::function<bool(const proto::StatusPacket&)>& pred, Deadline deadline) {
  while (auto p = readPacket(deadline)) {
    if (p->empty() || !proto::isStatusType((*p)[0])) continue;
    if (auto s = proto::decodeStatus(*p); s && pred(*s)) return s;
  }
  return std::nullopt;
}

std::optional<std::vector<proto::Bytes>> TcpClient::readPacketsUntilEnd(Deadline deadline) {
  std::vector<proto::Bytes> all;
  while (auto p = readPacket(deadline)) all.push_back(std::move(*p));
  // Without eof_ the loop ended on the deadline, so the list may be incomplete. A connection that
  // ended without packets gives an empty list.
  if (!eof_) return std::nullopt;
  return all;
}

// The steps depend on each other: SYNC0 and SYNC1 must each be answered by a packet of the same
// type before the next goes out, and the reply to SYNC2 carries the identity. The first status
// after OPEN and PULSE shows that the session is running. One deadline covers all the reads.
std::optional<proto::RobotIdentity> TcpClient::handshake(Deadline deadline) {
  namespace cmd = proto::cmd;
  if (!send(proto::encodeCommand(cmd::SYNC0)) || !readPacketOfType(cmd::SYNC0, deadline) ||
      !send(proto::encodeCommand(cmd::SYNC1)) || !readPacketOfType(cmd::SYNC1, deadline) ||
      !send(proto::encodeCommand(cmd::SYNC2))) {
    return std::nullopt;
  }
  const auto reply = readPacketOfType(proto::kTypeSync2Reply, deadline);
  if (!reply) return std::nullopt;
  auto identity = proto::decodeSync2Reply(*reply);
  if (!send(proto::encodeCommand(cmd::OPEN)) || !send(proto::encodeCommand(cmd::PULSE)) ||
      !readStatus(deadline)) {
    return std::nullopt;
  }
  return identity;
}

}  // namespace testsupport
