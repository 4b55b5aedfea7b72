/// @file
/// Robot interface library: the calls a client program needs to reach a robot server over TCP
/// or a serial line, connect the robot, keep its session alive on a thread of its own and send
/// it commands. Include it as `<aria/Aria.h>` (or, as in 1.0, `<Aria.h>`); link `aria::aria`
/// (CMake) or `pkg-config --cflags --libs aria`.
///
/// Threads: blockingConnect runs on the caller's thread and invokes the connect and
/// failed-connect callbacks there. After runAsync, the robot's cycle thread invokes the status
/// and disconnect-on-error callbacks. stopRunning(true) invokes the disconnect-normally
/// callbacks on the calling thread. Callbacks run with no lock of the library held, so they may
/// call comInt, stopRunning and Aria::shutdown. Once Aria::shutdown has returned, no callback runs.
/// None of the objects here depends on Aria::init having been called first.
///
/// ABI: the shared library's SONAME is its major version (libaria.so.2). Releases of one major
/// keep every program built against an earlier one working; the test command compares the
/// library with the baseline of the last release (abidiff).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "AriaVersion.h"

/// Marks what the shared library exports; everything else in it is compiled with hidden
/// visibility. Harmless in the static library and in programs.
#define ARIA_API __attribute__((visibility("default")))

namespace aria_detail {
class Link;
class RobotImpl;
struct Access;
}  // namespace aria_detail

/// A callback without arguments, for the callback lists of ArRobot.
class ARIA_API ArFunctor {
 public:
  virtual ~ArFunctor() = default;
  /// Runs the callback.
  virtual void invoke() = 0;
};

/// Calls a member function without arguments on an object; the object must outlive every
/// invocation (the library stops invoking it once Aria::shutdown has returned).
/// @tparam T the object's class
template <class T>
class ArFunctorC : public ArFunctor {
 public:
  /// Calls `(object->*method)()` on each invocation.
  ArFunctorC(T* object, void (T::*method)()) : object_(object), method_(method) {}
  /// Calls `(object.*method)()` on each invocation.
  ArFunctorC(T& object, void (T::*method)()) : object_(&object), method_(method) {}
  /// Calls the member function.
  void invoke() override { (object_->*method_)(); }

 private:
  T* object_;
  void (T::*method_)();
};

/// Where a callback goes in its list.
class ArListPos {
 public:
  /// The position in a callback list.
  enum Pos {
    FIRST = 1,  ///< in front of the callbacks already in the list
    LAST = 2    ///< after them
  };
};

/// A byte stream to a robot server (ArTcpConnection, ArSerialConnection). Destroying it stops
/// any robot still using it, without invoking callbacks, and then closes the stream.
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

/// The commands of the robot protocol, for ArRobot::com, comInt, comStr and com2Bytes.
/// Each name says the argument and its unit; the named calls of ArRobot send most of them.
class ARIA_API ArCommands {
 public:
  /// Command numbers as the protocol defines them.
  enum Commands : std::uint8_t {
    PULSE = 0,     ///< no argument: resets the robot's watchdog
    OPEN = 1,      ///< no argument: starts the session (sent by blockingConnect)
    CLOSE = 2,     ///< no argument: ends the session (sent by stopRunning)
    ENABLE = 4,    ///< int: 1 motors on, 0 off
    SETA = 5,      ///< int: translational acceleration (+) or deceleration (-), mm/s^2
    SETV = 6,      ///< int: maximum translational velocity, mm/s
    SETO = 7,      ///< no argument: odometry back to 0, 0, 0
    MOVE = 8,      ///< int: translate by +/- mm
    SETRV = 10,    ///< int: maximum rotational velocity, deg/s
    VEL = 11,      ///< int: translate at +/- mm/s
    HEAD = 12,     ///< int: turn to an absolute heading, degrees
    DHEAD = 13,    ///< int: turn by +/- degrees
    SAY = 15,      ///< string: tones for the buzzer (pairs of duration in 20 ms, tone)
    CONFIG = 18,   ///< no argument: asks for one configuration packet
    RVEL = 21,     ///< int: rotate at +/- deg/s, counter-clockwise positive
    SONAR = 28,    ///< int: 1 every sonar on, 0 off
    STOP = 29,     ///< no argument: stop, the motors stay enabled
    VEL2 = 32,     ///< two bytes: right wheel (low), left wheel (high), signed, x 20 mm/s
    ESTOP = 55,    ///< no argument: emergency stop
    SOUNDTOG = 92  ///< int: 1 buzzer on, 0 muted
  };
};

/// A copy of the robot's state as its latest status packet reported it. Every field but the
/// sonar comes from that one packet; sonar readings arrive a few per packet, so each entry of
/// sonarRange is the latest reading of that sonar. `connected` is the one field of the moment
/// of the copy.
///
/// ABI: later 2.x releases add fields only by taking them from `reserved`, so the size and
/// every offset stay as they are and a program built against 2.0 keeps working. Fields taken
/// later read as zero from an older library.
struct ArRobotStatus {
  double x;                     ///< mm, odometric position as the robot reports it
  double y;                     ///< mm, odometric position as the robot reports it
  double heading;               ///< rad, in (-pi, pi], counter-clockwise positive (headingDeg:
                                ///< the same in degrees)
  double leftVelocity;          ///< mm/s, the left wheel
  double rightVelocity;         ///< mm/s, the right wheel
  double batteryVolts;          ///< V (from BATTERYX10 where the robot sends it, else BATTERY)
  bool motorsEnabled;           ///< the motors are enabled (FLAGS bit 0)
  int sonarCount;               ///< how many entries of sonarRange are valid: from the first
                                ///< packet the sonar ring's count (ArRobot::setSonarRing, 16 by
                                ///< default), or 1 + the highest sonar number reported when
                                ///< higher; -1 in an entry not reported yet
  int sonarRange[32];           ///< mm, the latest reading of each sonar
  std::uint64_t statusPackets;  ///< status packets decoded since the connection (1: the
                                ///< handshake's); +1 with each packet
  bool sonarEnabled;            ///< any sonar array switched on (FLAGS bits 1-4)
  bool moving;                  ///< the robot says its wheels turn (status type 0x33)

  bool stallLeft;             ///< the left wheel is stalled (STALL AND BUMPERS bit 0)
  bool stallRight;            ///< the right wheel is stalled (bit 8)
  std::uint8_t frontBumpers;  ///< 7-bit mask of the front bumpers that touch something
  std::uint8_t rearBumpers;   ///< 7-bit mask of the rear bumpers that touch something
  double rotationalVelocity;  ///< deg/s, counter-clockwise positive; NaN when the robot's
                              ///< firmware does not report it (no ROTVEL field)
  double headingSetpoint;     ///< rad, in (-pi, pi]: the heading the robot steers to (CONTROL)
  bool stopButton;            ///< the stop button is pressed (FLAGS bit 5)
  int chargeState;            ///< -1 unknown or not reported, 0 not charging, 1..4 stages
  /// When the packet arrived (steady clock; its epoch before the first packet). Compare it
  /// with std::chrono::steady_clock::now() to see how old the status is.
  std::chrono::steady_clock::time_point received;
  bool connected;             ///< the robot was connected when this copy was taken
  std::uint8_t padding[7];    ///< zero; aligns the fields below where `reserved` began
  double headingDeg;          ///< degrees in (-180, 180]: `heading` in the unit of the commands
  double headingSetpointDeg;  ///< degrees in (-180, 180]: `headingSetpoint` in that unit
  std::uint8_t reserved[41];  ///< room for fields of later 2.x releases; zero
};

/// How a position motion (move, setHeading, turnBy, goTo, followPath) ended, as
/// ArRobot::waitForMotion reports it.
enum class ArMotionResult : int {
  Reached = 0,     ///< at the target within the tolerance, wheels standing
  Stalled = 1,     ///< the robot reported stalled wheels (the library sent STOP)
  Obstacle = 2,    ///< a sonar ahead read closer than the stop distance (the library sent STOP)
  Cancelled = 3,   ///< cancelMotion, a STOP, ESTOP or ENABLE 0 from the program, or stopRunning
  Superseded = 4,  ///< another motion command replaced it
  TimedOut = 5,    ///< the wait's time ran out; the motion goes on
  LinkLost = 6,    ///< the connection was lost
  NoMotion = 7     ///< no position motion since the connection
};

/// Where a sonar sits on the robot and where it points, in the robot's frame (x ahead, y to
/// the left), for the obstacle stop of goTo and followPath.
struct ArSonarMount {
  double x;      ///< mm ahead of the robot's centre
  double y;      ///< mm to the left of the robot's centre
  double angle;  ///< degrees from straight ahead, counter-clockwise
};

/// A way-point of ArRobot::followPath, in the odometric frame.
struct ArPathPoint {
  double x;  ///< mm
  double y;  ///< mm
};

/// How goTo and followPath drive. Designated initialisers pick what differs from the defaults,
/// e.g. `{.maxVelocity = 500, .stopDistance = 0}`.
struct ArPathOptions {
  double maxVelocity = 300;     ///< mm/s, the highest translational speed commanded (VEL)
  double maxRotVelocity = 60;   ///< deg/s, the highest rotational speed commanded (RVEL)
  double goalTolerance = 50;    ///< mm: the motion has reached a goal this close to it
  double stopDistance = -1;     ///< mm a sonar ahead may read before the robot stops; 0: no
                                ///< obstacle stop; negative: the robot's (setObstacleStopDistance)
  int clearWaitMs = 0;          ///< ms to wait, stopped, for the way to clear before ending
                                ///< with ArMotionResult::Obstacle (0: end at once)
  std::uint8_t reserved[32]{};  ///< room for options of later 2.x releases; zero
};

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

/// A robot: its connection, its cycle thread, its callbacks and its commands.
///
/// Units: mm, mm/s, mm/s^2, degrees and deg/s in every command and status field, timeouts in
/// milliseconds; the two status fields in radians say so (`heading`, `headingSetpoint`, kept
/// from 2.0; `headingDeg` and `headingSetpointDeg` are their twins in degrees).
class ARIA_API ArRobot {
 public:
  /// `name` is used in the library's messages (null: "robot"). The four booleans are
  /// accepted for compatibility and change nothing in this library.
  explicit ArRobot(const char* name = nullptr, bool ignored = true, bool doSigHandle = true,
                   bool normalInit = true, bool addAriaExitCallback = true);
  /// Stops the cycle and closes the session (sending CLOSE) without invoking callbacks.
  ~ArRobot();
  ArRobot(const ArRobot&) = delete;             ///< not copyable
  ArRobot& operator=(const ArRobot&) = delete;  ///< not copyable

  /// After a successful blockingConnect, on its thread. FIRST puts the functor at the front
  /// of its list, LAST at the back; lists are invoked in order. A null functor is ignored.
  void addConnectCB(ArFunctor* functor, ArListPos::Pos position = ArListPos::LAST);
  /// After a failed blockingConnect, on its thread.
  void addFailedConnectCB(ArFunctor* functor, ArListPos::Pos position = ArListPos::LAST);
  /// After stopRunning(true) closed a connected session, on its thread.
  void addDisconnectNormallyCB(ArFunctor* functor, ArListPos::Pos position = ArListPos::LAST);
  /// Once, on the cycle thread, when the link is lost (closed, hung up, silent for 2 s).
  void addDisconnectOnErrorCB(ArFunctor* functor, ArListPos::Pos position = ArListPos::LAST);
  /// The connect list, taking any callable (a lambda); an empty function is ignored.
  void addConnectCB(std::function<void()> callback, ArListPos::Pos position = ArListPos::LAST);
  /// The failed-connect list, taking any callable; an empty function is ignored.
  void addFailedConnectCB(std::function<void()> callback,
                          ArListPos::Pos position = ArListPos::LAST);
  /// The disconnect-normally list, taking any callable; an empty function is ignored.
  void addDisconnectNormallyCB(std::function<void()> callback,
                               ArListPos::Pos position = ArListPos::LAST);
  /// The disconnect-on-error list, taking any callable; an empty function is ignored.
  void addDisconnectOnErrorCB(std::function<void()> callback,
                              ArListPos::Pos position = ArListPos::LAST);

  /// Per status packet read by the cycle (runAsync), on the cycle thread, with the status
  /// that packet made, in order, each packet once (statusPackets +1 from one call to the
  /// next; the handshake's packet comes before the cycle and is not passed). No lock of the
  /// library is held: it may send commands, and it should return well within the robot's
  /// period (100 ms), which it delays. Returns an id for removeStatusCB (0 for an empty
  /// function).
  int addStatusCB(std::function<void(const ArRobotStatus&)> callback);
  /// Removes a status callback; once this returns it is not invoked again (unless this is
  /// called from inside it, which is allowed). False for an unknown id. No status callback
  /// runs after stopRunning or Aria::shutdown has returned, nor after destruction.
  bool removeStatusCB(int id);

  /// The stream to talk through; not owned. Refused (false, and one line to the log) while
  /// the robot is connected or connecting: call stopRunning first.
  bool setDeviceConnection(ArDeviceConnection* connection);

  /// Runs the connection handshake on the calling thread (about 10 s at most against a silent
  /// server). True: connected, the connect callbacks have run. False: the failed-connect
  /// callbacks have run and one line on standard error says why.
  bool blockingConnect();
  /// Why the last blockingConnect failed: the reason of its one line (e.g. "no answer to SYNC0
  /// from 127.0.0.1 port 8101 within 1 s"); empty after a successful one or before any.
  std::string getLastConnectError() const;
  /// The kind of that failure: Handshake, or Other (no open link, a shutdown); None when the
  /// last blockingConnect succeeded or none was tried.
  aria::ConnectErrorKind getLastConnectErrorKind() const;

  /// Starts the robot cycle on its own thread and returns at once. The cycle reads the
  /// robot's status, keeps the session alive and, when the link is lost, invokes the
  /// disconnect-on-error callbacks once (on the cycle thread) and ends. With
  /// stopRunIfNotConnected and no connected robot, nothing is started.
  void runAsync(bool stopRunIfNotConnected);

  /// True from a successful blockingConnect until stopRunning or a lost link (which the
  /// cycle declares after 2 s without a valid packet).
  bool isConnected() const;
  /// The robot's name from its answer to SYNC2; empty before the first connection.
  std::string getRobotName() const;
  /// The robot's class from its answer to SYNC2; empty before the first connection.
  std::string getRobotClass() const;
  /// The robot's subclass from its answer to SYNC2; empty before the first connection.
  std::string getRobotSubclass() const;

  /// A command without argument (ArCommands). Any thread; one send, serialised with every
  /// other send. False when not connected or the send failed.
  bool com(std::uint8_t command);
  /// A command with an integer argument, in the command's unit (ArCommands), as com().
  bool comInt(std::uint8_t command, std::int16_t argument);
  /// A command with a string argument (at most 192 bytes are sent), as com().
  bool comStr(std::uint8_t command, const char* argument);
  /// A command with two signed bytes, `high` then `low` in the argument (as VEL2 takes
  /// them: left wheel high, right wheel low), as com().
  bool com2Bytes(std::uint8_t command, std::int8_t high, std::int8_t low);

  // Named motion. Each is one send (any thread; false when not connected or the send
  // failed); arguments are rounded to the protocol's integers and clamped to what it carries
  // (+/-32767, VEL2's +/-127 steps of 20 mm/s); NaN sends 0.

  /// ENABLE 1 / 0: motors on or off. Nothing moves while they are off.
  bool enableMotors(bool on);
  /// VEL: translate at `mmPerSecond` mm/s, negative backwards.
  bool setVelocity(double mmPerSecond);
  /// RVEL: rotate at `degPerSecond` deg/s, counter-clockwise positive.
  bool setRotationalVelocity(double degPerSecond);
  /// VEL2: each wheel's speed in mm/s, sent in steps of 20 mm/s (rounded).
  bool setWheelVelocities(double leftMmPerSecond, double rightMmPerSecond);
  /// MOVE: translate by `mm` mm, negative backwards.
  bool move(double mm);
  /// HEAD: turn to the absolute heading `deg`, degrees counter-clockwise from the odometric
  /// x axis.
  bool setHeading(double deg);
  /// DHEAD: turn by `deg` degrees, counter-clockwise positive.
  bool turnBy(double deg);
  /// SETV: the maximum translational velocity, mm/s.
  bool setMaxVelocity(double mmPerSecond);
  /// SETRV: the maximum rotational velocity, deg/s.
  bool setMaxRotationalVelocity(double degPerSecond);
  /// SETA: translational acceleration in mm/s^2 (negative: the deceleration).
  bool setAcceleration(double mmPerSecond2);
  /// STOP: stop translating and rotating; the motors stay enabled.
  bool stop();
  /// ESTOP: emergency stop.
  bool emergencyStop();
  /// SAY: tones for the buzzer, bytes in pairs of duration (20 ms units) and tone; null or
  /// empty sends no tone.
  bool say(const char* tones);
  /// SETO: the robot's odometric pose back to 0, 0, 0.
  bool resetOdometry();

  /// Motion dead-man, off (0) by default so that programs written for 1.0 behave as before.
  /// The library's own keep-alive (PULSE) keeps the robot's watchdog from ever firing, so a
  /// program that hangs after setVelocity(200) leaves the robot driving. With a timeout of
  /// `ms` milliseconds > 0: while a motion command (VEL, RVEL, VEL2, MOVE, HEAD, DHEAD) is in
  /// force and the program sends no command for `ms`, the library sends STOP and logs one
  /// warning. STOP, ESTOP and ENABLE 0 end a motion command's force. Checked by the cycle
  /// (runAsync) at each status packet, so the stop comes within `ms` plus one period.
  /// A thread waiting in waitForMotion, and a goTo or followPath under way, count as
  /// commanding: the dead-man fires only when the program neither commands nor waits.
  /// Negative values count as 0.
  void setMotionTimeout(int ms);
  /// The dead-man's timeout in ms; 0 when off.
  int getMotionTimeout() const;

  /// The latest status, from any thread, at any time, without waiting for the cycle
  /// (statusPackets and sonarCount 0 before the first connection). x and y follow the
  /// robot's odometry from the value of the first status packet on, across its 15-bit wrap.
  /// The state is reset by each new connection and kept after a disconnection; `received`
  /// and `connected` tell whether it is still fresh.
  ArRobotStatus getStatus() const;
  /// Waits up to `timeoutMs` ms for a status packet newer than the last one this thread got
  /// from this robot (through getStatus or waitForStatus); true when one has arrived (at once
  /// if it already had). False on timeout, or when the link is lost or the robot stopped
  /// meanwhile (at once if it already was). A loop of waits sees each packet at most once.
  /// Not from a status callback: the cycle reads the next packet only once it has returned.
  bool waitForStatus(int timeoutMs);
  /// The same, copying that newest status into `status` when it returns true.
  bool waitForStatus(int timeoutMs, ArRobotStatus& status);

  // Motions that finish. A position motion (move, setHeading, turnBy, goTo, followPath) is
  // tracked from the status stream until it ends; only packets newer than the command count.
  // Reached: within 20 mm of a move's target point (goTo and followPath: their goal
  // tolerance) and 2 degrees of a turn's heading, both wheels standing for 3 packets in a row
  // (a pause of the robot is not arrival). Stalled: the first packet with a stall bit (one
  // already set when the command went out counts from the second packet on).

  /// Waits up to `timeoutMs` ms for the latest position motion to end and says how it did;
  /// at once when it has already ended (again the same result) or none was commanded
  /// (NoMotion). TimedOut leaves the motion running. While a thread waits here the program
  /// counts as commanding for the motion dead-man (setMotionTimeout).
  ArMotionResult waitForMotion(int timeoutMs);
  /// True unless a move, goTo or followPath is under way.
  bool isMoveDone() const;
  /// True unless a setHeading or turnBy (or the final turn of a goTo with a heading) is under
  /// way.
  bool isHeadingDone() const;
  /// STOP, ending the motion under way (and every wait for it) with Cancelled. False when not
  /// connected or the send failed.
  bool cancelMotion();
  /// Waits up to `timeoutMs` ms for a status packet newer than the call for which
  /// `predicate` holds (called on this thread, once per packet seen); true then, with that
  /// status in `status` if not null. False on timeout, a lost link or a stop.
  bool waitUntil(const std::function<bool(const ArRobotStatus&)>& predicate, int timeoutMs,
                 ArRobotStatus* status = nullptr);
  /// Drives to (`xMm`, `yMm`) in the odometric frame, then turns to `headingDeg` (degrees;
  /// NaN: no final turn), as followPath does with the one point.
  bool goTo(double xMm, double yMm, double headingDeg = std::numeric_limits<double>::quiet_NaN(),
            const ArPathOptions& options = {});
  /// Follows the way-points (odometric frame, mm) from where the robot stands, on the cycle
  /// thread at the status rate: pure pursuit (look-ahead 0.8 s of travel, 200 to 500 mm)
  /// commanding VEL and RVEL within the options' maximum speeds, turning in place towards a
  /// point more than 60 degrees off the heading, slowing into the goal (300 mm/s^2), ending
  /// within the goal tolerance of the last point. Obstacle stop: a sonar of the corridor
  /// ahead (the robot's width) reading closer than the stop distance (plus what the robot
  /// covers before the next reading) stops it. Returns once started; false for an empty
  /// path, non-finite numbers, or when not connected.
  bool followPath(const std::vector<ArPathPoint>& points, const ArPathOptions& options = {});
  /// The sonar ring the obstacle stop uses, and how many entries ArRobotStatus::sonarRange
  /// shows from the first packet on (-1 until a sonar reports; at most 32). The default is
  /// robot-sim's ring of 16: 8 front sonars at 90, 50, 30, 10, -10, -30, -50, -90 degrees on
  /// a circle of 130 mm round (80, 0), 8 rear at -90, -130, -150, -170, 170, 150, 130, 90
  /// round (-80, 0). Applies from the next connection (the count) and the next goTo.
  void setSonarRing(const std::vector<ArSonarMount>& mounts);
  /// The sonar ring in use.
  std::vector<ArSonarMount> getSonarRing() const;
  /// The robot's obstacle stop distance, mm (default 300), used by goTo and followPath
  /// unless their options give one; 0 turns the stop off. Negative values count as 0.
  void setObstacleStopDistance(double mm);
  /// The robot's obstacle stop distance, mm.
  double getObstacleStopDistance() const;
  /// A word for a motion result: "reached", "stalled", "obstacle", "cancelled",
  /// "superseded", "timed out", "link lost", "no motion".
  static const char* motionResultName(ArMotionResult result);

  /// Stops the cycle (joining its thread unless called on it). With doDisconnect and a
  /// connected robot: sends CLOSE, closes the stream and invokes the disconnect-normally
  /// callbacks on the calling thread. Safe at any time, repeatedly, and from callbacks.
  /// CLOSE goes out first; a callback still running on the cycle is then waited for 3 s at
  /// most, after which it is left to return on its own (no other starts) and one warning is
  /// logged.
  void stopRunning(bool doDisconnect = true);

 private:
  friend struct aria_detail::Access;
  aria_detail::RobotImpl* impl_;
};

/// The process-wide part of the library: signal handling, shutdown, where messages go.
class ARIA_API Aria {
 public:
  /// How init() handles signals.
  enum SigHandleMethod {
    SIGHANDLE_SINGLE = 0,  ///< installs nothing (accepted for compatibility)
    SIGHANDLE_THREAD = 1,  ///< SIGINT, SIGTERM and SIGHUP close every robot and end the process
    SIGHANDLE_NONE = 2     ///< installs nothing
  };

  /// With SIGHANDLE_THREAD, SIGINT, SIGTERM and SIGHUP end the process: every connected robot
  /// is sent CLOSE, one line goes through the log function (standard error by default) and the
  /// process ends with status 128 + the signal number. A handler records the signal; the
  /// library thread waiting at that moment (a connect, a robot's cycle) does the rest, or else
  /// the next library wait or Aria::shutdown, which then does not return. The handler does not
  /// restart interrupted calls, so a program blocked outside the library (a write to a full
  /// pipe) gets EINTR and goes on to one of those. A signal caught before exit() also decides
  /// the status there; one after exit() has begun changes nothing: the status always matches
  /// the line. Call it from the main thread before starting threads of one's own. Other
  /// methods install nothing; the two booleans change nothing. Later calls do nothing.
  static void init(SigHandleMethod method = SIGHANDLE_THREAD, bool initSockets = true,
                   bool sigHandleExitNotShutdown = true);

  /// Stops every robot's cycle and closes every session (sending CLOSE) without invoking any
  /// callback. Idempotent; callable from a callback on any thread. When it returns, no
  /// callback runs any more and no connect attempt is left under way, except one that
  /// overran the 3 s each robot waits for it after its CLOSE (logged; none starts after).
  static void shutdown();

  /// How serious a message of the library is.
  enum LogLevel {
    LOG_ERROR = 0,    ///< something failed (a connection, a send)
    LOG_WARNING = 1,  ///< the library acted on its own (a lost link, the motion dead-man)
    LOG_INFO = 2      ///< for the record
  };
  /// Receives each of the library's diagnostic lines (without a newline), e.g. LOG_ERROR and
  /// "aria: robot: no answer to SYNC0 from 127.0.0.1 port 8101 within 1 s".
  using LogFunction = std::function<void(LogLevel level, const char* line)>;
  /// Routes the library's messages to `function`; an empty one restores the default, one
  /// line each on standard error for LOG_ERROR and LOG_WARNING (LOG_INFO lines, one when a
  /// robot connects and one when its connection is closed, reach only a log function). Any thread,
  /// any time. Calls are one at a time, on whichever thread the library reports from; once this
  /// returns, the previous function is not called again (unless this is called from inside it,
  /// which is allowed). The function must not block for long: a caught signal waits at most 1 s for
  /// it before writing to standard error itself.
  static void setLogFunction(LogFunction function);
};
