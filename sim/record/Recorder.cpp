/*
 * Relays bytes between one client and one robot in a single poll() loop and records both
 * directions. Each peer is a Side: a descriptor, the bytes still to be written to it, and a
 * splitter for the bytes it sends. A client's arrival connects the TCP robot or resets the state
 * of the serial one; from then on, what is read from one side is queued for the other, written at
 * once and then recorded in pieces. A close, a lost robot or a stop goes through end(), which
 * makes room for the next client.
 */
#include "Recorder.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "robotsim/Device.h"
#include "robotsim/Net.h"

namespace record {
namespace {

using robotsim::Direction;
using Clock = std::chrono::steady_clock;

// A side that stops reading holds up the other one (its input is no longer polled), as a
// wire would; this much may wait for it meanwhile.
constexpr std::size_t kMaxQueued = 1 << 20;
// Counts per address tried, not per client: a robot name with two silent addresses takes about 10
// s to fail.
constexpr auto kConnectTimeout = std::chrono::seconds(5);

std::string errorText(int err) { return std::strerror(err); }

// termios takes B constants, not plain numbers. The rates here are the ones --baud accepts in
// main.cpp, so a new rate has to be added in both places.
speed_t speedOf(unsigned baud) {
  switch (baud) {
    case 9600: return B9600;
    case 19200: return B19200;
    case 38400: return B38400;
    case 57600: return B57600;
    case 115200: return B115200;
    case 230400: return B230400;
    default: throw std::invalid_argument("unsupported baud rate " + std::to_string(baud));
  }
}

// Commands and status packets are small; without this the kernel may hold one back to merge it
// with the next, which would distort the timing. The result is not checked because the relay works
// without it, just with more delay.
void noDelay(int fd) {
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

}  // namespace

std::string Upstream::describe() const {
  // A host that contains a colon gets brackets, so that the port stays readable as the part after
  // the last colon.
  if (!device.empty()) return "device " + device + " " + std::to_string(baud);
  const std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return "tcp " + h + ":" + std::to_string(port);
}

Recorder::Recorder(const std::string& host, std::uint16_t port, Upstream upstream)
    : upstream_(std::move(upstream)) {
  listenFd_ = robotsim::listenTcp(host, port);
  port_ = robotsim::boundPort(listenFd_);
  if (upstream_.device.empty()) return;
  try {
    robot_.fd = robotsim::openSerialDevice(upstream_.device);
    robot_.device = true;
    termios t{};
    // The current settings are read first and only the speeds replaced, so whatever else
    // openSerialDevice set up stays. speedOf may throw here, which the handler below covers too.
    if (tcgetattr(robot_.fd, &t) != 0 || cfsetispeed(&t, speedOf(upstream_.baud)) != 0 ||
        cfsetospeed(&t, speedOf(upstream_.baud)) != 0 || tcsetattr(robot_.fd, TCSANOW, &t) != 0) {
      throw std::runtime_error("cannot use device " + upstream_.device + ": cannot set " +
                               std::to_string(upstream_.baud) + " baud: " + errorText(errno));
    }
  } catch (...) {
    // The destructor does not run for an object whose constructor threw, so both descriptors are
    // closed by hand. The device may not have been opened yet, hence the test.
    if (robot_.fd >= 0) ::close(robot_.fd);
    ::close(listenFd_);
    throw;
  }
}

Recorder::~Recorder() {
  if (client_.fd >= 0) ::close(client_.fd);
  if (robot_.fd >= 0) ::close(robot_.fd);
  ::close(listenFd_);
}

// Runs in one thread with no timer: poll() sleeps until a descriptor has something to do. out must
// outlive the call, since only its address is kept. A client still connected when this throws is
// closed by the destructor.
void Recorder::run(int stopFd, robotsim::RecordingWriter& out) {
  stopFd_ = stopFd;
  out_ = &out;
  for (;;) {
    std::array<pollfd, 4> fds{};
    fds[0] = {stopFd, POLLIN, 0};
    fds[1] = {listenFd_, POLLIN, 0};  // always: a second client is told at once
    const bool live = client_.fd >= 0;
    // Reading from a side pauses while 1 MiB or more waits for the other, and resumes once that
    // has drained below the mark. The test comes before the read, so a read of up to 65536 bytes
    // may carry the queue past it. POLLOUT is asked for only with bytes waiting; otherwise a
    // writable socket would wake the loop without end.
    const auto events = [](const Side& self, const Side& other) {
      short e = other.out.size() - other.sent < kMaxQueued ? POLLIN : 0;
      if (self.sent < self.out.size()) e |= POLLOUT;
      return e;
    };
    // poll() skips a negative descriptor and reports no events for it. Without a client the serial
    // line is therefore not read, and what arrives waits in the kernel until accept() discards it.
    fds[2] = {live ? client_.fd : -1, live ? events(client_, robot_) : short{0}, 0};
    fds[3] = {live ? robot_.fd : -1, live ? events(robot_, client_) : short{0}, 0};
    if (poll(fds.data(), fds.size(), -1) < 0) {
      // A signal handler has run; if it wrote to the stop pipe, the next poll() reports that.
      if (errno == EINTR) continue;
      throw std::runtime_error("poll failed: " + errorText(errno));
    }
    if (fds[0].revents != 0) {
      unsigned char sig = 0;
      const ssize_t got = ::read(stopFd, &sig, 1);
      // sigabbrev_np gives the name without its prefix: byte 2 becomes "INT" and is recorded as
      // "SIGINT".
      const char* name = got == 1 ? sigabbrev_np(sig) : nullptr;
      const std::string reason = std::string("robot-record stopped by ") +
                                 (name ? std::string("SIG") + name : std::string("a signal"));
      if (client_.fd >= 0) {
        // end() closes the client's descriptor, so it is called only when there is one; otherwise
        // the stop event is written directly.
        end("stop", reason);
      } else {
        out_->event(Clock::now(), {{"event", "stop"}, {"reason", reason}});
      }
      return;
    }
    std::string why;
    if (live && fds[2].revents != 0 &&
        !service(client_, robot_, fds[2].revents, Direction::ClientToRobot, why)) {
      end("close", why);
    }
    // client_ is looked at again instead of using live: the call above may just have ended the
    // connection, and then the events polled for the robot belong to a link that is gone.
    if (client_.fd >= 0 && fds[3].revents != 0 &&
        !service(robot_, client_, fds[3].revents, Direction::RobotToClient, why)) {
      end("upstream-lost", why);
    }
    // Thrown only now, after end() has recorded the loss and closed the client.
    if (!deviceGone_.empty()) throw std::runtime_error(deviceGone_);
    // Comes after both sides were served, so a client that left in this same round has freed its
    // place and the newcomer is not refused.
    if (fds[1].revents & POLLIN) accept();
    if (!deviceGone_.empty()) throw std::runtime_error(deviceGone_);
  }
}

void Recorder::accept() {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  const int fd =
      accept4(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
  // The loop goes on without an event; nothing was set up yet.
  if (fd < 0) return;  // gone before we took it, or out of descriptors: it may try again
  const std::string peer = robotsim::describePeer(addr);
  if (client_.fd >= 0) {
    // The robot has one client; a second one would interleave with it.
    ::close(fd);
    out_->event(
        Clock::now(),
        {{"event", "refused"}, {"peer", peer}, {"reason", "a client is connected: " + peer_}});
    std::fprintf(stderr, "robot-record: refused %s: %s is connected\n", peer.c_str(),
                 peer_.c_str());
    return;
  }
  noDelay(fd);
  // A fresh Side drops the former client's queue and splitter state. peer_ outlives the
  // connection's setup because refusals and end() name the client by it.
  client_ = Side{};
  client_.fd = fd;
  peer_ = peer;
  out_->event(Clock::now(), {{"event", "connect"}, {"peer", peer}});
  std::fprintf(stderr, "robot-record: client %s connected\n", peer.c_str());
  std::string why;
  if (robot_.device) {
    // Bytes that sat in the line before this client belong to nobody.
    tcflush(robot_.fd, TCIFLUSH);
    // end() leaves a serial robot's Side as it was, so bytes the former client never got through
    // and the splitter's state are dropped here. A TCP robot gets a new Side in connectUpstream().
    robot_.out.clear();
    robot_.sent = 0;
    robot_.splitter = robotsim::StreamSplitter{};
  } else if (!connectUpstream(why)) {
    // This client gets a connect event and then this one, but no close event, because end() is not
    // involved.
    out_->event(Clock::now(), {{"event", "upstream-failed"}, {"reason", why}});
    std::fprintf(stderr, "robot-record: cannot reach %s: %s; client %s closed\n",
                 upstream_.describe().c_str(), why.c_str(), peer.c_str());
    ::close(client_.fd);
    client_ = Side{};
    return;
  }
  out_->event(Clock::now(), {{"event", "upstream"}, {"to", upstream_.describe()}});
}

// Tries the resolved addresses in turn and keeps the first that connects in robot_. The relay loop
// stands still meanwhile. On failure, why holds the reason of the last address tried, or the
// resolver's.
bool Recorder::connectUpstream(std::string& why) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(upstream_.port);
  if (const int rc = getaddrinfo(upstream_.host.c_str(), service.c_str(), &hints, &found);
      rc != 0) {
    why = gai_strerror(rc);
    return false;
  }
  robot_ = Side{};
  for (addrinfo* a = found; a && robot_.fd < 0; a = a->ai_next) {
    const int fd =
        socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
    if (fd < 0) {
      why = errorText(errno);
      continue;
    }
    // The socket is non-blocking, so EINPROGRESS is the normal answer and the poll() below waits
    // for the outcome.
    if (::connect(fd, a->ai_addr, a->ai_addrlen) != 0 && errno != EINPROGRESS) {
      why = errorText(errno);
      ::close(fd);
      continue;
    }
    // A stop meanwhile ends the wait; the loop then sees it.
    std::array<pollfd, 2> fds{{{fd, POLLOUT, 0}, {stopFd_, POLLIN, 0}}};
    const auto deadline = Clock::now() + kConnectTimeout;
    int rc = 0;
    do {
      // Recomputed after each interruption so that signals cannot stretch the wait. Rounding up
      // turns 0.4 ms left into 1 ms instead of a poll() that returns at once; a passed deadline
      // gives 0.
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      rc = poll(fds.data(), fds.size(), static_cast<int>(std::max<long long>(left, 0)));
    } while (rc < 0 && errno == EINTR);
    int err = 0;
    socklen_t len = sizeof err;
    // A socket also becomes writable when the connect failed, so SO_ERROR decides. The stop byte
    // is not read here, which leaves it for run(). If the socket is ready as well, its outcome
    // counts and the stop follows in the loop.
    if (rc == 0) {
      why = "no answer within 5 s";
    } else if (rc > 0 && fds[0].revents == 0) {
      why = "robot-record is stopping";
    } else if (rc < 0 || getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
      why = errorText(rc < 0 ? errno : err);
    } else {
      noDelay(fd);
      robot_.fd = fd;
      break;
    }
    ::close(fd);
  }
  freeaddrinfo(found);
  return robot_.fd >= 0;
}

// True means that everything was written or that the peer takes no more for now; false means that
// the side failed. Written bytes stay in out, counted by sent, until the whole queue is through
// and both are reset.
bool Recorder::flush(Side& side, std::string& why) {
  while (side.sent < side.out.size()) {
    const std::uint8_t* from = side.out.data() + side.sent;
    const std::size_t left = side.out.size() - side.sent;
    // send() works on sockets only, so a device needs write(). MSG_NOSIGNAL turns a closed peer
    // into an error return instead of SIGPIPE.
    const ssize_t n = side.device ? ::write(side.fd, from, left)
                                  : send(side.fd, from, left, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) {
      side.sent += static_cast<std::size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return true;  // poll() waits for POLLOUT
    // end() compares the reason with "device hangup" to tell a lost line from other errors, so the
    // text must stay the same here, in relay() and there.
    why = side.device && errno == EIO ? "device hangup" : "error " + errorText(errno);
    return false;
  }
  side.out.clear();
  side.sent = 0;
  return true;
}

bool Recorder::service(Side& self, Side& other, short revents, Direction dir, std::string& why) {
  if ((revents & POLLOUT) && !flush(self, why)) return false;
  // A hangup or error also goes to relay(): bytes sent before it can still be read, and the read
  // then tells how the side ended.
  return !(revents & (POLLIN | POLLHUP | POLLERR)) || relay(self, other, dir, why);
}

bool Recorder::relay(Side& from, Side& to, Direction dir, std::string& why) {
  std::array<std::uint8_t, 65536> buf;
  const ssize_t n = from.device ? ::read(from.fd, buf.data(), buf.size())
                                : recv(from.fd, buf.data(), buf.size(), 0);
  if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) return true;
  if (n <= 0) {
    // A serial line that went away may report EIO instead of end of file; both count as a hangup.
    const bool hangup = n == 0 || (from.device && errno == EIO);
    if (!hangup) {
      why = "error " + errorText(errno);
    } else if (from.device) {
      why = "device hangup";
    } else {
      why = dir == Direction::ClientToRobot ? "client closed" : "robot closed";
    }
    return false;
  }
  const auto bytes = std::span<const std::uint8_t>(buf.data(), static_cast<std::size_t>(n));
  // Passed on before anything else is done with them.
  to.out.insert(to.out.end(), bytes.begin(), bytes.end());
  std::string failed;
  // The result is held back until the bytes are recorded, so a chunk that could not be delivered
  // still appears in the recording.
  const bool sent = flush(to, failed);
  std::vector<robotsim::Piece> pieces;
  from.splitter.feed(bytes, pieces);
  record(dir, pieces);
  if (!sent) {
    // The other side failed while we wrote to it: that side ended the link.
    why = failed;
    return false;
  }
  return true;
}

void Recorder::record(Direction dir, std::vector<robotsim::Piece>& pieces) {
  // One time for all the pieces of a read, since they arrived together.
  const auto now = Clock::now();
  for (const robotsim::Piece& p : pieces) out_->piece(now, dir, p);
  pieces.clear();
}

// The order matters: the splitters give up their remainders before the Sides are reset, and the
// queues are flushed before the descriptors close. A stop flushes both ways; otherwise the side
// that left is skipped.
void Recorder::end(const std::string& event, const std::string& reason) {
  std::vector<robotsim::Piece> pieces;
  client_.splitter.finish(pieces);
  record(Direction::ClientToRobot, pieces);
  robot_.splitter.finish(pieces);
  record(Direction::RobotToClient, pieces);
  // What the leaving side said last still reaches the other, as far as it takes it now.
  std::string ignored;
  if (event != "close") flush(client_, ignored);
  if (event != "upstream-lost") flush(robot_, ignored);
  ::close(client_.fd);
  client_ = Side{};
  if (!robot_.device) {
    ::close(robot_.fd);
    robot_ = Side{};
  } else if (reason == "device hangup") {
    // Only noted here; run() throws it after the event below is written.
    deviceGone_ = "device " + upstream_.device + ": hangup";
  }
  out_->event(Clock::now(), {{"event", event}, {"reason", reason}});
  std::fprintf(stderr, "robot-record: client %s %s (%s)\n", peer_.c_str(),
               event == "upstream-lost" ? "closed, the robot is gone" : "left", reason.c_str());
}

}  // namespace record
