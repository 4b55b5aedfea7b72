#include "testsupport/PtyLine.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/eventfd.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <stdexcept>

namespace testsupport {
namespace {

void openEnd(int& master, int& slave, std::string& name) {
  termios raw{};
  ::cfmakeraw(&raw);
  char path[256] = {};
  if (::openpty(&master, &slave, path, &raw, nullptr) != 0) {
    throw std::runtime_error("PtyLine: openpty failed");
  }
  // Not inherited by robot-sim, or its copy would keep the line from hanging up.
  ::fcntl(master, F_SETFD, FD_CLOEXEC);
  ::fcntl(slave, F_SETFD, FD_CLOEXEC);
  ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
  name = path;
}

// What fits into fd; the rest is lost, as on a line whose other end does not read, so that
// neither direction holds up the other.
void writeSome(int fd, const std::uint8_t* bytes, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, bytes, n);
    if (w > 0) {
      bytes += w;
      n -= static_cast<std::size_t>(w);
    } else if (w < 0 && errno != EINTR) {
      return;
    }
  }
}

}  // namespace

PtyLine::PtyLine(bool oneByteAtATime) : oneByte_(oneByteAtATime) {
  openEnd(robot_.master, robot_.slave, robot_.name);
  openEnd(client_.master, client_.slave, client_.name);
  wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  thread_ = std::thread([this] { relay(); });
}

PtyLine::~PtyLine() {
  stop_ = true;
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(wake_, &one, sizeof one);
  thread_.join();
  for (int fd : {robot_.master, robot_.slave, client_.master, client_.slave, wake_}) {
    if (fd >= 0) ::close(fd);
  }
}

void PtyLine::hangUpClient() {
  hangUp_ = true;
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(wake_, &one, sizeof one);
}

void PtyLine::relay() {
  for (;;) {
    if (stop_) return;
    if (hangUp_ && client_.master >= 0) {
      // The client's own descriptor stays open: the hang-up reaches it all the same.
      ::close(client_.master);
      client_.master = -1;
    }
    pollfd p[3] = {{wake_, POLLIN, 0}, {robot_.master, POLLIN, 0}, {client_.master, POLLIN, 0}};
    if (::poll(p, client_.master >= 0 ? 3 : 2, -1) < 0 && errno != EINTR) return;
    if (p[0].revents & POLLIN) {
      std::uint64_t v;
      [[maybe_unused]] const ssize_t n = ::read(wake_, &v, sizeof v);
    }
    for (int from = 1; from <= 2; ++from) {
      if (from == 2 && client_.master < 0) break;
      if ((p[from].revents & POLLIN) == 0) continue;
      const int in = from == 1 ? robot_.master : client_.master;
      const int out = from == 1 ? client_.master : robot_.master;
      std::uint8_t buf[4096];
      const ssize_t n = ::read(in, buf, sizeof buf);
      if (n <= 0 || out < 0) continue;
      relayed_ += static_cast<std::size_t>(n);
      if (!oneByte_) {
        writeSome(out, buf, static_cast<std::size_t>(n));
        continue;
      }
      // A byte a millisecond (about 9600 baud), so that the reader gets them singly; a stop
      // or hang-up ends the pause.
      for (ssize_t i = 0; i < n && !stop_ && !hangUp_; ++i) {
        writeSome(out, buf + i, 1);
        pollfd pause{wake_, POLLIN, 0};
        ::poll(&pause, 1, 1);
      }
    }
  }
}

DeviceSim::DeviceSim(const std::string& device, const std::vector<std::string>& args)
    : log_(dir_.file("sim.log")) {
  std::vector<std::string> argv{kRobotSimPath, "--device", device, "--log", log_.path()};
  argv.insert(argv.end(), args.begin(), args.end());
  process_.emplace(argv);
  if (!process_->waitForError("robot-sim: client " + device + " connected\n")) {
    throw std::runtime_error("robot-sim --device " + device + " did not start: " + process_->err());
  }
}

}  // namespace testsupport
