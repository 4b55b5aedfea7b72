/// @file
/// The robot's state as its latest status packet reported it. Part of <aria/Aria.h>, which includes
/// it; include that.
#pragma once

#include <chrono>
#include <cstdint>

/// A copy of the robot's state as its latest status packet reported it. Every field but the
/// sonar comes from that one packet; sonar readings arrive a few per packet, so each entry of
/// sonarRange is the latest reading of that sonar. `connected` is the one field of the moment
/// of the copy.
///
/// ABI: later 2.x releases add fields only by taking them from `reserved`, so the size and
/// every offset stay as they are and a program built against 2.0 keeps working. Fields taken
/// later read as zero from an older library.
/// @headerfile Aria.h <aria/Aria.h>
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
