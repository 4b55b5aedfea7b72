// ArSerialConnection: a serial line to a robot's controller (raw termios 8N1), locked while open.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "Aria.h"
#include "Link.h"
#include "Log.h"
#include "Registry.h"
#include "RobotCycle.h"

using aria_detail::Access;
using aria_detail::Link;
using aria_detail::releaseFromRobots;

// ---- ArSerialConnection ----

namespace {

speed_t serialSpeed(int baud) {
  switch (baud) {
    case 9600: return B9600;
    case 19200: return B19200;
    case 38400: return B38400;
    case 57600: return B57600;
    case 115200: return B115200;
    default: return B0;
  }
}

int serialOpenStatus(int err) {
  switch (err) {
    case ENOENT:
    case ENODEV:
    case ENOTDIR: return ArSerialConnection::OPEN_NO_DEVICE;
    // ENXIO: the device file is there but nothing answers behind it; EWOULDBLOCK: locked.
    case EACCES:
    case EPERM: return ArSerialConnection::OPEN_PERMISSION;
    case ENOTTY: return ArSerialConnection::OPEN_NOT_A_TERMINAL;
    default: return ArSerialConnection::OPEN_FAILED;
  }
}

// Who holds the lock on `device`, from /proc/locks: "process 123 (robot-path)", "this
// process (another ArSerialConnection)", or empty when it cannot be told.
std::string lockHolder(const std::string& device) {
  struct stat st {};
  if (::stat(device.c_str(), &st) != 0) return {};
  char id[64];
  std::snprintf(id, sizeof id, "%02x:%02x:%llu", major(st.st_dev), minor(st.st_dev),
                static_cast<unsigned long long>(st.st_ino));
  std::ifstream locks("/proc/locks");
  std::string line;
  while (std::getline(locks, line)) {
    // "1: FLOCK  ADVISORY  WRITE 123 00:1a:5 0 EOF"; a waiter's line has "->" after the number.
    std::istringstream fields(line);
    std::string number, kind, mode, access, pid, where;
    fields >> number >> kind;
    if (kind == "->") fields >> kind;
    fields >> mode >> access >> pid >> where;
    if (kind != "FLOCK" || where != id) continue;
    if (pid == std::to_string(::getpid())) return "this process (another ArSerialConnection)";
    std::ifstream commFile("/proc/" + pid + "/comm");
    std::string comm;
    std::getline(commFile, comm);
    return "process " + pid + (comm.empty() ? "" : " (" + comm + ")");
  }
  return {};
}

// Raw 8N1 at `speed`, no flow control of either kind, modem lines ignored; then whatever
// the line held before this program is dropped.
int configureLine(int fd, speed_t speed) {
  termios t{};
  if (::tcgetattr(fd, &t) != 0) return errno;
  ::cfmakeraw(&t);
  t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB | CRTSCTS | HUPCL);
  t.c_cflag |= CS8 | CLOCAL | CREAD;
  t.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  if (::cfsetispeed(&t, speed) != 0 || ::cfsetospeed(&t, speed) != 0) return errno;
  if (::tcsetattr(fd, TCSANOW, &t) != 0) return errno;
  if (::tcflush(fd, TCIOFLUSH) != 0) return errno;
  return 0;
}

}  // namespace

ArSerialConnection::ArSerialConnection() { message_[0] = '\0'; }

ArSerialConnection::~ArSerialConnection() = default;

int ArSerialConnection::open(const char* device, int baud) {
  Link* link = Access::link(this).get();
  releaseFromRobots(link);
  link->close();
  link->setName(device && *device ? device : "(no device)");
  baud_ = baud;
  openError_ = 0;
  const speed_t speed = serialSpeed(baud);
  if (speed == B0) return openStatus_ = OPEN_BAD_BAUD;
  if (device == nullptr || *device == '\0') {
    openError_ = ENOENT;
    return openStatus_ = OPEN_NO_DEVICE;
  }
  const int fd =
      aria_detail::aboveStandardStreams(::open(device, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  if (fd < 0) {
    openError_ = errno;
    return openStatus_ = serialOpenStatus(openError_);
  }
  // One program on a line at a time: two readers would each get about half of every
  // packet stream. flock() rather than TIOCEXCL: it holds for root too, ends with the
  // descriptor whatever ends the program, and /proc/locks names the holder.
  int err = !::isatty(fd)                         ? ENOTTY
            : ::flock(fd, LOCK_EX | LOCK_NB) != 0 ? (errno == EINTR ? EWOULDBLOCK : errno)
                                                  : configureLine(fd, speed);
  if (err != 0) {
    ::close(fd);
    openError_ = err;
    return openStatus_ = serialOpenStatus(err);
  }
  link->adopt(fd);
  return openStatus_ = OPEN_OK;
}

const char* ArSerialConnection::getOpenMessage(int status) {
  const std::string device = Access::link(this)->where();
  std::string text;
  switch (status) {
    case OPEN_OK: text = "Opened " + device + " at " + std::to_string(baud_) + " baud"; break;
    case OPEN_NO_DEVICE: text = "No serial device " + device; break;
    case OPEN_PERMISSION:
      text = "No permission to open " + device + " (add yourself to the dialout group)";
      break;
    case OPEN_NOT_A_TERMINAL: text = device + " is not a serial line"; break;
    case OPEN_BAD_BAUD:
      text = "Cannot open " + device + " at " + std::to_string(baud_) +
             " baud: use 9600, 19200, 38400, 57600 or 115200";
      break;
    case OPEN_FAILED:
      text = "Could not open " + device;
      if (status != openStatus_ || openError_ == 0) break;
      if (openError_ == EWOULDBLOCK) {
        const std::string holder = lockHolder(device);
        text += ": in use by " + (holder.empty() ? std::string("another program") : holder);
      } else if (openError_ == ENXIO) {
        text += ": the file exists but no device is attached to it (" +
                aria_detail::describeErrno(openError_) + ")";
      } else {
        text += ": " + aria_detail::describeErrno(openError_);
      }
      break;
    default: text = "Unknown open status " + std::to_string(status) + " for " + device;
  }
  std::snprintf(message_, sizeof message_, "%s", text.c_str());
  return message_;
}
