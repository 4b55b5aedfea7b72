/// @file
/// The command numbers of the robot protocol. Part of <aria/Aria.h>, which includes it; include
/// that.
#pragma once

#include <cstdint>
#include "ArBase.h"

/// The commands of the robot protocol, for ArRobot::com, comInt, comStr and com2Bytes.
/// Each name says the argument and its unit; the named calls of ArRobot send most of them.
/// @headerfile Aria.h <aria/Aria.h>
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
