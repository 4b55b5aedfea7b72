/*
 * Runs a program under test as a child process and talks to it over its output pipes, TCP and its
 * log file, with each wait bounded by a Deadline. Sim starts the child through Process and takes
 * the listening port from its first stdout line; a TcpClient then connects to that port, and
 * LogFile polls the JSON lines written meanwhile. Process and TcpClient own their descriptors and
 * keep unread bytes in buffers between calls, so a timed-out read can be resumed. Reads that
 * search for a particular packet discard what they pass over, so the order of calls matters.
 */
#include "simtest.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>
#include <tuple>

extern char** environ;

namespace simtest {
namespace {

// Rounds up so that a remainder such as 0.3 ms becomes a 1 ms poll instead of a busy loop of zero
// timeouts. A past deadline gives 0, never a negative value, which poll() would take as waiting
// forever.
int msUntil(Deadline deadline) {
  const auto left =
      std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, 60'000));
}

// Waits for `events` on fd; false at the deadline.
bool waitFd(int fd, short events, Deadline deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, msUntil(deadline));
    if (n > 0) return true;
    // A zero result alone is not the deadline: msUntil caps one poll at 60 s, so a longer wait
    // goes round again. With the deadline already past, poll still runs once, so a descriptor that
    // is ready counts as success.
    if (n == 0 && Clock::now() >= deadline) return false;
    if (n < 0 && errno != EINTR) return false;
  }
}

// Appends what fd has to `out`; false at the end of the stream or on an error.
bool readSome(int fd, std::string& out) {
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<std::size_t>(n));
      return true;
    }
    if (n < 0 && errno == EINTR) continue;
    return false;
  }
}

// Returns whatever arrived before the stream ended or the deadline passed; the caller cannot tell
// the two apart from the text.
std::string readToEnd(int fd, Deadline deadline) {
  std::string text;
  if (fd < 0) return text;
  while (waitFd(fd, POLLIN, deadline) && readSome(fd, text)) {
  }
  return text;
}

// Folds both ways of ending into one number as shells do: exit code 3 gives 3, death by SIGKILL
// (9) gives 137.
int decodeWaitStatus(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

Deadline after(std::chrono::milliseconds ms) { return Clock::now() + ms; }

// ---- Process ----

Process::Process(const std::string& path, const std::vector<std::string>& args) {
  int outPipe[2], errPipe[2];
  // Close-on-exec keeps these descriptors out of other children. The dup2 actions below create
  // copies as 1 and 2 without that flag, so this child keeps just those.
  if (pipe2(outPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  if (pipe2(errPipe, O_CLOEXEC) != 0) {
    ::close(outPipe[0]);
    ::close(outPipe[1]);
    throw std::runtime_error("pipe failed");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
  std::vector<std::string> all{path};
  all.insert(all.end(), args.begin(), args.end());
  // argv points into the strings of `all`, so `all` must not change or go away before the spawn.
  std::vector<char*> argv;
  for (std::string& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  const int rc = posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv.data(), environ);
  // The parent must drop its write ends, or reads from the pipes would never see the end of the
  // stream after the child exits.
  posix_spawn_file_actions_destroy(&actions);
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  out_ = outPipe[0];
  err_ = errPipe[0];
  // posix_spawn returns the error number itself. The destructor does not run for a constructor
  // that throws, so the read ends are closed by hand here.
  if (rc != 0) {
    ::close(out_);
    ::close(err_);
    pid_ = -1;
    throw std::runtime_error("cannot start " + path + ": " + std::strerror(rc));
  }
}

// The source is left with -1 in pid_, out_ and err_, so its destructor neither kills the child nor
// closes the pipes.
Process::Process(Process&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      out_(std::exchange(other.out_, -1)),
      err_(std::exchange(other.err_, -1)),
      outBuffer_(std::move(other.outBuffer_)),
      status_(other.status_) {}

Process::~Process() {
  // Once status_ is set the child has been reaped and its pid may belong to another process, so it
  // must not be signalled. Otherwise the child is killed and then reaped, so that no zombie
  // remains.
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  if (out_ >= 0) ::close(out_);
  if (err_ >= 0) ::close(err_);
}

// Returns the line without its newline. Bytes after it stay in outBuffer_ for the next call, and
// so does an unfinished line when the deadline or the end of the stream gives nullopt.
std::optional<std::string> Process::readLine(Deadline deadline) {
  for (;;) {
    if (const auto nl = outBuffer_.find('\n'); nl != std::string::npos) {
      std::string line = outBuffer_.substr(0, nl);
      outBuffer_.erase(0, nl + 1);
      return line;
    }
    if (!waitFd(out_, POLLIN, deadline) || !readSome(out_, outBuffer_)) return std::nullopt;
  }
}

// Starts with what readLine read ahead but did not hand out; otherwise that text would be lost.
std::string Process::readStdout(Deadline deadline) {
  std::string text = std::exchange(outBuffer_, {});
  return text + readToEnd(out_, deadline);
}

std::string Process::readStderr(Deadline deadline) { return readToEnd(err_, deadline); }

// Drains both pipes together: reading one to its end first could deadlock with a child blocked on
// writing to the other, full one.
std::pair<std::string, std::string> Process::readBoth(Deadline deadline) {
  std::pair<std::string, std::string> text{std::exchange(outBuffer_, {}), {}};
  bool outOpen = out_ >= 0, errOpen = err_ >= 0;
  while (outOpen || errOpen) {
    // poll() ignores negative descriptors, so a finished stream is masked with -1 while its slot
    // stays in place.
    pollfd p[2] = {{outOpen ? out_ : -1, POLLIN, 0}, {errOpen ? err_ : -1, POLLIN, 0}};
    const int n = ::poll(p, 2, msUntil(deadline));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // Any event leads to a read, including a hang-up without data: the read then returns 0 and
    // marks the stream as finished.
    if (p[0].revents != 0) outOpen = readSome(out_, text.first);
    if (p[1].revents != 0) errOpen = readSome(err_, text.second);
  }
  return text;
}

bool Process::signal(int sig) { return pid_ > 0 && !status_ && ::kill(pid_, sig) == 0; }

// Returns the stored status on repeated calls, since a child can be reaped only once. nullopt
// means it was still running at the deadline or could not be waited for.
std::optional<int> Process::wait(Deadline deadline) {
  if (status_ || pid_ <= 0) return status_;
  // A pidfd turns the child's exit into an event poll() can wait for.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
  for (;;) {
    int status = 0;
    // Checked before the deadline, so a child that has already exited is reported even if the
    // deadline is past.
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      status_ = decodeWaitStatus(status);
      break;
    }
    if (r < 0 && errno != EINTR) break;
    if (Clock::now() >= deadline) break;
    if (pidfd >= 0) {
      waitFd(pidfd, POLLIN, deadline);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));  // kernel without pidfd
    }
  }
  if (pidfd >= 0) ::close(pidfd);
  return status_;
}

std::optional<Result> run(const std::string& path, const std::vector<std::string>& args,
                          Deadline deadline) {
  Process p(path, args);
  Result r;
  // Output is read before waiting, because a child with a full pipe would block and never exit.
  std::tie(r.out, r.err) = p.readBoth(deadline);
  const auto status = p.wait(deadline);
  // On this path the destructor of p kills the child that is still running, and the output
  // collected so far is dropped.
  if (!status) return std::nullopt;
  r.status = *status;
  return r;
}

// ---- Sim ----

namespace {
// Port 0 asks the system for a free port, so parallel runs do not collide. It comes before the
// caller's own arguments.
std::vector<std::string> withPortZero(const std::vector<std::string>& args) {
  std::vector<std::string> all{"--port", "0"};
  all.insert(all.end(), args.begin(), args.end());
  return all;
}
}  // namespace

Sim::Sim(const std::vector<std::string>& args, const std::string& path, Deadline deadline)
    : process_(path, withPortZero(args)) {
  const auto line = process_.readLine(deadline);
  char* end = nullptr;
  const long port = line ? std::strtol(line->c_str(), &end, 10) : 0;
  // The whole line must be a number from 1 to 65535: "40123" passes, while "", "40123x", "0" and
  // "70000" are refused. Throwing destroys process_, which kills the child.
  if (!line || end == line->c_str() || *end != '\0' || port <= 0 || port > 65535) {
    throw std::runtime_error("robot-sim printed no port: " + process_.readStderr(after()));
  }
  port_ = static_cast<std::uint16_t>(port);
}

// If the process has already ended, the signal is not needed and wait still gives its status, so
// the result of signal is ignored.
std::optional<int> Sim::stop(int sig, Deadline deadline) {
  process_.signal(sig);
  return process_.wait(deadline);
}

// ---- TcpClient ----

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
  // Tries the resolved addresses in turn, for example IPv6 and then IPv4, until one connects. They
  // share a single deadline.
  for (addrinfo* a = found; a && fd < 0; a = a->ai_next) {
    fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
    if (fd < 0) continue;
    int err = 0;
    if (::connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
      err = errno;
      // A non-blocking connect is finished once the socket becomes writable, and SO_ERROR then
      // overwrites err with the outcome, 0 for success. On a timeout err keeps EINPROGRESS, so the
      // socket is closed below.
      if (err == EINPROGRESS && waitFd(fd, POLLOUT, deadline)) {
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

TcpClient::~TcpClient() {
  if (fd_ >= 0) ::close(fd_);
}

// The assignment closes any fd_ that is not negative, so this relies on the class giving fd_ a
// negative initial value.
TcpClient::TcpClient(TcpClient&& other) noexcept { *this = std::move(other); }

TcpClient& TcpClient::operator=(TcpClient&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    eof_ = other.eof_;
    raw_ = std::move(other.raw_);
    ready_ = std::move(other.ready_);
    readyPos_ = other.readyPos_;
    decoder_ = other.decoder_;
  }
  return *this;
}

// Loops because a non-blocking send may take only part of the bytes. Each wait for buffer space
// gets a fresh after() deadline, so the limit applies to one stall and not to the whole call.
bool TcpClient::send(std::span<const std::uint8_t> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return instead of a SIGPIPE
    // that would end the test program.
    const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!waitFd(fd_, POLLOUT, after())) return false;
    } else {
      return false;
    }
  }
  return true;
}

void TcpClient::shutdownWrite() { ::shutdown(fd_, SHUT_WR); }

// Adds one chunk to raw_. It returns false both at a timeout and at the end of the stream; only
// the latter sets eof_, which readPacketsUntilEnd uses to tell them apart.
bool TcpClient::fill(Deadline deadline) {
  if (eof_) return false;
  for (;;) {
    std::uint8_t buf[4096];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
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

// Takes bytes from raw_ alone, so it cannot see those that readPacket has already passed to
// decoder_. On failure the bytes received so far stay in raw_.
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
      // One chunk can complete several packets. They wait in ready_ and readyPos_ marks the next:
      // with three packets it goes to 1, then 2, and the third call clears the queue and resets it
      // to 0.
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

// Packets of other types that arrive first are discarded and cannot be read later.
std::optional<proto::Bytes> TcpClient::readPacketOfType(std::uint8_t type, Deadline deadline) {
  while (auto p = readPacket(deadline)) {
    if (!p->empty() && (*p)[0] == type) return p;
  }
  return std::nullopt;
}

std::optional<proto::StatusPacket> TcpClient::readStatus(Deadline deadline) {
  return readStatusUntil([](const proto::StatusPacket&) { return true; }, deadline);
}

// Skips empty packets, other types, statuses that fail to decode and those the predicate rejects,
// all of which are lost to later reads.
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
  // Without eof_ the loop ended at the deadline, so the list may be incomplete and is not
  // returned.
  if (!eof_) return std::nullopt;
  return all;
}

std::optional<proto::RobotIdentity> TcpClient::handshake(Deadline deadline) {
  namespace cmd = proto::cmd;
  // Short-circuit evaluation keeps the order: each SYNC is sent only after the reply to the one
  // before, and the first failure ends the exchange.
  if (!send(proto::encodeCommand(cmd::SYNC0)) || !readPacketOfType(cmd::SYNC0, deadline) ||
      !send(proto::encodeCommand(cmd::SYNC1)) || !readPacketOfType(cmd::SYNC1, deadline) ||
      !send(proto::encodeCommand(cmd::SYNC2))) {
    return std::nullopt;
  }
  const auto reply = readPacketOfType(proto::kTypeSync2Reply, deadline);
  if (!reply) return std::nullopt;
  const auto identity = proto::decodeSync2Reply(*reply);
  // Waiting for a status shows that the robot has started reporting. That first status is consumed
  // here, so the caller sees only later ones.
  if (!send(proto::encodeCommand(cmd::OPEN)) || !send(proto::encodeCommand(cmd::PULSE)) ||
      !readStatus(deadline)) {
    return std::nullopt;
  }
  return identity;
}

// ---- LogFile ----

std::vector<Json> LogFile::lines() const {
  std::vector<Json> out;
  std::ifstream in(path_, std::ios::binary);
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  std::size_t pos = 0;
  // Only complete lines: the emulator may be writing the last one right now.
  for (std::size_t nl; (nl = text.find('\n', pos)) != std::string::npos; pos = nl + 1) {
    // With exceptions turned off, a malformed line becomes a discarded value and keeps its place
    // in the list. For "{}\nx\n{" the result is one object and one discarded value; the unfinished
    // end is left out.
    out.push_back(Json::parse(text.substr(pos, nl - pos), nullptr, false));
  }
  return out;
}

// Counts from the start of the file on every pass, so earlier lines also match. At the deadline it
// returns the matches found, possibly fewer than count, so callers must check the size.
std::vector<Json> LogFile::waitForCount(const LinePredicate& pred, std::size_t count,
                                        Deadline deadline) const {
  for (;;) {
    std::vector<Json> hits;
    for (Json& j : lines()) {
      if (!j.is_discarded() && pred(j)) hits.push_back(std::move(j));
      if (hits.size() == count) return hits;
    }
    if (Clock::now() >= deadline) return hits;
    // The log is a plain file: re-read it at a short interval until the deadline.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::optional<Json> LogFile::waitFor(const LinePredicate& pred, Deadline deadline) const {
  auto hits = waitForCount(pred, 1, deadline);
  if (hits.empty()) return std::nullopt;
  return hits.front();
}

LinePredicate isEvent(const std::string& event) {
  // Captures the name by value because the predicate can outlive the argument. A missing key reads
  // as "", but j must be a JSON object, or value() throws.
  return [event](const Json& j) { return j.value("event", "") == event; };
}

LinePredicate isPacket(const std::string& name) {
  return [name](const Json& j) {
    return j.value("event", "") == "packet" && j.value("name", "") == name;
  };
}

// ---- TempDir ----

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/simtest-XXXXXX";
  // mkdtemp creates the directory and replaces the X characters in place, so pattern holds the
  // real path only afterwards.
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path_, ec);
}

}  // namespace simtest
