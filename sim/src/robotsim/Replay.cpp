/*
 * Plays the first connection of a recording to live clients and checks what they send against it.
 * planReplay turns the recorded lines into one plan: timed robot sends, handshake answers and
 * expected client commands. serveReplay listens and gives each client a new ReplaySession on that
 * shared plan; serveClient moves bytes between the socket and the session, sleeping until the
 * session's next deadline. When the client is gone, the session's report is logged and printed.
 */
#include "robotsim/Replay.h"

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
#include <memory>

#include "robotsim/Net.h"
#include "robotsim/ReplayView.h"
#include "robotsim/Server.h"
#include "robotsim/ViewBoard.h"

namespace robotsim {
namespace {

using std::chrono::microseconds;

// A client that leaves more than 1 MiB unsent is dropped, so that the output buffer in serveClient
// cannot grow without end.
constexpr std::size_t kMaxQueued = 1 << 20;

proto::Bytes bodyOfFrame(const proto::Bytes& frame) {
  if (frame.size() < 5) return {};
  return {frame.begin() + 3, frame.end() - 2};
}

std::string label(State state, const proto::Bytes& body) {
  if (body.empty()) return "?";
  const proto::Command c = proto::decodeCommand(body);
  std::string s = Session::commandName(state, c.number);
  if (s == "unknown") s = "command " + std::to_string(c.number);
  if (c.arg == proto::Command::Arg::Int) {
    s += ' ';
    s += std::to_string(c.intValue);
  }
  return s;
}

microseconds since(double from, double to) {
  // Rounding keeps floating-point error out: 0.3 - 0.1 comes out just under 0.2, and a plain cast
  // would give 199999 instead of 200000.
  return microseconds(static_cast<long long>(std::llround((to - from) * 1e6)));
}

bool endsConnection(const std::string& event) {
  return event == "close" || event == "upstream-lost" || event == "upstream-failed" ||
         event == "stop";
}

}  // namespace

// Finds the connect event first, then sorts the lines behind it until an event ends the
// connection. Without a connect event it starts at the first line and counts from time 0.
ReplayPlan planReplay(const Recording& recording) {
  ReplayPlan plan;
  const auto& lines = recording.lines;
  std::size_t from = 0;
  double connectT = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].isEvent && lines[i].event == "connect") {
      from = i + 1;
      connectT = lines[i].t;
      break;
    }
  }
  // The client's view of the recorded handshake: OPEN is the SYNC1-numbered packet sent
  // after the robot's identity arrived.
  bool opened = false;
  double openT = 0;
  // Robot bytes before OPEN that are not handshake answers. They are scheduled only if no session
  // was opened; a schedule that counts from OPEN has no place for them.
  std::vector<std::pair<double, proto::Bytes>> beforeOpen;
  std::optional<double> closedT;
  plan.ending = "the recording ends";
  for (std::size_t i = from; i < lines.size(); ++i) {
    const RecordedLine& l = lines[i];
    if (l.isEvent) {
      if (!endsConnection(l.event)) continue;
      plan.ending = l.event;
      if (!l.reason.empty()) plan.ending += " (" + l.reason + ")";
      // Of the endings only this one makes the replay close the link by itself; after the others
      // it stays open.
      if (l.event == "upstream-lost") closedT = l.t;
      break;
    }
    const proto::Bytes body = l.packet ? bodyOfFrame(l.bytes) : proto::Bytes{};
    if (l.dir == Direction::RobotToClient) {
      if (opened) {
        // From OPEN on, all the robot sent is replayed by time, bytes that are no packet included:
        // OPEN at 2.0 and a send at 2.1 give 100 ms. Any answer to OPEN is in here too, which is
        // why handle() echoes none.
        plan.sends.push_back({since(openT, l.t), l.bytes});
        continue;
      }
      if (l.packet && body == proto::Bytes{0}) {
        plan.answerSync0 = true;
      } else if (l.packet && body == proto::Bytes{1}) {
        plan.answerSync1 = true;
      } else if (l.packet && body.size() > 1 && body[0] == proto::kTypeSync2Reply) {
        if (!plan.sync2Reply) plan.sync2Reply = l.bytes;
      } else {
        beforeOpen.emplace_back(l.t, l.bytes);
      }
      continue;
    }
    if (!l.packet) continue;  // the client's noise is not a command
    // SYNC1 and OPEN have the same body, so the identity seen before decides which one this is.
    if (!opened && plan.sync2Reply && body == proto::Bytes{proto::cmd::OPEN}) {
      opened = true;
      openT = l.t;
      plan.expected.push_back({body, "OPEN", since(connectT, l.t)});
    } else if (opened && body == proto::Bytes{proto::cmd::PULSE}) {
      // Counted instead of listed, so that a different number of pulses does not show up as
      // missing or extra commands.
      ++plan.expectedPulses;
    } else {
      plan.expected.push_back(
          {body, label(opened ? State::Connected : State::Wait, body), since(connectT, l.t)});
    }
  }
  plan.fromOpen = opened;
  if (!opened) {
    // Without a session the robot's bytes count from the client's arrival.
    for (auto& [t, bytes] : beforeOpen) plan.sends.push_back({since(connectT, t), bytes});
  }
  if (closedT) {
    // Held at 0 or later, even if the close is stamped before the zero point.
    plan.closeAt = std::max(microseconds(0), since(opened ? openT : connectT, *closedT));
  }
  return plan;
}

ReplaySession::ReplaySession(const ReplayPlan& plan, EventSink* log) : plan_(plan), log_(log) {}

void ReplaySession::logEvent(TimePoint now, const Record& fields) {
  if (log_) log_->record(now, fields);
}

void ReplaySession::logPacket(const proto::Bytes& body, bool checksumOk, TimePoint now) {
  if (log_) log_->record(now, Session::packetRecord(state_, body, checksumOk));
}

// Must come before receive(), because the times of received commands count from connected_. When
// the plan has no OPEN the schedule starts here, and sends due at once are returned.
Outputs ReplaySession::connect(TimePoint now) {
  connected_ = now;
  if (!plan_.fromOpen) base_ = now;
  return advance(now);
}

Outputs ReplaySession::receive(std::span<const std::uint8_t> bytes, TimePoint now) {
  Outputs out;
  std::vector<proto::Bytes> good, bad;
  for (const std::uint8_t b : bytes) {
    // Feeding one byte at a time keeps good and bad packets in stream order in the log, and lets
    // each be logged in the state left by the one before. A bad packet is logged but not handled,
    // so the report does not count it as received.
    decoder_.feed(std::span<const std::uint8_t>(&b, 1), good, &bad);
    for (const proto::Bytes& body : bad) logPacket(body, false, now);
    bad.clear();
    for (const proto::Bytes& body : good) {
      logPacket(body, true, now);
      handle(body, now, out);
    }
    good.clear();
  }
  return out;
}

void ReplaySession::handle(const proto::Bytes& body, TimePoint now, Outputs& out) {
  const std::uint8_t n = body[0];
  if (state_ == State::Connected && n == proto::cmd::PULSE && body.size() == 1) {
    ++pulses_;
  } else {
    // The label needs the state from before the switch below changes it. A PULSE with further
    // bytes, or a 0 outside a session, is listed like other commands.
    received_.push_back(
        {body, label(state_, body), std::chrono::duration_cast<microseconds>(now - connected_)});
  }
  // SYNC0 and SYNC1 are answered with the client's own body, framed again here; the identity goes
  // out as the recorded frame.
  const auto echo = [&](bool answered) {
    if (answered) out.push_back({proto::frame(body), false});
  };
  const auto identity = [&] {
    if (plan_.sync2Reply) out.push_back({*plan_.sync2Reply, false});
  };
  // The recorded robot's handshake; a step it did not answer advances silently, as a lost
  // answer would.
  switch (state_) {
    case State::Wait:
      // The comma keeps the state change under the if; as a statement of its own it would run for
      // every packet.
      if (n == 0) echo(plan_.answerSync0), state_ = State::Sync0Done;
      break;
    case State::Sync0Done:
      if (n == 0) echo(plan_.answerSync0);
      if (n == 1) echo(plan_.answerSync1), state_ = State::Sync1Done;
      break;
    case State::Sync1Done:
      if (n == 0) echo(plan_.answerSync0), state_ = State::Sync0Done;
      if (n == 1) echo(plan_.answerSync1);
      if (n == 2) identity(), state_ = State::Ready;
      break;
    case State::Ready:
      if (n == 0) echo(plan_.answerSync0), state_ = State::Sync0Done;
      if (n == 2) identity();
      if (n == 1) {
        state_ = State::Connected;
        logEvent(now, {{"event", "open"}});
        // The schedule's zero is set once: a client that closes and opens again on the same link
        // goes on where the schedule stands.
        if (plan_.fromOpen && !base_) base_ = now;
        for (Output& o : advance(now)) out.push_back(std::move(o));
      }
      break;
    case State::Connected:
      if (n == proto::cmd::CLOSE) {
        state_ = State::Wait;
        logEvent(now, {{"event", "close"}});
      }
      break;
  }
}

// Releases sends in order up to the first one not yet due: with sends at 100, 200 and 300 ms, a
// call at 250 ms returns the first two, and a late call returns all that is overdue. A recorded
// close sets closing_ after the last due bytes, and from then on nothing more is returned.
Outputs ReplaySession::advance(TimePoint now) {
  Outputs out;
  if (!base_ || closing_) return out;
  const auto& sends = plan_.sends;
  while (next_ < sends.size() && *base_ + sends[next_].at <= now) {
    out.push_back({sends[next_].bytes, false});
    ++next_;
  }
  if (plan_.closeAt && *base_ + *plan_.closeAt <= now &&
      (next_ == sends.size() || sends[next_].at > *plan_.closeAt)) {
    closing_ = true;
  }
  return out;
}

// No value means there is nothing to wait for but the client: the schedule has no zero yet, all is
// sent and no close is planned, or the session is closing.
std::optional<TimePoint> ReplaySession::nextDeadline() const {
  if (!base_ || closing_) return std::nullopt;
  if (next_ < plan_.sends.size()) return *base_ + plan_.sends[next_].at;
  if (plan_.closeAt) return *base_ + *plan_.closeAt;
  return std::nullopt;
}

ReplayReport ReplaySession::report(std::size_t pulsesRecorded) const {
  ReplayReport r = compareCommands(plan_.expected, received_);
  r.pulsesRecorded = pulsesRecorded;
  r.pulsesReceived = pulses_;
  return r;
}

namespace {

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Plays the plan to one accepted client; returns why the link ended, or "" for a stop.
std::string serveClient(int fd, ReplaySession& session, int stopFd, bool& stopped,
                        ReplayView* view) {
  proto::Bytes out;
  std::size_t sent = 0;
  const auto queue = [&](const Outputs& outputs) {
    for (const Output& o : outputs) out.insert(out.end(), o.bytes.begin(), o.bytes.end());
    if (view && !outputs.empty()) view->sent(outputs, std::chrono::steady_clock::now());
  };
  std::string reason;  // set when flush() returns false
  const auto flush = [&] {
    while (sent < out.size()) {
      // MSG_NOSIGNAL turns a vanished client into an error instead of a SIGPIPE that would end the
      // process. With MSG_DONTWAIT a full socket gives EAGAIN, and the rest stays in the buffer
      // for the next round.
      const ssize_t n = send(fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n >= 0) {
        sent += static_cast<std::size_t>(n);
        continue;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      reason = std::string("error ") + std::strerror(errno);
      return false;
    }
    // The buffer is emptied only when all of it is sent, so out.empty() below means nothing is
    // pending.
    if (sent == out.size()) {
      out.clear();
      sent = 0;
    }
    if (out.size() - sent > kMaxQueued) {
      reason = "error client not reading";
      return false;
    }
    return true;
  };
  queue(session.connect(std::chrono::steady_clock::now()));
  std::array<std::uint8_t, 4096> buf;
  for (;;) {
    if (!flush()) return reason;
    // The recorded close waits for queued bytes, else the client would lose the robot's last
    // packets.
    if (session.closing() && out.empty()) return "replay: the recorded robot closed the link";
    std::array<pollfd, 2> fds{{{stopFd, POLLIN, 0}, {fd, POLLIN, 0}}};
    // A socket is writable nearly all the time, so asking for POLLOUT with nothing to send would
    // make the loop spin.
    if (!out.empty()) fds[1].events |= POLLOUT;
    timespec wait{};
    timespec* timeout = nullptr;
    if (const auto next = session.nextDeadline()) {
      // An overdue deadline becomes a zero wait; 1.5 s becomes 1 s and 500,000,000 ns. Without a
      // deadline the null timeout waits without limit.
      const auto left =
          std::max(std::chrono::nanoseconds(0), *next - std::chrono::steady_clock::now());
      wait.tv_sec = static_cast<time_t>(left.count() / 1'000'000'000);
      wait.tv_nsec = static_cast<long>(left.count() % 1'000'000'000);
      timeout = &wait;
    }
    if (ppoll(fds.data(), fds.size(), timeout, nullptr) < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error(std::string("poll failed: ") + std::strerror(errno));
    }
    if (fds[0].revents != 0) {
      stopped = true;
      return "shutdown";
    }
    if (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) {
      const ssize_t n = recv(fd, buf.data(), buf.size(), 0);
      if (n == 0) {
        // The client may have closed only its sending side, so what is queued gets a last try.
        flush();
        return "client closed";
      }
      if (n < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
        return std::string("error ") + std::strerror(errno);
      }
      if (n > 0) {
        queue(session.receive(std::span(buf.data(), static_cast<std::size_t>(n)),
                              std::chrono::steady_clock::now()));
      }
    }
    // Runs after each wake-up that does not end the link, so a timeout needs no case of its own.
    queue(session.advance(std::chrono::steady_clock::now()));
  }
}

}  // namespace

int serveReplay(const std::string& recordingPath, const std::string& host, int port,
                const std::string& logPath, TimePoint start, int stopFd, ViewBoard* board,
                const std::string& viewUrl) {
  ReplayPlan plan;
  try {
    const Recording recording = loadRecording(recordingPath);
    if (!recording.warning.empty()) {
      std::fprintf(stderr, "robot-sim: --replay %s\n", recording.warning.c_str());
    }
    plan = planReplay(recording);
  } catch (const RecordingError& e) {
    std::fprintf(stderr, "robot-sim: --replay %s\n", e.what());
    return 2;
  }
  std::unique_ptr<JsonLineLog> file;
  if (!logPath.empty()) {
    file = std::make_unique<JsonLineLog>(logPath, start,
                                         std::vector<InputFile>{{"--replay", recordingPath}});
  }
  int listenFd = -1;
  try {
    listenFd = listenTcp(host, port);
  } catch (const BadAddress& e) {
    std::fprintf(stderr, "robot-sim: %s\n", e.what());
    return 2;
  }
  const Fd listening(listenFd);
  const std::uint16_t bound = boundPort(listenFd);
  PortLog log(bound, file.get(), board);
  EventSink* sink = file || board ? &log : nullptr;
  std::optional<ReplayView> view;
  if (board) {
    std::optional<proto::RobotIdentity> id;
    if (plan.sync2Reply) id = proto::decodeSync2Reply(bodyOfFrame(*plan.sync2Reply));
    view.emplace(*board, start, id ? id->name : std::string("replay"));
    view->setPort(bound);
  }
  // With port 0 the system picks the port, and the caller learns it from standard output. The
  // flush matters when that is a pipe, where the line would otherwise stay in the buffer.
  if (port == 0) {
    if (std::printf("%u\n", static_cast<unsigned>(bound)) < 0 || std::fflush(stdout) != 0) {
      std::perror("robot-sim: cannot write the port number to standard output");
      return 1;
    }
  }
  std::fprintf(stderr, "robot-sim: replaying %s (%zu robot sends, then %s)\n",
               recordingPath.c_str(), plan.sends.size(),
               plan.closeAt ? "the robot closes" : "silence");
  std::fprintf(stderr, "robot-sim: listening on %s port %u\n", host.c_str(),
               static_cast<unsigned>(bound));
  if (view) std::fprintf(stderr, "robot-sim: view on %s\n", viewUrl.c_str());
  for (;;) {
    // One client is served at a time; others wait in the listen queue until serveClient returns.
    std::array<pollfd, 2> fds{{{stopFd, POLLIN, 0}, {listenFd, POLLIN, 0}}};
    if (poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error(std::string("poll failed: ") + std::strerror(errno));
    }
    if (fds[0].revents != 0) return 0;
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    const int fd =
        accept4(listenFd, reinterpret_cast<sockaddr*>(&addr), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) continue;
    const Fd client(fd);
    const int one = 1;
    // Turns off Nagle's algorithm, which could hold small packets back and blur the recorded
    // times.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    const std::string peer = describePeer(addr);
    if (sink)
      sink->record(std::chrono::steady_clock::now(), {{"event", "connect"}, {"peer", peer}});
    std::fprintf(stderr, "robot-sim: client %s connected\n", peer.c_str());
    ReplaySession session(plan, sink);
    bool stopped = false;
    if (view) view->connected(peer, std::chrono::steady_clock::now());
    const std::string reason = serveClient(fd, session, stopFd, stopped, view ? &*view : nullptr);
    if (view) view->left(std::chrono::steady_clock::now());
    if (sink)
      sink->record(std::chrono::steady_clock::now(), {{"event", "drop"}, {"reason", reason}});
    std::fprintf(stderr, "robot-sim: client %s left (%s)\n", peer.c_str(), reason.c_str());
    const ReplayReport report = session.report(plan.expectedPulses);
    if (sink) {
      Record fields = report.toJson();
      fields["recording"] = recordingPath;
      fields["recorded_ending"] = plan.ending;
      sink->record(std::chrono::steady_clock::now(), fields);
    }
    std::fprintf(stderr, "robot-sim: replay of %s: %s\n", recordingPath.c_str(),
                 report.summary().c_str());
    if (stopped) return 0;
  }
}

}  // namespace robotsim
