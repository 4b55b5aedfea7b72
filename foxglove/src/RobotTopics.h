// What robot-foxglove publishes: its channels (topics, schemas) and the JSON messages made
// from the library's status; lengths in metres and angles as quaternions, as Foxglove's
// schemas have them. No I/O.
#pragma once

#include <Aria.h>

#include <cstdint>
#include <string>
#include <vector>

#include "foxws/Server.h"

namespace robotfox {

// Channel ids, from 1.
enum ChannelId : std::uint32_t {
  TransformsChannel = 1,
  OdometryPoseChannel,
  SonarChannel,
  StatusChannel,
  LogChannel
};

// /robot/tf, /robot/odom_pose, /robot/sonar, /robot/status, /log.
std::vector<foxws::Channel> channels();

// What the status message says beside the packet.
struct Extra {
  std::string name;  // the robot's, from its answer to SYNC2
  std::string link;  // e.g. "tcp 127.0.0.1:8101"
  double statusPerSecond = 0;
  double teleopPerSecond = 0;  // teleop messages taken
  bool teleop = false;         // moving at a teleop velocity
};

// The messages of one status packet, stamped `ns` (Unix epoch), for the channels `wanted`
// (indexed by id) is true for. Sonar readings at `noEchoMm` or beyond are no echo.
std::vector<foxws::Message> statusMessages(const ArRobotStatus& s,
                                           const std::vector<ArSonarMount>& ring,
                                           const Extra& extra, std::uint64_t ns,
                                           const std::vector<bool>& wanted, int noEchoMm);

// A line of the library or of robot-foxglove on /log (level: Foxglove's, 2 info, 3 warning,
// 4 error).
foxws::Message logMessage(int level, const std::string& text, std::uint64_t ns);

}  // namespace robotfox
