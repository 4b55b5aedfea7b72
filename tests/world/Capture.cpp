/*
 * Runs a function with file descriptor 1 pointing at a file in a scratch directory and returns the
 * file's text with the function's result. One way swaps the descriptor in this process and puts it
 * back afterwards. The other makes the swap in a forked child, so the change of directory and the
 * memory left allocated end with that child. Both flush stdout before the swap and after the
 * function, so that buffered text lands on the right side of it.
 */
#include "Capture.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace world_test {

using testsupport::readFile;
using testsupport::TempDir;

Captured captureStdout(const std::function<int()>& fn) {
  TempDir dir;
  const std::string name = (dir.path() / "stdout").string();
  std::fflush(stdout);
  const int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  const int saved = dup(STDOUT_FILENO);
  if (fd < 0 || saved < 0 || dup2(fd, STDOUT_FILENO) < 0)
    throw std::runtime_error("cannot redirect stdout");
  close(fd);
  const int result = fn();
  std::fflush(stdout);
  dup2(saved, STDOUT_FILENO);
  close(saved);
  return {readFile(name), result};
}

Captured runInChild(const std::filesystem::path& dir, const std::function<int()>& fn) {
  TempDir outDir;
  const std::string name = (outDir.path() / "stdout").string();
  // fork copies stdio's buffer: text still in it would be written a second time, by the child and
  // into the captured file.
  std::fflush(stdout);
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    const int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // A child that cannot be set up ends with 125, which the caller sees as the result.
    if (fd < 0 || dup2(fd, STDOUT_FILENO) < 0 || chdir(dir.c_str()) != 0) _exit(125);
    close(fd);
    const int result = fn();
    // _exit does not flush stdio, so without this line the buffered output would be lost. Of the
    // result, the low 8 bits survive: 256 would read as 0.
    std::fflush(stdout);
    _exit(result);
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) throw std::runtime_error("waitpid failed");
  return {readFile(name), WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

}  // namespace world_test
