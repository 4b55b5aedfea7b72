/// @file
/// The one-call connects and their error. Part of <aria/Aria.h>, which includes it; include that.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>
#include "ArBase.h"

/// @name One-call connect
/// The short way to a running robot: one call opens the link, runs the handshake and starts the
/// robot's thread, or throws aria::ConnectError saying why not. The robot it returns owns its
/// link (closed after the robot, on destruction) and starts with the motion dead-man on.
///
/// ABI: functions and an exception class only, no structure a program allocates, so later 2.x
/// releases add to them (new overloads, new kinds) without changing what a program built
/// against this one sees. Catch ConnectError by reference.
/// @{
class ArRobot;

namespace aria {

/// Why a connect failed, for ConnectError::kind() and ArRobot::getLastConnectErrorKind().
/// Later releases may add kinds: treat an unknown one as Other.
enum class ConnectErrorKind : int {
  None = 0,          ///< no failure: the last connect succeeded, or none was tried
  Refused = 1,       ///< nothing accepts connections on that host and port
  TimedOut = 2,      ///< no answer to the TCP connect within 5 s
  HostNotFound = 3,  ///< the host name does not resolve
  Handshake = 4,     ///< the link opened, but the robot did not complete the handshake
  Serial = 5,        ///< the serial device could not be opened or configured at that rate
  Other = 6          ///< anything else (no socket, no route, no link set, a shutdown, ...)
};

/// The motion dead-man's timeout the one-call connects start with, in milliseconds: 1 s is
/// ten status periods, twice the usual velocity controller's command timeout (0.5 s) and half
/// the robot's own 2 s watchdog, so a program renewing its command once per packet keeps
/// driving through a few late packets and a hung one is stopped within about 1.1 s.
constexpr int kDefaultMotionTimeoutMs = 1000;

/// A failed aria::connect or aria::connectSerial: what() is the library's one line (e.g.
/// "Connection refused by 127.0.0.1 port 8101"), kind() the reason as a value.
/// @headerfile Aria.h <aria/Aria.h>
class ARIA_API ConnectError : public std::runtime_error {
 public:
  /// A failure of `kind` described by `what`.
  ConnectError(ConnectErrorKind kind, const std::string& what);
  /// Why the connect failed.
  ConnectErrorKind kind() const noexcept;

 private:
  ConnectErrorKind kind_;
};

/// Connects the robot server at `host`:`port` (TCP within 5 s, then the handshake, about 10 s
/// at most against a silent robot) and starts the robot's thread. `motionTimeoutMs`: the
/// dead-man's timeout in ms (ArRobot::setMotionTimeout; 0 turns it off). `name` is the robot's
/// name in the library's messages (null: "robot"). Never null; throws ConnectError.
ARIA_API std::unique_ptr<ArRobot> connect(const char* host, int port,
                                          int motionTimeoutMs = kDefaultMotionTimeoutMs,
                                          const char* name = nullptr);
/// The same over a serial line: `device` (e.g. "/dev/ttyUSB0") at `baud` (9600, 19200, 38400,
/// 57600 or 115200), raw 8N1 as ArSerialConnection opens it. Throws ConnectError (kind Serial
/// when the device cannot be opened).
ARIA_API std::unique_ptr<ArRobot> connectSerial(const char* device, int baud,
                                                int motionTimeoutMs = kDefaultMotionTimeoutMs,
                                                const char* name = nullptr);

}  // namespace aria
/// @}
