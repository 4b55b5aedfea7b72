/*
 * Runs a program with its standard output and error on two pipes and gathers both as text. The
 * waiting calls share pump(), which polls once, reads at most one block from each pipe, and marks
 * a finished stream with descriptor -1. wait() drains the pipes before it reaps the child, and
 * kills it at the deadline. Once reaped_ is set, the pid is no longer used, since the system may
 * give it to another process. Output is read only during these waits, so a child that fills a pipe
 * blocks until the next one.
 */
#include "Child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace testsupport {

using Clock = std::chrono::steady_clock;

Child::Child(const std::vector<std::string>& argv, const std::string& cwd) {
  int outPipe[2], errPipe[2];
  // Close-on-exec keeps stray copies of the pipe ends out of spawned programs, where an open write
  // end would hold back end of stream. The dup2 copies below do not inherit the flag.
  if (::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0) {
    throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const int rc = ::posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  outFd_ = outPipe[0];
  errFd_ = errPipe[0];
  // The destructor does not run when a constructor throws, so the read ends are closed here.
  if (rc != 0) {
    ::close(outFd_);
    ::close(errFd_);
    throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
  }
}

Child::~Child() {
  if (!reaped_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (outFd_ >= 0) ::close(outFd_);
  if (errFd_ >= 0) ::close(errFd_);
}

void Child::sendSignal(int sig) {
  if (!reaped_) ::kill(pid_, sig);
}

bool Child::pump(int timeoutMs) {
  pollfd p[2] = {{outFd_, POLLIN, 0}, {errFd_, POLLIN, 0}};
  if (outFd_ < 0 && errFd_ < 0) return false;
  const int rc = ::poll(p, 2, timeoutMs);
  // A timeout or an interrupted poll is not end of stream; the callers check the deadline
  // themselves.
  if (rc <= 0) return true;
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

// Never negative, because poll would take that as no time limit.
static int msLeft(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

ExitStatus Child::wait(std::chrono::milliseconds timeout) {
  if (reaped_) return status_;
  const auto deadline = Clock::now() + timeout;
  // Output ends when the child and everything it started have closed the pipes.
  while (Clock::now() < deadline && pump(msLeft(deadline))) {
  }
  int st = 0;
  pid_t r = ::waitpid(pid_, &st, WNOHANG);
  if (r == 0) {
    // The pipes are closed but the child is still there: wait on its pidfd.
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
    if (pidfd >= 0) {
      pollfd p{pidfd, POLLIN, 0};
      while (::poll(&p, 1, msLeft(deadline)) < 0 && errno == EINTR) {
      }
      ::close(pidfd);
    }
    // Still 0 here means the child is running, so it is killed and then reaped with a blocking
    // wait.
    r = ::waitpid(pid_, &st, WNOHANG);
  }
  if (r == 0) {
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

bool Child::waitFor(const std::string& stream, const std::string& text,
                    std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (stream.find(text) == std::string::npos) {
    if (Clock::now() >= deadline || !pump(msLeft(deadline))) {
      // The last pump may have read the text just as the streams closed, so look once more.
      return stream.find(text) != std::string::npos;
    }
  }
  return true;
}

bool Child::waitForOutput(const std::string& text, std::chrono::milliseconds timeout) {
  return waitFor(out_, text, timeout);
}

bool Child::waitForError(const std::string& text, std::chrono::milliseconds timeout) {
  return waitFor(err_, text, timeout);
}

}  // namespace testsupport
