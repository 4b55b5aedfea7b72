/*
 * Points a standard descriptor at a scratch file and reads that file back, either in this process
 * or in a forked child. Stdio is flushed around the switches, so buffered text ends up where it
 * was meant to go.
 */
#include "testsupport/Capture.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace testsupport {

OutputCapture::OutputCapture(int fd) : path_(dir_.file("output")), fd_(fd) {
  std::fflush(nullptr);
  const int file = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  saved_ = file < 0 ? -1 : ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
  if (file < 0 || saved_ < 0 || ::dup2(file, fd_) < 0) {
    if (file >= 0) ::close(file);
    if (saved_ >= 0) ::close(saved_);
    throw std::runtime_error("cannot redirect file descriptor " + std::to_string(fd_));
  }
  ::close(file);
}

OutputCapture::~OutputCapture() { restore(); }

std::string OutputCapture::text() const {
  std::fflush(nullptr);
  return readFile(path_);
}

void OutputCapture::restore() {
  // saved_ doubles as the "still redirected" flag, so the destructor does nothing after an
  // explicit restore().
  if (saved_ < 0) return;
  // Must precede dup2(), or text still buffered would go to the original descriptor.
  std::fflush(nullptr);
  ::dup2(saved_, fd_);
  ::close(saved_);
  saved_ = -1;
}

Captured captureStdout(const std::function<int()>& fn) {
  OutputCapture capture(STDOUT_FILENO);
  const int result = fn();
  capture.restore();
  return {capture.text(), result};
}

Captured runInChild(const std::filesystem::path& dir, const std::function<int()>& fn) {
  TempDir outDir;
  const std::string name = outDir.file("stdout");
  // The child inherits a copy of unflushed text and would write it into the captured output.
  std::fflush(stdout);
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    const int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0 || dup2(fd, STDOUT_FILENO) < 0 || chdir(dir.c_str()) != 0) _exit(125);
    close(fd);
    const int result = fn();
    std::fflush(stdout);
    // _exit() does not flush stdio, hence the flush before it. Only the low eight bits reach the
    // parent: a result of 256 arrives as 0.
    _exit(result);
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) throw std::runtime_error("waitpid failed");
  return {readFile(name), WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

}  // namespace testsupport
