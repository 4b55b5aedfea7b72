#include "robotsim/Device.h"

#include <fcntl.h>
#include <sys/file.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace robotsim {

int openSerialDevice(const std::string& path) {
  const auto fail = [&](const char* what, int err) -> int {
    throw std::runtime_error("cannot use device " + path + ": " + what + std::strerror(err));
  };
  const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return fail("", errno);
  termios t{};
  if (tcgetattr(fd, &t) != 0) {
    const int err = errno;
    ::close(fd);
    return fail("not a terminal: ", err);
  }
  // The lock the library and robot-record take too: one program on a line at a time.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) {
      throw std::runtime_error("cannot use device " + path +
                               ": in use by another program (it holds its lock)");
    }
    return fail("cannot lock it: ", err);
  }
  cfmakeraw(&t);
  t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB | CRTSCTS);
  t.c_cflag |= CS8 | CREAD | CLOCAL;  // CLOCAL: no modem lines, so no hang-ups from them
  t.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  if (tcsetattr(fd, TCSANOW, &t) != 0) {
    const int err = errno;
    ::close(fd);
    return fail("cannot set raw 8N1: ", err);
  }
  // Bytes that sat in the line before we took it belong to nobody.
  tcflush(fd, TCIOFLUSH);
  return fd;
}

}  // namespace robotsim
