/*
 * Keeps test processes from colliding on loopback ports. The first choice is a private network
 * namespace with its own loopback; where that is refused, an exclusive file lock makes the
 * processes that use it run one after another. The returned string tells which of the two applies.
 */
#include "testsupport/Isolation.h"

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace testsupport {
namespace {

bool writeFile(const char* path, const std::string& text) {
  const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return ok;
}

bool bringLoopbackUp() {
  const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = ::ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
  if (ok) {
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP | IFF_RUNNING);
    ok = ::ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
  }
  ::close(s);
  return ok;
}

bool enterNamespace() {
  if (::unshare(CLONE_NEWNET) == 0) return bringLoopbackUp();
  // Not root: a user namespace grants the right to make the network namespace.
  const uid_t uid = ::getuid();
  // Both ids are read before unshare, because in a new user namespace they read as the overflow id
  // until the maps are written.
  const gid_t gid = ::getgid();
  if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) return false;
  // Without privileges the kernel refuses a gid_map write until setgroups is denied, so this comes
  // first.
  writeFile("/proc/self/setgroups", "deny");
  if (!writeFile("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1\n") ||
      !writeFile("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1\n")) {
    return false;
  }
  return bringLoopbackUp();
}

}  // namespace

std::string isolateNetwork() {
  if (enterNamespace()) return "network namespace";
  // Held until the process ends.
  const char* path = "/tmp/robot-path-loopback-tests.lock";
  const int fd = ::open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd >= 0) {
    while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
    }
  }
  return std::string("serialised on ") + path;
}

}  // namespace testsupport
