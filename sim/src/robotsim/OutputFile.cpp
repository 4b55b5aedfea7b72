#include "robotsim/OutputFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace robotsim {
namespace {

// The input `st` is, if any.
const InputFile* sameAsInput(const struct stat& st, const std::vector<InputFile>& inputs) {
  for (const InputFile& in : inputs) {
    struct stat other {};
    // Followed: the input is the file read, whatever name led to it.
    if (in.path.empty() || ::stat(in.path.c_str(), &other) != 0) continue;
    if (other.st_dev == st.st_dev && other.st_ino == st.st_ino) return &in;
    // Another node of the same device (mknod, a copy of /dev) is that device too.
    const bool device = S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode);
    if (device && (other.st_mode & S_IFMT) == (st.st_mode & S_IFMT) &&
        other.st_rdev == st.st_rdev) {
      return &in;
    }
  }
  return nullptr;
}

std::string identityProblem(const struct stat& st, const std::vector<InputFile>& inputs) {
  if (S_ISDIR(st.st_mode)) return "is a directory";
  if (const InputFile* in = sameAsInput(st, inputs)) {
    return "is the " + in->option + " file " + in->path + " (it would be overwritten)";
  }
  // Emptying it would empty the file under its other names too, wherever they are.
  if (S_ISREG(st.st_mode) && st.st_nlink > 1) {
    return "has " + std::to_string(st.st_nlink - 1) + " other hard link(s) (give a new file)";
  }
  return {};
}

}  // namespace

std::string outputProblem(const std::string& option, const std::string& path,
                          const std::vector<InputFile>& inputs) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return {};  // absent: created; other errors at open
  std::string why;
  if (S_ISLNK(st.st_mode)) {
    why = "is a symbolic link (give the file itself)";
  } else {
    why = identityProblem(st, inputs);
  }
  return why.empty() ? why : option + " " + path + ": " + why;
}

int openOutput(const std::string& option, const std::string& path,
               const std::vector<InputFile>& inputs) {
  // No O_TRUNC: nothing is emptied before the checks on what was opened.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0644);
  if (fd < 0) {
    const int err = errno;
    if (err == ELOOP) {
      throw OutputRefused(option + " " + path + ": is a symbolic link (give the file itself)");
    }
    if (err == EISDIR) throw OutputRefused(option + " " + path + ": is a directory");
    throw std::runtime_error("cannot write " + path + " (" + option + "): " + std::strerror(err));
  }
  struct stat st {};
  std::string why;
  if (::fstat(fd, &st) != 0) {
    why = std::string("cannot stat: ") + std::strerror(errno);
  } else {
    why = identityProblem(st, inputs);
  }
  if (why.empty() && S_ISREG(st.st_mode) && ::ftruncate(fd, 0) != 0) {
    why = std::string("cannot empty it: ") + std::strerror(errno);
  }
  if (!why.empty()) {
    ::close(fd);
    throw OutputRefused(option + " " + path + ": " + why);
  }
  return fd;
}

}  // namespace robotsim
