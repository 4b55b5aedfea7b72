// A serial device or pseudo-terminal as the emulator's link instead of a TCP socket.
#pragma once

#include <string>

namespace robotsim {

// Opens `path` read-write, non-blocking, not as the controlling terminal, and puts the
// line in raw mode: 8 data bits, no parity, one stop bit, no flow control, no echo, no
// translations. The speed is left as the device has it. The line is locked (flock, as the
// library does) while the descriptor is open: a line in use by another program is refused. Returns
// the descriptor; throws std::runtime_error ("cannot use device PATH: ...") when it is not a usable
// terminal.
int openSerialDevice(const std::string& path);

}  // namespace robotsim
