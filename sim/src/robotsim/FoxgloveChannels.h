// What robot-sim publishes to Foxglove, apart from the WebSocket transport: the channels
// (topics, schemas) and the JSON messages made from the view's state. Lengths in metres and
// angles as quaternions, as Foxglove's schemas have them; nothing here does I/O.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "foxws/Server.h"
#include "foxws/Twist.h"
#include "robotsim/EventLog.h"
#include "robotsim/ViewBoard.h"

namespace robotsim::foxglove {

enum class Topic { Transforms, Pose, OdometryPose, Sonar, Status, World, Log };

struct Channel {
  std::uint32_t id = 0;
  std::string topic;
  std::string schemaName;
  Topic kind = Topic::Status;
  int robot = -1;  // -1: the world's and the log's channels
};

// /world and /log, then per robot K: /robotK/tf, /pose, /odom_pose, /sonar, /status;
// ids from 1 in that order.
std::vector<Channel> channels(std::size_t robots);

// What the server advertises for them, with their JSON Schemas.
std::vector<foxws::Channel> advertised(const std::vector<Channel>& channels);

using Message = foxws::Message;

// A clock that turns robot-sim's seconds since start into the Unix epoch's nanoseconds.
struct Epoch {
  std::uint64_t startNs = 0;
  std::uint64_t at(double secondsSinceStart) const;
};

// Every robot channel's message for one state of the board, and a log message per event;
// only for the channels `wanted` (indexed by id) is true for, when it is not empty.
std::vector<Message> frameMessages(const ViewBoard::Frame& frame,
                                   const std::vector<Channel>& channels, const Epoch& epoch,
                                   const std::vector<bool>& wanted = {});

// The walls (lines) and obstacles (boxes) as one scene entity in "world", from the view's
// world JSON.
Message worldMessage(const std::string& worldJson, std::uint32_t channel, std::uint64_t ns);

// The velocity a teleop client publishes on /robotK/cmd_vel (linear.x m/s, angular.z rad/s),
// as the view's drive command takes it (mm/s, deg/s); nullopt with `why` set when the JSON
// is not such a message.
using Velocity = foxws::Velocity;
std::optional<Velocity> parseVelocity(std::string_view json, std::string& why);
// K of "/robotK/cmd_vel", or -1.
int teleopRobot(std::string_view topic);

}  // namespace robotsim::foxglove
