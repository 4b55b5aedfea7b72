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
#include "robotsim/Server.h"
#include "robotsim/ViewBoard.h"

namespace robotsim {
namespace {

using std::chrono::microseconds;

constexpr std::size_t kMaxQueued = 1 << 20;
constexpr std::size_t kDifferencesShown = 5;
// Above this many cells the comparison goes position by position instead.
constexpr std::size_t kMaxDiffCells = 4'000'000;
// A client on a loaded machine is late by tens of milliseconds; a program that waits
// another second is not.
constexpr microseconds kTimingSlack{200'000};

std::string secondsText(microseconds t) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.3f s", static_cast<double>(t.count()) / 1e6);
  return buf;
}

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
  return microseconds(static_cast<long long>(std::llround((to - from) * 1e6)));
}

bool endsConnection(const std::string& event) {
  return event == "close" || event == "upstream-lost" || event == "upstream-failed" ||
         event == "stop";
}

}  // namespace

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
  std::vector<std::pair<double, proto::Bytes>> beforeOpen;
  std::optional<double> closedT;
  plan.ending = "the recording ends";
  for (std::size_t i = from; i < lines.size(); ++i) {
    const RecordedLine& l = lines[i];
    if (l.isEvent) {
      if (!endsConnection(l.event)) continue;
      plan.ending = l.event;
      if (!l.reason.empty()) plan.ending += " (" + l.reason + ")";
      if (l.event == "upstream-lost") closedT = l.t;
      break;
    }
    const proto::Bytes body = l.packet ? bodyOfFrame(l.bytes) : proto::Bytes{};
    if (l.dir == Direction::RobotToClient) {
      if (opened) {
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
    if (!opened && plan.sync2Reply && body == proto::Bytes{proto::cmd::OPEN}) {
      opened = true;
      openT = l.t;
      plan.expected.push_back({body, "OPEN", since(connectT, l.t)});
    } else if (opened && body == proto::Bytes{proto::cmd::PULSE}) {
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
    plan.closeAt = std::max(microseconds(0), since(opened ? openT : connectT, *closedT));
  }
  return plan;
}

ReplayReport compareCommands(const std::vector<ClientCommand>& expected,
                             const std::vector<ClientCommand>& received) {
  ReplayReport r;
  const std::size_t n = expected.size(), m = received.size();
  const auto note = [&r](std::string text) {
    if (r.differences.size() < kDifferencesShown) r.differences.push_back(std::move(text));
  };
  const auto first = [&r](std::string text) {
    if (r.firstDifference.empty()) r.firstDifference = std::move(text);
  };
  // The first step off the recording, with what was recorded there: a changed argument
  // (the same command number), another command, one too many or one missing.
  const auto differ = [&](std::size_t i, std::size_t j) {
    if (!r.firstDifference.empty()) return;
    const microseconds t = j < m ? received[j].at : m > 0 ? received[m - 1].at : microseconds(0);
    std::string text = "at " + secondsText(t) + ", command #" + std::to_string(j + 1) + ": ";
    if (i < n && j < m) {
      const bool sameCommand = !expected[i].body.empty() && !received[j].body.empty() &&
                               expected[i].body[0] == received[j].body[0];
      text += (sameCommand ? "argument: " : "command: ") + received[j].label + ", recorded " +
              expected[i].label;
    } else if (j < m) {
      text += "command: " + received[j].label + ", recorded none (the recording ends)";
    } else {
      text += "none (the client ended), recorded " + expected[i].label;
    }
    first(std::move(text));
  };
  const auto missing = [&](std::size_t i, std::size_t j) {
    ++r.missing;
    differ(i, j);
    note("missing #" + std::to_string(i + 1) + " " + expected[i].label);
  };
  const auto extra = [&](std::size_t i, std::size_t j) {
    ++r.extra;
    differ(i, j);
    note("extra #" + std::to_string(j + 1) + " " + received[j].label);
  };
  std::optional<std::pair<std::size_t, std::size_t>> previous;  // the last matched pair
  const auto matched = [&](std::size_t i, std::size_t j) {
    ++r.matched;
    if (previous) {
      const microseconds want = expected[i].at - expected[previous->first].at;
      const microseconds got = received[j].at - received[previous->second].at;
      if (std::chrono::abs(got - want) > std::max(kTimingSlack, std::chrono::abs(want) / 5)) {
        ++r.timing;
        first("at " + secondsText(received[j].at) + ", command #" + std::to_string(j + 1) +
              ": timing: " + received[j].label + " " + secondsText(got) + " after #" +
              std::to_string(previous->second + 1) + " " + received[previous->second].label +
              ", recorded " + secondsText(want));
      }
    }
    previous = {i, j};
  };
  if ((n + 1) * (m + 1) > kMaxDiffCells) {
    for (std::size_t k = 0; k < std::max(n, m); ++k) {
      if (k < n && k < m && expected[k] == received[k]) {
        matched(k, k);
        continue;
      }
      if (k < n) missing(k, k);
      if (k < m) extra(k, k);
    }
    return r;
  }
  // lcs[i][j]: the longest common subsequence of expected[i..] and received[j..].
  std::vector<std::uint32_t> lcs((n + 1) * (m + 1), 0);
  const auto at = [&](std::size_t i, std::size_t j) -> std::uint32_t& {
    return lcs[i * (m + 1) + j];
  };
  for (std::size_t i = n; i-- > 0;) {
    for (std::size_t j = m; j-- > 0;) {
      at(i, j) =
          expected[i] == received[j] ? at(i + 1, j + 1) + 1 : std::max(at(i + 1, j), at(i, j + 1));
    }
  }
  std::size_t i = 0, j = 0;
  while (i < n || j < m) {
    if (i < n && j < m && expected[i] == received[j]) {
      matched(i++, j++);
    } else if (i < n && (j == m || at(i + 1, j) >= at(i, j + 1))) {
      missing(i, j);
      ++i;
    } else {
      extra(i, j);
      ++j;
    }
  }
  return r;
}

Record ReplayReport::toJson() const {
  return {{"event", "replay"},
          {"matched", matched},
          {"missing", missing},
          {"extra", extra},
          {"pulses_recorded", pulsesRecorded},
          {"pulses_received", pulsesReceived},
          {"differences", differences},
          {"timing", timing},
          {"first_difference", firstDifference}};
}

std::string ReplayReport::summary() const {
  std::string s = std::to_string(matched) + " commands as recorded, " + std::to_string(missing) +
                  " missing, " + std::to_string(extra) + " extra (PULSE " +
                  std::to_string(pulsesReceived) + " received, " + std::to_string(pulsesRecorded) +
                  " recorded)";
  if (timing > 0) s += ", " + std::to_string(timing) + " at another time";
  if (!differences.empty()) {
    s += "; first differences:";
    for (const std::string& d : differences) s += " " + d + ";";
    s.pop_back();
  }
  if (!firstDifference.empty()) s += "; first differs " + firstDifference;
  return s;
}

ReplaySession::ReplaySession(const ReplayPlan& plan, EventSink* log) : plan_(plan), log_(log) {}

void ReplaySession::logEvent(TimePoint now, const Record& fields) {
  if (log_) log_->record(now, fields);
}

void ReplaySession::logPacket(const proto::Bytes& body, bool checksumOk, TimePoint now) {
  if (log_) log_->record(now, Session::packetRecord(state_, body, checksumOk));
}

Outputs ReplaySession::connect(TimePoint now) {
  connected_ = now;
  if (!plan_.fromOpen) base_ = now;
  return advance(now);
}

Outputs ReplaySession::receive(std::span<const std::uint8_t> bytes, TimePoint now) {
  Outputs out;
  std::vector<proto::Bytes> good, bad;
  for (const std::uint8_t b : bytes) {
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
    received_.push_back(
        {body, label(state_, body), std::chrono::duration_cast<microseconds>(now - connected_)});
  }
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
std::string serveClient(int fd, ReplaySession& session, int stopFd, bool& stopped) {
  proto::Bytes out;
  std::size_t sent = 0;
  const auto queue = [&](const Outputs& outputs) {
    for (const Output& o : outputs) out.insert(out.end(), o.bytes.begin(), o.bytes.end());
  };
  std::string reason;  // set when flush() returns false
  const auto flush = [&] {
    while (sent < out.size()) {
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
    if (session.closing() && out.empty()) return "replay: the recorded robot closed the link";
    std::array<pollfd, 2> fds{{{stopFd, POLLIN, 0}, {fd, POLLIN, 0}}};
    if (!out.empty()) fds[1].events |= POLLOUT;
    timespec wait{};
    timespec* timeout = nullptr;
    if (const auto next = session.nextDeadline()) {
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
    queue(session.advance(std::chrono::steady_clock::now()));
  }
}

}  // namespace

int serveReplay(const std::string& recordingPath, const std::string& host, int port,
                const std::string& logPath, TimePoint start, int stopFd) {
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
  PortLog log(bound, file.get(), nullptr);
  EventSink* sink = file ? &log : nullptr;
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
  for (;;) {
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
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    const std::string peer = describePeer(addr);
    if (sink)
      sink->record(std::chrono::steady_clock::now(), {{"event", "connect"}, {"peer", peer}});
    std::fprintf(stderr, "robot-sim: client %s connected\n", peer.c_str());
    ReplaySession session(plan, sink);
    bool stopped = false;
    const std::string reason = serveClient(fd, session, stopFd, stopped);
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
