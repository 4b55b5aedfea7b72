/// @file
/// The byte streams to a robot server: TCP and serial. Part of <aria/Aria.h>, which includes it;
/// include that.
#pragma once

#include <memory>
#include "ArBase.h"

/// A byte stream to a robot server (ArTcpConnection, ArSerialConnection). Destroying it stops
/// any robot still using it, without invoking callbacks, and then closes the stream.
/// @headerfile Aria.h <aria/Aria.h>
class ARIA_API ArDeviceConnection {
 public:
  virtual ~ArDeviceConnection();
  ArDeviceConnection(const ArDeviceConnection&) = delete;
  ArDeviceConnection& operator=(const ArDeviceConnection&) = delete;

 protected:
  ArDeviceConnection();

 private:
  friend struct aria_detail::Access;
  // Shared with every robot thread sending on it, so that a send never outlives the link.
  std::shared_ptr<aria_detail::Link> link_;
};

/// A TCP connection to a robot server (a simulator, or a serial-to-TCP bridge in front of a
/// robot's controller).
/// @headerfile Aria.h <aria/Aria.h>
class ARIA_API ArTcpConnection : public ArDeviceConnection {
 public:
  /// Results of open(); each failure has its own value.
  enum Open {
    OPEN_OK = 0,           ///< connected
    OPEN_NET_FAIL = 1,     ///< no socket could be created
    OPEN_BAD_HOST = 2,     ///< the host name does not resolve
    OPEN_CON_REFUSED = 3,  ///< nothing accepts connections on that port
    OPEN_TIMED_OUT = 4,    ///< no answer within 5 s
    OPEN_FAILED = 5,       ///< any other failure (bad port, no route, ...)
  };

  /// Not connected until open().
  ArTcpConnection();
  /// Stops a robot still using the connection (without callbacks), then closes it.
  ~ArTcpConnection() override;

  /// Connects to host:port within 5 s, closing any earlier stream first (and stopping a robot
  /// that still used it). Returns OPEN_OK (0) or one of the failure values of #Open.
  int open(const char* host, int port);
  /// One sentence for a status of open(), naming host and port of the last attempt, e.g.
  /// "Connection refused by 127.0.0.1 port 8101". Valid until the next open() or destruction.
  const char* getOpenMessage(int status);

 private:
  int openStatus_ = OPEN_OK;  // what the last open() returned ...
  int openError_ = 0;         // ... and the system's code behind it (errno or getaddrinfo)
  char message_[256];
};

/// A serial line to a robot's controller: raw, 8 data bits, no parity, 1 stop bit, no flow
/// control (neither RTS/CTS nor XON/XOFF; the modem lines are ignored). The handshake, the
/// cycle and the stale-session recovery work over it as over TCP. A hang-up of the line
/// (the adapter unplugged, the other end of a pseudo-terminal closed) is a lost link: the
/// disconnect-on-error callbacks run, as when a TCP peer closes.
/// @headerfile Aria.h <aria/Aria.h>
class ARIA_API ArSerialConnection : public ArDeviceConnection {
 public:
  /// Results of open(); each failure has its own value.
  enum Open {
    OPEN_OK = 0,              ///< the line is open and configured
    OPEN_NO_DEVICE = 1,       ///< the device does not exist
    OPEN_PERMISSION = 2,      ///< no permission to read and write it (the `dialout` group?)
    OPEN_NOT_A_TERMINAL = 3,  ///< the path is not a serial line (or pseudo-terminal)
    OPEN_BAD_BAUD = 4,        ///< not one of 9600, 19200, 38400, 57600, 115200
    OPEN_FAILED = 5,          ///< any other failure (busy, I/O error, ...)
  };

  /// A connection that is not open yet.
  ArSerialConnection();
  /// Stops any robot still using the line (without callbacks), then closes it.
  ~ArSerialConnection() override;

  /// Opens `device` (e.g. "/dev/ttyUSB0") at `baud` bits per second (one of 9600, 19200,
  /// 38400, 57600, 115200), closing any earlier stream first (and stopping a robot that still
  /// used it). Bytes the line held from before are dropped. Returns OPEN_OK (0) or a failure.
  int open(const char* device, int baud);
  /// One sentence for a status of open(), naming the device, e.g. "No permission to open
  /// /dev/ttyUSB0 (add yourself to the dialout group)". Valid until the next open() or
  /// destruction.
  const char* getOpenMessage(int status);

 private:
  int openStatus_ = OPEN_OK;  // what the last open() returned ...
  int openError_ = 0;         // ... and the errno behind it
  int baud_ = 0;              // the rate last asked for
  char message_[320];
};
