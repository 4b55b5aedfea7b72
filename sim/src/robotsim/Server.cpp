#include "robotsim/Server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include "robotsim/Net.h"

namespace robotsim {
namespace {

// A client that reads nothing while we keep sending is cut off before memory runs away.
constexpr std::size_t kMaxQueued = 1 << 20;
// A serial line that takes nothing keeps at most this much waiting, about a second at 9600
// baud, by dropping its oldest status packets: a reader that comes back wants the robot's
// state now, not minutes of the past. Other answers (handshake, CONFIG) are kept.
constexpr std::size_t kLineBacklog = 1024;
// How long a listening socket rests after accept() failed, e.g. out of descriptors.
constexpr auto kAcceptBackoff = std::chrono::milliseconds(100);

std::string errorText(int err) { return std::strerror(err); }

}  // namespace

Server::Server(const std::string& host, std::uint16_t port, ServerConfig config, Session& session,
               EventSink* log)
    : Server(host, {StationSpec{port, config, &session, log}}) {}

Server::Server(const std::string& host, const std::vector<StationSpec>& stations) {
  stations_.reserve(stations.size());
  try {
    for (const StationSpec& spec : stations) {
      stations_.push_back(Station{spec.config, spec.session, spec.log, -1, 0, Client{},
                                  std::mt19937(spec.config.seed), std::string(), std::nullopt});
      listen(host, stations_.back(), spec.port);
    }
  } catch (...) {
    for (Station& st : stations_) {
      if (st.listenFd >= 0) ::close(st.listenFd);
    }
    throw;
  }
}

void Server::listen(const std::string& host, Station& st, std::uint16_t port) {
  st.listenFd = listenTcp(host, port);
  st.port = boundPort(st.listenFd);
}

Server::Server(int deviceFd, const std::string& path, ServerConfig config, Session& session,
               EventSink* log) {
  stations_.push_back(Station{config, &session, log, -1, 0, Client{}, std::mt19937(config.seed),
                              std::string(), std::nullopt});
  start(stations_.back(), deviceFd, path, true, std::chrono::steady_clock::now());
}

Server::~Server() {
  for (Station& st : stations_) {
    if (st.client.fd >= 0) ::close(st.client.fd);
    if (st.listenFd >= 0) ::close(st.listenFd);
  }
}

void Server::logEvent(Station& st, const Record& fields) {
  if (st.log) st.log->record(std::chrono::steady_clock::now(), fields);
}

void Server::throwIfDeviceGone() const {
  for (const Station& st : stations_) {
    if (!st.deviceGone.empty()) throw std::runtime_error(st.deviceGone);
  }
}

void Server::onTick(std::chrono::milliseconds every, std::function<void(const Server&)> tick) {
  tickEvery_ = every;
  tick_ = std::move(tick);
}

void Server::onReadable(int fd, std::function<void()> ready) {
  readableFd_ = fd;
  ready_ = std::move(ready);
}

std::optional<TimePoint> Server::idleDeadline(const Station& st) {
  // A serial line is never dropped: there is no other client to make room for.
  if (st.config.idleTimeout.count() <= 0 || st.client.device ||
      st.session->state() == State::Connected) {
    return std::nullopt;
  }
  TimePoint heard = st.client.accepted;
  if (const auto last = st.session->lastValidPacket()) heard = std::max(heard, *last);
  return heard + st.config.idleTimeout;
}

std::optional<TimePoint> Server::silentDeadline(const Station& st) {
  if (st.config.sessionTimeout.count() <= 0 || st.client.device ||
      st.session->state() != State::Connected) {
    return std::nullopt;
  }
  TimePoint heard = st.client.accepted;
  if (const auto last = st.session->lastValidPacket()) heard = std::max(heard, *last);
  return heard + st.config.sessionTimeout;
}

std::optional<TimePoint> Server::handshakeDeadline(const Station& st) {
  // A serial line has nobody else waiting for the robot, and cannot be closed on a client.
  if (st.client.device) return std::nullopt;
  return st.session->handshakeDeadline();
}

void Server::run(int stopFd) {
  // The stop descriptor, every station, then the one of onReadable.
  std::vector<pollfd> fds(stations_.size() + 2);
  const std::size_t extra = stations_.size() + 1;
  nextTick_ = std::chrono::steady_clock::now();
  for (;;) {
    throwIfDeviceGone();
    fds[0] = {stopFd, POLLIN, 0};
    std::optional<TimePoint> deadline;
    const auto sooner = [&deadline](std::optional<TimePoint> t) {
      if (t && (!deadline || *t < *deadline)) deadline = t;
    };
    if (tick_) sooner(nextTick_);
    for (std::size_t i = 0; i < stations_.size(); ++i) {
      Station& st = stations_[i];
      if (st.client.fd >= 0) {
        const short events = st.client.sent < st.client.out.size() ? POLLIN | POLLOUT : POLLIN;
        fds[i + 1] = {st.client.fd, events, 0};
        sooner(st.session->nextDeadline());
        sooner(idleDeadline(st));
        sooner(silentDeadline(st));
        sooner(handshakeDeadline(st));
      } else if (st.acceptPausedUntil && std::chrono::steady_clock::now() < *st.acceptPausedUntil) {
        fds[i + 1] = {-1, 0, 0};  // poll() skips it; connections wait in the backlog
        sooner(st.acceptPausedUntil);
      } else {
        // While a client is served, further connections wait in the backlog.
        st.acceptPausedUntil.reset();
        fds[i + 1] = {st.listenFd, POLLIN, 0};
      }
    }
    fds[extra] = {readableFd_, POLLIN, 0};  // a negative descriptor is skipped
    int timeout = -1;
    if (deadline) {
      // Rounded up: waking a little late is harmless, waking early would spin.
      const auto wait = std::chrono::ceil<std::chrono::milliseconds>(
          *deadline - std::chrono::steady_clock::now());
      timeout = static_cast<int>(std::clamp<long long>(wait.count(), 0, 60'000));
    }
    if (poll(fds.data(), fds.size(), timeout) < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("poll failed: " + errorText(errno));
    }
    if (fds[0].revents != 0) {
      for (Station& st : stations_) {
        if (st.client.fd >= 0) drop(st, "shutdown");
      }
      return;
    }
    throwIfDeviceGone();
    bool input = false;
    for (std::size_t i = 0; i < stations_.size(); ++i) {
      Station& st = stations_[i];
      const short revents = fds[i + 1].revents;
      input = input || revents != 0;
      if (st.client.fd < 0) {
        if (revents & POLLIN) accept(st, std::chrono::steady_clock::now());
        continue;
      }
      if (revents & (POLLIN | POLLHUP | POLLERR)) read(st, std::chrono::steady_clock::now());
      if (st.client.fd >= 0) {
        if (const auto idle = idleDeadline(st); idle && std::chrono::steady_clock::now() >= *idle) {
          logEvent(st, {{"event", "idle"},
                        {"seconds", std::chrono::duration<double>(st.config.idleTimeout).count()}});
          drop(st, "idle");
          continue;
        }
        if (const auto silent = silentDeadline(st);
            silent && std::chrono::steady_clock::now() >= *silent) {
          logEvent(st,
                   {{"event", "silent"},
                    {"seconds", std::chrono::duration<double>(st.config.sessionTimeout).count()}});
          drop(st, "silent");
          continue;
        }
        if (const auto limit = handshakeDeadline(st);
            limit && std::chrono::steady_clock::now() >= *limit) {
          logEvent(st,
                   {{"event", "handshake_timeout"},
                    {"seconds",
                     std::chrono::duration<double>(st.session->config().handshakeLimit).count()}});
          drop(st, "handshake timeout");
          continue;
        }
      }
      if (st.client.fd >= 0) queue(st, st.session->advance(std::chrono::steady_clock::now()));
      if (st.client.fd >= 0) flush(st);
    }
    bool commanded = false;
    if (fds[extra].revents != 0 && ready_) {
      ready_();
      commanded = true;
    }
    if (tick_) {
      // Input shows sooner than the next tick, but a flooding client cannot make it run
      // more than ten times as often.
      const TimePoint now = std::chrono::steady_clock::now();
      if (now >= nextTick_ || commanded || (input && now >= lastTick_ + tickEvery_ / 10)) {
        tick_(*this);
        lastTick_ = now;
        nextTick_ = now + tickEvery_;
      }
    }
  }
}

void Server::accept(Station& st, TimePoint now) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  const int fd =
      accept4(st.listenFd, reinterpret_cast<sockaddr*>(&addr), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR || err == ECONNABORTED) return;
    // Out of descriptors or memory (or anything else that lasts): the socket stays readable.
    st.acceptPausedUntil = now + kAcceptBackoff;
    if (const auto n = acceptFailures_.count(now)) {
      std::fprintf(stderr, "robot-sim: accept failed on port %u: %s (%sretrying every 100 ms)\n",
                   static_cast<unsigned>(st.port), std::strerror(err), Throttle::since(*n).c_str());
    }
    return;
  }
  // Small packets go out at once; with --trickle every byte becomes its own segment.
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  start(st, fd, describePeer(addr), false, now);
}

void Server::start(Station& st, int fd, std::string peer, bool device, TimePoint now) {
  st.client = Client{};
  st.client.fd = fd;
  st.client.peer = std::move(peer);
  st.client.device = device;
  st.client.accepted = now;
  // A serial line cannot be closed on a client; a robot on it keeps its session anyway.
  st.client.closing = !device && st.config.dropAfter == 0u;
  st.client.stalled = st.config.stallAfter == 0u;
  logEvent(st, {{"event", "connect"}, {"peer", st.client.peer}});
  std::fprintf(stderr, "robot-sim: client %s connected\n", st.client.peer.c_str());
  queue(st, st.session->connect(now, st.config.keepSession));
  flush(st);
}

void Server::read(Station& st, TimePoint now) {
  std::array<std::uint8_t, 4096> buf;
  // Bounded, so that a client that floods us still gets its status packets on time;
  // poll() reports the rest at once.
  for (int reads = 0; reads < 16; ++reads) {
    const ssize_t n = st.client.device ? ::read(st.client.fd, buf.data(), buf.size())
                                       : recv(st.client.fd, buf.data(), buf.size(), 0);
    if (n > 0) {
      queue(st, st.session->receive(std::span(buf.data(), static_cast<std::size_t>(n)), now));
      if (st.client.fd < 0) return;
      continue;
    }
    if (n == 0 && st.client.device) {
      drop(st, "device hangup");
      return;
    }
    if (n == 0) {
      // Answers to the last packets before the end still go out, as far as they fit.
      flush(st);
      if (st.client.fd >= 0) drop(st, "client closed");
      return;
    }
    if (errno == EINTR) continue;
    if (errno == EIO && st.client.device) {
      drop(st, "device hangup");  // a pseudo-terminal whose other side was closed
      return;
    }
    if (errno != EAGAIN && errno != EWOULDBLOCK) drop(st, "error " + errorText(errno));
    return;
  }
}

void Server::queue(Station& st, const Outputs& outputs) {
  for (const Output& o : outputs) {
    if (st.client.stalled || st.client.closing) break;
    st.client.out.insert(st.client.out.end(), o.bytes.begin(), o.bytes.end());
    if (st.client.device) st.client.frames.push_back({o.bytes.size(), o.status});
    if (!o.status) continue;
    ++st.client.statusPackets;
    ++st.statusSent;
    // Both faults start right after the Nth status packet, before anything else goes out.
    if (st.config.dropAfter && st.client.statusPackets >= *st.config.dropAfter) {
      st.client.closing = true;
    } else if (st.config.stallAfter && st.client.statusPackets >= *st.config.stallAfter) {
      st.client.stalled = true;
    } else if (st.config.garbage) {
      const std::size_t before = st.client.out.size();
      appendGarbage(st);
      // The noise goes with its status packet, and is dropped with it.
      if (st.client.device) st.client.frames.back().size += st.client.out.size() - before;
    }
  }
  if (st.client.device) dropStaleStatus(st);
  if (st.client.out.size() - st.client.sent <= kMaxQueued) return;
  if (!st.client.device) {
    drop(st, "error client not reading");
    return;
  }
  // Answers alone fill the line (a client asking without reading): as on a real serial port
  // the bytes are lost, but not silently, and not the rest of a frame half written.
  std::size_t keep = 0;
  while (!st.client.frames.empty() && keep < st.client.sent) {
    keep += st.client.frames.front().size;
    st.client.frames.pop_front();
  }
  logEvent(st, {{"event", "discard"},
                {"bytes", st.client.out.size() - keep},
                {"reason", "device not reading"}});
  st.client.out.resize(keep);
  st.client.frames.clear();
  if (keep > st.client.sent) st.client.frames.push_back({keep, false});
}

void Server::dropStaleStatus(Station& st) {
  Client& c = st.client;
  if (c.out.size() - c.sent <= kLineBacklog) return;
  // Frames already written go first; one half written stays whole.
  std::size_t written = 0;
  while (!c.frames.empty() && written + c.frames.front().size <= c.sent) {
    written += c.frames.front().size;
    c.frames.pop_front();
  }
  c.out.erase(c.out.begin(), c.out.begin() + static_cast<std::ptrdiff_t>(written));
  c.sent -= written;
  std::size_t excess = c.out.size() - c.sent - kLineBacklog;
  // The newest status packet is never dropped, nor a frame partly written.
  std::size_t newest = c.frames.size();
  for (std::size_t i = c.frames.size(); i-- > 0;) {
    if (c.frames[i].status) {
      newest = i;
      break;
    }
  }
  std::vector<bool> dropped(c.frames.size(), false);
  for (std::size_t i = c.sent > 0 ? 1 : 0; i < newest && excess > 0; ++i) {
    if (!c.frames[i].status) continue;
    dropped[i] = true;
    excess -= std::min(excess, c.frames[i].size);
  }
  proto::Bytes kept;
  kept.reserve(c.out.size());
  std::deque<Client::Frame> frames;
  std::size_t at = 0;
  for (std::size_t i = 0; i < c.frames.size(); ++i) {
    const Client::Frame f = c.frames[i];
    if (dropped[i]) {
      c.staleBytes += f.size;
      ++c.stalePackets;
    } else {
      kept.insert(kept.end(), c.out.begin() + static_cast<std::ptrdiff_t>(at),
                  c.out.begin() + static_cast<std::ptrdiff_t>(at + f.size));
      frames.push_back(f);
    }
    at += f.size;
  }
  c.out = std::move(kept);
  c.frames = std::move(frames);
}

void Server::appendGarbage(Station& st) {
  // No 0xFA in the noise: a false header would only delay real packets, not test more.
  auto noise = [&st](std::size_t n) {
    proto::Bytes bytes;
    std::uniform_int_distribution<int> byte(0, 0xFE);  // 255 values: all but 0xFA
    for (std::size_t i = 0; i < n; ++i) {
      const int b = byte(st.rng);
      bytes.push_back(static_cast<std::uint8_t>(b >= 0xFA ? b + 1 : b));
    }
    return bytes;
  };
  std::uniform_int_distribution<std::size_t> length(1, 24);
  const proto::Bytes junk = noise(length(st.rng));
  st.client.out.insert(st.client.out.end(), junk.begin(), junk.end());
  if (std::bernoulli_distribution(0.5)(st.rng)) {
    // A whole frame with a wrong checksum, sometimes looking like a status packet.
    proto::Bytes body = noise(length(st.rng));
    if (std::bernoulli_distribution(0.5)(st.rng)) body[0] = proto::kTypeStatusStopped;
    proto::Bytes bad = proto::frame(body);
    std::uniform_int_distribution<unsigned> flip(1, 0xFFFF);
    const std::size_t lo = bad.size() - 1;
    do {
      const unsigned wrong = proto::checksum(body) ^ flip(st.rng);
      bad[lo - 1] = static_cast<std::uint8_t>(wrong >> 8);
      bad[lo] = static_cast<std::uint8_t>(wrong & 0xFF);
    } while (bad[lo] == 0xFA || bad[lo - 1] == 0xFA);
    st.client.out.insert(st.client.out.end(), bad.begin(), bad.end());
  }
}

void Server::flush(Station& st) {
  while (st.client.fd >= 0 && st.client.sent < st.client.out.size()) {
    const std::size_t left = st.client.out.size() - st.client.sent;
    const std::uint8_t* from = st.client.out.data() + st.client.sent;
    const std::size_t count = st.config.trickle ? 1 : left;
    const ssize_t n = st.client.device
                          ? ::write(st.client.fd, from, count)
                          : send(st.client.fd, from, count, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) {
      st.client.sent += static_cast<std::size_t>(n);
      if (n > 0 && st.client.stalePackets > 0) {
        // The reader is back: say once what it missed.
        logEvent(st, {{"event", "discard"},
                      {"bytes", st.client.staleBytes},
                      {"packets", st.client.stalePackets},
                      {"reason", "stale status"}});
        st.client.staleBytes = 0;
        st.client.stalePackets = 0;
      }
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return;  // poll() waits for POLLOUT
    drop(st, errno == EIO && st.client.device ? "device hangup" : "error " + errorText(errno));
    return;
  }
  if (st.client.fd < 0) return;
  st.client.out.clear();
  st.client.frames.clear();
  st.client.sent = 0;
  if (st.client.closing) drop(st, "drop-after");
}

void Server::drop(Station& st, const std::string& reason) {
  ::close(st.client.fd);
  const Client gone = std::exchange(st.client, Client{});
  logEvent(st, {{"event", "drop"}, {"reason", reason}});
  std::fprintf(stderr, "robot-sim: client %s left (%s)\n", gone.peer.c_str(), reason.c_str());
  if (gone.device && reason != "shutdown") st.deviceGone = "device " + gone.peer + ": " + reason;
}

}  // namespace robotsim
