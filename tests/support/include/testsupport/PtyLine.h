// testsupport: a serial line without hardware, for clients that open a device by name. Two
// pseudo-terminals in raw mode and a relay thread between their master sides, as a null-modem
// cable between the robot's end (robot-sim --device) and the client's end.
//
//   PtyLine(oneByteAtATime = false)   the relay writes what it reads whole, or one byte per
//                                     write and millisecond (a line that delivers bytes one at
//                                     a time, about 9600 baud)
//     robotEnd(), clientEnd()         the device names of the two ends
//     hangUpClient()                  closes the client end's master: the client's line hangs up
//                                     (reads fail with EIO, poll reports POLLHUP)
//     relayed()                       bytes carried so far, both directions
//   DeviceSim(device, args = {})      robot-sim --device DEVICE with args and a log of its own;
//                                     returns once robot-sim serves the line, throws if it does
//                                     not
//     process(), log()
#pragma once

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "testsupport/Process.h"
#include "testsupport/Sim.h"
#include "testsupport/TempDir.h"

namespace testsupport {

class PtyLine {
 public:
  explicit PtyLine(bool oneByteAtATime = false);
  ~PtyLine();
  PtyLine(const PtyLine&) = delete;
  PtyLine& operator=(const PtyLine&) = delete;

  const std::string& robotEnd() const { return robot_.name; }
  const std::string& clientEnd() const { return client_.name; }
  void hangUpClient();
  std::size_t relayed() const { return relayed_.load(); }

 private:
  struct End {
    int master = -1;
    int slave = -1;  // held open, so that the master never reads a hang-up of its own
    std::string name;
  };
  void relay();

  End robot_, client_;
  const bool oneByte_;
  int wake_ = -1;  // eventfd: stop, or hang up the client end
  std::atomic<bool> stop_{false};
  std::atomic<bool> hangUp_{false};
  std::atomic<std::size_t> relayed_{0};
  std::thread thread_;
};

class DeviceSim {
 public:
  explicit DeviceSim(const std::string& device, const std::vector<std::string>& args = {});
  Process& process() { return *process_; }
  const LogFile& log() const { return log_; }

 private:
  TempDir dir_;
  LogFile log_;
  std::optional<Process> process_;
};

}  // namespace testsupport
