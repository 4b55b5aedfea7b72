#include "robotsim/Server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

namespace robotsim {
namespace {

// A client that reads nothing while we keep sending is cut off before memory runs away.
constexpr std::size_t kMaxQueued = 1 << 20;

std::string errorText(int err) { return std::strerror(err); }

std::string describe(const sockaddr_storage& addr) {
  char host[NI_MAXHOST] = "?";
  char serv[NI_MAXSERV] = "?";
  getnameinfo(reinterpret_cast<const sockaddr*>(&addr), sizeof addr, host, sizeof host, serv,
              sizeof serv, NI_NUMERICHOST | NI_NUMERICSERV);
  if (addr.ss_family == AF_INET6) return std::string("[") + host + "]:" + serv;
  return std::string(host) + ":" + serv;
}

}  // namespace

Server::Server(const std::string& host, std::uint16_t port, ServerConfig config, Session& session,
               EventSink* log)
    : config_(config), session_(session), log_(log), rng_(config.seed) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (const int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0) {
    throw BadAddress("cannot listen on " + host + ": " + gai_strerror(rc));
  }
  int lastError = 0;
  for (addrinfo* a = found; a && listenFd_ < 0; a = a->ai_next) {
    const int fd =
        socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
    if (fd < 0) {
      lastError = errno;
      continue;
    }
    const int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(fd, a->ai_addr, a->ai_addrlen) == 0 && ::listen(fd, 16) == 0) {
      listenFd_ = fd;
    } else {
      lastError = errno;
      ::close(fd);
    }
  }
  freeaddrinfo(found);
  if (listenFd_ < 0) {
    throw std::runtime_error("cannot listen on " + host + " port " + service + ": " +
                             errorText(lastError));
  }
  sockaddr_storage bound{};
  socklen_t len = sizeof bound;
  getsockname(listenFd_, reinterpret_cast<sockaddr*>(&bound), &len);
  port_ = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<const sockaddr_in6&>(bound).sin6_port
                                            : reinterpret_cast<const sockaddr_in&>(bound).sin_port);
}

Server::Server(int deviceFd, const std::string& path, ServerConfig config, Session& session,
               EventSink* log)
    : config_(config), session_(session), log_(log), rng_(config.seed) {
  start(deviceFd, path, true, Clock::now());
}

Server::~Server() {
  if (link_.fd >= 0) ::close(link_.fd);
  if (listenFd_ >= 0) ::close(listenFd_);
}

void Server::logEvent(Record fields) {
  if (log_) log_->record(Clock::now(), fields);
}

std::optional<TimePoint> Server::idleDeadline() const {
  // A serial line is never dropped: there is no other client to make room for.
  if (config_.idleTimeout.count() <= 0 || link_.device || session_.state() == State::Connected) {
    return std::nullopt;
  }
  TimePoint heard = link_.accepted;
  if (const auto last = session_.lastValidPacket()) heard = std::max(heard, *last);
  return heard + config_.idleTimeout;
}

void Server::run(int stopFd) {
  for (;;) {
    if (!deviceGone_.empty()) throw std::runtime_error(deviceGone_);
    std::array<pollfd, 2> fds{};
    fds[0] = {stopFd, POLLIN, 0};
    int timeout = -1;
    if (link_.fd >= 0) {
      const short events = link_.sent < link_.out.size() ? POLLIN | POLLOUT : POLLIN;
      fds[1] = {link_.fd, events, 0};
      std::optional<TimePoint> deadline = session_.nextDeadline();
      if (const auto idle = idleDeadline()) deadline = deadline ? std::min(*deadline, *idle) : idle;
      if (deadline) {
        // Rounded up: waking a little late is harmless, waking early would spin.
        const auto wait = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
        timeout = static_cast<int>(std::clamp<long long>(wait.count(), 0, 60'000));
      }
    } else {
      // While a client is served, further connections wait in the backlog.
      fds[1] = {listenFd_, POLLIN, 0};
    }
    if (poll(fds.data(), fds.size(), timeout) < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("poll failed: " + errorText(errno));
    }
    if (fds[0].revents != 0) {
      if (link_.fd >= 0) drop("shutdown");
      return;
    }
    if (!deviceGone_.empty()) throw std::runtime_error(deviceGone_);
    if (link_.fd < 0) {
      if (fds[1].revents & POLLIN) accept(Clock::now());
      continue;
    }
    if (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) read(Clock::now());
    if (link_.fd >= 0) {
      const TimePoint now = Clock::now();
      if (const auto idle = idleDeadline(); idle && now >= *idle) {
        logEvent({{"event", "idle"},
                  {"seconds", std::chrono::duration<double>(config_.idleTimeout).count()}});
        drop("idle");
        continue;
      }
    }
    if (link_.fd >= 0) queue(session_.advance(Clock::now()));
    if (link_.fd >= 0) flush();
  }
}

void Server::accept(TimePoint now) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  const int fd =
      accept4(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd < 0) {
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ECONNABORTED) {
      std::fprintf(stderr, "robot-sim: accept failed: %s\n", std::strerror(errno));
    }
    return;
  }
  // Small packets go out at once; with --trickle every byte becomes its own segment.
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  start(fd, describe(addr), false, now);
}

void Server::start(int fd, std::string peer, bool device, TimePoint now) {
  link_ = Link{};
  link_.fd = fd;
  link_.peer = std::move(peer);
  link_.device = device;
  link_.accepted = now;
  // A serial line cannot be closed on a client; a robot on it keeps its session anyway.
  link_.closing = !device && config_.dropAfter == 0u;
  link_.stalled = config_.stallAfter == 0u;
  logEvent({{"event", "connect"}, {"peer", link_.peer}});
  std::fprintf(stderr, "robot-sim: client %s connected\n", link_.peer.c_str());
  queue(session_.connect(now, config_.keepSession));
  flush();
}

void Server::read(TimePoint now) {
  std::array<std::uint8_t, 4096> buf;
  // Bounded, so that a client that floods us still gets its status packets on time;
  // poll() reports the rest at once.
  for (int reads = 0; reads < 16; ++reads) {
    const ssize_t n = link_.device ? ::read(link_.fd, buf.data(), buf.size())
                                   : recv(link_.fd, buf.data(), buf.size(), 0);
    if (n > 0) {
      queue(session_.receive(std::span(buf.data(), static_cast<std::size_t>(n)), now));
      if (link_.fd < 0) return;
      continue;
    }
    if (n == 0 && link_.device) {
      drop("device hangup");
      return;
    }
    if (n == 0) {
      // Answers to the last packets before the end still go out, as far as they fit.
      flush();
      if (link_.fd >= 0) drop("client closed");
      return;
    }
    if (errno == EINTR) continue;
    if (errno == EIO && link_.device) {
      drop("device hangup");  // a pseudo-terminal whose other side was closed
      return;
    }
    if (errno != EAGAIN && errno != EWOULDBLOCK) drop("error " + errorText(errno));
    return;
  }
}

void Server::queue(const Outputs& outputs) {
  for (const Output& o : outputs) {
    if (link_.stalled || link_.closing) break;
    link_.out.insert(link_.out.end(), o.bytes.begin(), o.bytes.end());
    if (!o.status) continue;
    ++link_.statusPackets;
    // Both faults start right after the Nth status packet, before anything else goes out.
    if (config_.dropAfter && link_.statusPackets >= *config_.dropAfter) {
      link_.closing = true;
    } else if (config_.stallAfter && link_.statusPackets >= *config_.stallAfter) {
      link_.stalled = true;
    } else if (config_.garbage) {
      appendGarbage();
    }
  }
  if (link_.out.size() - link_.sent <= kMaxQueued) return;
  if (!link_.device) {
    drop("error client not reading");
    return;
  }
  // Nobody reads the line: as on a real serial port the bytes are lost, but not silently.
  logEvent({{"event", "discard"},
            {"bytes", link_.out.size() - link_.sent},
            {"reason", "device not reading"}});
  link_.out.clear();
  link_.sent = 0;
}

void Server::appendGarbage() {
  // No 0xFA in the noise: a false header would only delay real packets, not test more.
  auto noise = [this](std::size_t n) {
    proto::Bytes bytes;
    std::uniform_int_distribution<int> byte(0, 0xFE);  // 255 values: all but 0xFA
    for (std::size_t i = 0; i < n; ++i) {
      const int b = byte(rng_);
      bytes.push_back(static_cast<std::uint8_t>(b >= 0xFA ? b + 1 : b));
    }
    return bytes;
  };
  std::uniform_int_distribution<std::size_t> length(1, 24);
  const proto::Bytes junk = noise(length(rng_));
  link_.out.insert(link_.out.end(), junk.begin(), junk.end());
  if (std::bernoulli_distribution(0.5)(rng_)) {
    // A whole frame with a wrong checksum, sometimes looking like a status packet.
    proto::Bytes body = noise(length(rng_));
    if (std::bernoulli_distribution(0.5)(rng_)) body[0] = proto::kTypeStatusStopped;
    proto::Bytes bad = proto::frame(body);
    std::uniform_int_distribution<unsigned> flip(1, 0xFFFF);
    const std::size_t lo = bad.size() - 1;
    do {
      const unsigned wrong = proto::checksum(body) ^ flip(rng_);
      bad[lo - 1] = static_cast<std::uint8_t>(wrong >> 8);
      bad[lo] = static_cast<std::uint8_t>(wrong & 0xFF);
    } while (bad[lo] == 0xFA || bad[lo - 1] == 0xFA);
    link_.out.insert(link_.out.end(), bad.begin(), bad.end());
  }
}

void Server::flush() {
  while (link_.fd >= 0 && link_.sent < link_.out.size()) {
    const std::size_t left = link_.out.size() - link_.sent;
    const std::uint8_t* from = link_.out.data() + link_.sent;
    const std::size_t count = config_.trickle ? 1 : left;
    const ssize_t n = link_.device ? ::write(link_.fd, from, count)
                                   : send(link_.fd, from, count, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) {
      link_.sent += static_cast<std::size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return;  // poll() waits for POLLOUT
    drop(errno == EIO && link_.device ? "device hangup" : "error " + errorText(errno));
    return;
  }
  if (link_.fd < 0) return;
  link_.out.clear();
  link_.sent = 0;
  if (link_.closing) drop("drop-after");
}

void Server::drop(const std::string& reason) {
  ::close(link_.fd);
  const Link gone = std::exchange(link_, Link{});
  logEvent({{"event", "drop"}, {"reason", reason}});
  std::fprintf(stderr, "robot-sim: client %s left (%s)\n", gone.peer.c_str(), reason.c_str());
  if (gone.device && reason != "shutdown") deviceGone_ = "device " + gone.peer + ": " + reason;
}

}  // namespace robotsim
