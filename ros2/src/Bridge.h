// The driver's DDS side: one participant configured as rmw_cyclonedds configures a ROS 2
// node's, the writers of the robot's topics, and the readers of the commands. Publishing is
// safe from any thread (the robot's cycle, the main loop); the command callbacks run on
// Cyclone's receive threads and never after the destructor has returned.
#pragma once

#include <Aria.h>
#include <dds/dds.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace ros2 {

struct BridgeConfig {
  std::string ns;           // normalised: "" or "/a/b"
  std::string framePrefix;  // put in front of every frame
  std::uint32_t domain = 0;
  bool stamped = false;  // /cmd_vel is TwistStamped
  bool jazzy = false;    // Range with Jazzy's variance
  double trackMm = 330;  // for the angular speed when the robot reports none
};

struct Commands {
  std::function<void(double metresPerSecond, double radiansPerSecond)> velocity;
  std::function<void(bool on)> motors;
};

// What /diagnostics says about the link, besides the latest status.
struct LinkReport {
  bool connected = false;
  std::string robot;    // the robot's name, "" before the first connection
  std::string link;     // "tcp HOST:PORT" or "serial DEVICE"
  std::string message;  // why it is not connected, or ""
};

class Bridge {
 public:
  // Throws std::runtime_error (one line) when DDS cannot be set up.
  Bridge(BridgeConfig config, Commands commands);
  ~Bridge();
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  // /odom, /tf, /battery_state, the sonar; from the robot's cycle thread.
  void publishStatus(const ArRobotStatus& status);
  // /diagnostics.
  void publishDiagnostics(const LinkReport& link, const ArRobotStatus& status);

  dds_entity_t participant() const { return participant_; }

 private:
  dds_entity_t writer(const std::string& rosRelative, const dds_topic_descriptor_t* type,
                      const struct QosSpec& qos);
  dds_entity_t reader(const std::string& rosRelative, const dds_topic_descriptor_t* type,
                      const struct QosSpec& qos, void (*onData)(dds_entity_t, void*));
  void publishTfStatic();
  static void onCmdVel(dds_entity_t reader, void* self);
  static void onMotorState(dds_entity_t reader, void* self);

  BridgeConfig config_;
  Commands commands_;
  dds_topic_descriptor_t jazzyRange_;
  dds_entity_t participant_ = 0;
  dds_entity_t odom_ = 0, tf_ = 0, tfStatic_ = 0, battery_ = 0, sonar_ = 0, diagnostics_ = 0;
  std::vector<dds_entity_t> ranges_;
};

}  // namespace ros2
