/// @file
/// Position motions: how they end, the sonar ring, paths and their options. Part of <aria/Aria.h>,
/// which includes it; include that.
#pragma once

#include <cstdint>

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
/// @headerfile Aria.h <aria/Aria.h>
struct ArSonarMount {
  double x;      ///< mm ahead of the robot's centre
  double y;      ///< mm to the left of the robot's centre
  double angle;  ///< degrees from straight ahead, counter-clockwise
};

/// A way-point of ArRobot::followPath, in the odometric frame.
/// @headerfile Aria.h <aria/Aria.h>
struct ArPathPoint {
  double x;  ///< mm
  double y;  ///< mm
};

/// How goTo and followPath drive. Designated initialisers pick what differs from the defaults,
/// e.g. `{.maxVelocity = 500, .stopDistance = 0}`.
/// @headerfile Aria.h <aria/Aria.h>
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
