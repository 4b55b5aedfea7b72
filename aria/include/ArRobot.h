/// @file
/// ArRobot: a robot, its connection, cycle thread, callbacks and commands. Part of <aria/Aria.h>,
/// which includes it; include that.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>
#include "ArBase.h"
#include "ArCommands.h"
#include "ArConnect.h"
#include "ArConnections.h"
#include "ArMotion.h"
#include "ArRobotStatus.h"

/// A robot: its connection, its cycle thread, its callbacks and its commands.
///
/// Units: mm, mm/s, mm/s^2, degrees and deg/s in every command and status field, timeouts in
/// milliseconds; the two status fields in radians say so (`heading`, `headingSetpoint`, kept
/// from 2.0; `headingDeg` and `headingSetpointDeg` are their twins in degrees).
/// @headerfile Aria.h <aria/Aria.h>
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
