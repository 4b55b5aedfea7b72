/*
 * Runs a child process with its output captured and its waits bounded by deadlines. The
 * constructor spawns the child with one pipe each for stdout and stderr, and pump moves what
 * arrives into out_ and err_. The waiting methods are loops around pump, so both pipes are drained
 * whichever one the caller is interested in, and the child does not stall on a full one. wait
 * collects the exit status once and keeps it in status_; run wraps the whole cycle.
 */
#include "testsupport/Process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace testsupport {

Deadline after(std::chrono::milliseconds ms) { return std::chrono::steady_clock::now() + ms; }

namespace detail {

// Rounds up, so that 0.4 ms left becomes 1 and not a busy loop of zero timeouts. A passed deadline
// gives 0, and anything above a minute is cut to 60000, so callers must check the clock themselves
// when poll times out.
int msUntil(Deadline deadline) {
  const auto left =
      std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
          .count();
  return static_cast<int>(std::clamp<long long>(left, 0, 60'000));
}

bool waitFd(int fd, short events, Deadline deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, msUntil(deadline));
    if (n > 0) return true;
    // A timeout alone is not the end: msUntil may have cut a longer wait to a minute.
    if (n == 0 && std::chrono::steady_clock::now() >= deadline) return false;
    if (n < 0 && errno != EINTR) return false;
  }
}

}  // namespace detail

std::ostream& operator<<(std::ostream& os, const ExitStatus& s) {
  if (s.timedOut) os << "timed out, ";
  if (s.exited) return os << "exit " << s.code;
  return os << (s.signal ? "signal " + std::to_string(s.signal) : std::string("not ended"));
}

Process::Process(const std::vector<std::string>& argv, const std::string& cwd) {
  int outPipe[2], errPipe[2];
  if (::pipe2(outPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  if (::pipe2(errPipe, O_CLOEXEC) != 0) {
    ::close(outPipe[0]);
    ::close(outPipe[1]);
    throw std::runtime_error("pipe failed");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The pipe ends are close-on-exec but the dup2 copies are not, so the child keeps just
  // descriptors 1 and 2 of them.
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  // The pointers refer to the strings in argv, which outlive the spawn call; the list must end in
  // a null pointer.
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const int rc = ::posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  outFd_ = outPipe[0];
  errFd_ = errPipe[0];
  // posix_spawn returns the error number itself. The destructor does not run when a constructor
  // throws, hence the closing by hand.
  if (rc != 0) {
    ::close(outFd_);
    ::close(errFd_);
    throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
  }
}

Process::~Process() {
  // Once reaped, the pid may belong to another process, so it must not be signalled any more.
  if (!reaped_) {
    ::kill(pid_, SIGKILL);
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  if (outFd_ >= 0) ::close(outFd_);
  if (errFd_ >= 0) ::close(errFd_);
}

bool Process::signal(int sig) { return !reaped_ && ::kill(pid_, sig) == 0; }

// Does one poll and at most one read per pipe. False means both pipes are closed; true also covers
// a timeout or an interrupted poll, so callers check the deadline in their own loops.
bool Process::pump(Deadline deadline) {
  if (outFd_ < 0 && errFd_ < 0) return false;
  // A closed pipe is -1 here, and poll skips negative descriptors.
  pollfd p[2] = {{outFd_, POLLIN, 0}, {errFd_, POLLIN, 0}};
  if (::poll(p, 2, detail::msUntil(deadline)) <= 0) return true;
  int* fds[2] = {&outFd_, &errFd_};
  std::string* sinks[2] = {&out_, &err_};
  for (int i = 0; i < 2; ++i) {
    if (*fds[i] < 0 || !(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    char buf[65536];
    const ssize_t n = ::read(*fds[i], buf, sizeof buf);
    if (n > 0) {
      sinks[i]->append(buf, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      ::close(*fds[i]);
      *fds[i] = -1;
    }
  }
  return outFd_ >= 0 || errFd_ >= 0;
}

ExitStatus Process::wait(Deadline deadline) {
  // A second waitpid would fail, so later calls get the stored status.
  if (reaped_) return status_;
  // Output ends when the child and everything it started have closed the pipes.
  while (std::chrono::steady_clock::now() < deadline && pump(deadline)) {
  }
  int st = 0;
  // The loop above ends at the deadline or at the end of output, and neither tells whether the
  // child has exited; 0 means it is still running.
  pid_t r = ::waitpid(pid_, &st, WNOHANG);
  if (r == 0) {
    // The pipes are closed but the child is still there: a pidfd makes its exit pollable.
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
    if (pidfd >= 0) {
      detail::waitFd(pidfd, POLLIN, deadline);
      ::close(pidfd);
    }
    r = ::waitpid(pid_, &st, WNOHANG);
  }
  if (r == 0) {
    // The kill is recorded as well: a child stopped this way normally has timedOut set and signal
    // 9, printed as "timed out, signal 9".
    status_.timedOut = true;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &st, 0);
  }
  reaped_ = true;
  if (WIFEXITED(st)) {
    status_.exited = true;
    status_.code = WEXITSTATUS(st);
  } else if (WIFSIGNALED(st)) {
    status_.signal = WTERMSIG(st);
  }
  return status_;
}

bool Process::waitUntil(const std::function<bool()>& done, Deadline deadline) {
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline || !pump(deadline)) return done();
  }
  return true;
}

bool Process::waitForOutput(const std::string& text, Deadline deadline) {
  return waitUntil([&] { return out_.find(text) != std::string::npos; }, deadline);
}

bool Process::waitForError(const std::string& text, Deadline deadline) {
  return waitUntil([&] { return err_.find(text) != std::string::npos; }, deadline);
}

// lineStart_ marks the first unread character, while out_ keeps everything for out() and
// waitForOutput. An unterminated tail is not returned: if the output ends after "a\nb", the first
// call gives "a" and the next gives nullopt.
std::optional<std::string> Process::readLine(Deadline deadline) {
  for (;;) {
    if (const auto nl = out_.find('\n', lineStart_); nl != std::string::npos) {
      std::string line = out_.substr(lineStart_, nl - lineStart_);
      lineStart_ = nl + 1;
      return line;
    }
    // With stdout closed no further line can come, even if stderr is still open.
    if (outFd_ < 0 || std::chrono::steady_clock::now() >= deadline || !pump(deadline))
      return std::nullopt;
  }
}

std::optional<Result> run(const std::vector<std::string>& argv, Deadline deadline) {
  Process p(argv);
  const ExitStatus status = p.wait(deadline);
  if (status.timedOut) return std::nullopt;
  return Result{status, p.out(), p.err()};
}

}  // namespace testsupport
