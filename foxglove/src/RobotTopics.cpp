/*
 * Turns one robot status packet into the JSON messages of the channels somebody wants, and
 * describes those channels with their schemas. statusMessages picks the channels and builds each
 * message from small helpers for time, vectors, rotation and the sonar cloud, and dumped makes the
 * shared text that is published. No state is kept between calls, so each message depends on its
 * arguments alone.
 */
#include "RobotTopics.h"

#include <cmath>
#include <nlohmann/json.hpp>
#include <numbers>
#include <string_view>

#include "foxws/Encoding.h"

namespace robotfox {
namespace {

using foxws::appendFloat;
using foxws::base64;
using foxws::joined;

using Json = nlohmann::ordered_json;

#include "robotsim/FoxgloveSchemas.inc"

// The transform, the pose and the cloud must use these same frame names, or a viewer could not
// place the cloud in the odometry frame.
constexpr std::string_view kOdom = "robot/odom", kBase = "robot/base_link";

// Describes what status() builds: a field added, renamed or retyped there must change here too, in
// the properties and in the required list.
constexpr std::string_view kStatusSchema = R"json({
"title":"robotfoxglove.Status","type":"object",
"properties":{
"timestamp":{"type":"object","properties":{"sec":{"type":"integer","minimum":0},"nsec":{"type":"integer","minimum":0,"maximum":999999999}},"required":["sec","nsec"]},
"name":{"type":"string","description":"the robot's name"},
"link":{"type":"string","description":"tcp HOST:PORT or serial DEVICE"},
"connected":{"type":"boolean"},
"battery_volts":{"type":"number"},
"left_velocity_mm_s":{"type":"number"},
"right_velocity_mm_s":{"type":"number"},
"rotational_velocity_deg_s":{"type":["number","null"],"description":"null when the robot does not report it"},
"motors":{"type":"boolean"},
"sonar":{"type":"boolean"},
"stall_bits":{"type":"integer","minimum":0,"maximum":65535,"description":"bit 0 left stall, 1-7 rear bumpers, 8 right stall, 9-15 front bumpers"},
"left_stall":{"type":"boolean"},
"right_stall":{"type":"boolean"},
"front_bumpers":{"type":"integer","minimum":0,"maximum":127},
"rear_bumpers":{"type":"integer","minimum":0,"maximum":127},
"stop_button":{"type":"boolean"},
"status_packets":{"type":"integer","minimum":0},
"status_per_second":{"type":"number"},
"teleop_per_second":{"type":"number"},
"teleop":{"type":"boolean","description":"moving at a Foxglove teleop velocity"}
},
"required":["timestamp","name","link","connected","battery_volts","left_velocity_mm_s","right_velocity_mm_s","rotational_velocity_deg_s","motors","sonar","stall_bits","left_stall","right_stall","front_bumpers","rear_bumpers","stop_button","status_packets","status_per_second","teleop_per_second","teleop"]})json";

Json stamp(std::uint64_t ns) {
  // Whole seconds and the remainder: 1,500,000,000 ns gives sec 1 and nsec 500,000,000.
  return {{"sec", ns / 1'000'000'000U}, {"nsec", ns % 1'000'000'000U}};
}

Json vector3(double x, double y, double z = 0) { return {{"x", x}, {"y", y}, {"z", z}}; }

// A rotation about z by th radians as a unit quaternion: a quarter turn gives z and w of about
// 0.707, and 0 gives the identity, used for the cloud's own pose.
Json yaw(double th) {
  return {{"x", 0.0}, {"y", 0.0}, {"z", std::sin(th / 2)}, {"w", std::cos(th / 2)}};
}

// Echoes only, in base_link: a sonar that saw nothing has no point.
Json sonarCloud(const ArRobotStatus& s, const std::vector<ArSonarMount>& ring, std::uint64_t ns,
                int noEchoMm) {
  std::string data;
  // The packet and the mount list may differ in length, and a reading can be placed only with its
  // mount, so the shorter one decides, with 32 as the upper bound.
  const int count = std::min<int>(s.sonarCount, static_cast<int>(ring.size()));
  for (int i = 0; i < count && i < 32; ++i) {
    const int range = s.sonarRange[i];
    // Skipping leaves i tied to the sonar's number, so later readings still meet their own mounts.
    // A range equal to noEchoMm is skipped too.
    if (range < 0 || range >= noEchoMm) continue;
    const ArSonarMount& m = ring[static_cast<std::size_t>(i)];
    const double a = m.angle * std::numbers::pi / 180;
    // The reading runs from the mount along its angle, then mm become metres: a mount at x 100, y
    // 0, angle 0 with range 900 gives the point (1.0, 0).
    appendFloat(data, static_cast<float>((m.x + range * std::cos(a)) / 1000));
    appendFloat(data, static_cast<float>((m.y + range * std::sin(a)) / 1000));
    appendFloat(data, 0.0F);
  }
  constexpr int kFloat32 = 7;
  // Stride and offsets describe the bytes appended above: three 4-byte floats a point, 12 bytes in
  // all. A change to the appended values must change these as well. With no echoes the data is
  // empty and the message still goes out, which clears the points shown before.
  return {{"timestamp", stamp(ns)},
          {"frame_id", kBase},
          {"pose", {{"position", vector3(0, 0)}, {"orientation", yaw(0)}}},
          {"point_stride", 12},
          {"fields",
           {{{"name", "x"}, {"offset", 0}, {"type", kFloat32}},
            {{"name", "y"}, {"offset", 4}, {"type", kFloat32}},
            {{"name", "z"}, {"offset", 8}, {"type", kFloat32}}}},
          {"data", base64(data)}};
}

Json status(const ArRobotStatus& s, const Extra& e, std::uint64_t ns) {
  // Packs both stall flags and two 7-bit bumper sets into 16 bits. A left stall with rear bumpers
  // 0x03 gives 1 | 6 = 7, and front bumpers 0x01 alone give 0x200. The masks keep an extra bumper
  // bit from spilling into a neighbour's place.
  const unsigned bits =
      (s.stallLeft ? 1U : 0U) | (static_cast<unsigned>(s.rearBumpers & 0x7F) << 1) |
      (s.stallRight ? 0x100U : 0U) | (static_cast<unsigned>(s.frontBumpers & 0x7F) << 9);
  // A value that is not finite becomes null, so the required field is still present.
  Json rot = nullptr;
  if (std::isfinite(s.rotationalVelocity)) rot = s.rotationalVelocity;
  return {{"timestamp", stamp(ns)},
          {"name", e.name},
          {"link", e.link},
          {"connected", s.connected},
          {"battery_volts", s.batteryVolts},
          {"left_velocity_mm_s", s.leftVelocity},
          {"right_velocity_mm_s", s.rightVelocity},
          {"rotational_velocity_deg_s", rot},
          {"motors", s.motorsEnabled},
          {"sonar", s.sonarEnabled},
          {"stall_bits", bits},
          {"left_stall", s.stallLeft},
          {"right_stall", s.stallRight},
          {"front_bumpers", s.frontBumpers & 0x7F},
          {"rear_bumpers", s.rearBumpers & 0x7F},
          {"stop_button", s.stopButton},
          {"status_packets", s.statusPackets},
          {"status_per_second", std::round(e.statusPerSecond * 10) / 10},
          {"teleop_per_second", std::round(e.teleopPerSecond * 10) / 10},
          {"teleop", e.teleop}};
}

std::shared_ptr<const std::string> dumped(const Json& j) {
  // Names and log lines may hold bytes that are not UTF-8; they are replaced, as dump would
  // otherwise throw.
  return std::make_shared<const std::string>(
      j.dump(-1, ' ', false, Json::error_handler_t::replace));
}

}  // namespace

// The ids here are the ones statusMessages and logMessage put on their messages, so a new channel
// needs an entry here and a builder there.
std::vector<foxws::Channel> channels() {
  return {
      {TransformsChannel, "/robot/tf", "foxglove.FrameTransforms", joined(kFrameTransformsSchema)},
      {OdometryPoseChannel, "/robot/odom_pose", "foxglove.PoseInFrame", joined(kPoseInFrameSchema)},
      {SonarChannel, "/robot/sonar", "foxglove.PointCloud", joined(kPointCloudSchema)},
      {StatusChannel, "/robot/status", "robotfoxglove.Status", std::string(kStatusSchema)},
      {LogChannel, "/log", "foxglove.Log", joined(kLogSchema)}};
}

std::vector<foxws::Message> statusMessages(const ArRobotStatus& s,
                                           const std::vector<ArSonarMount>& ring,
                                           const Extra& extra, std::uint64_t ns,
                                           const std::vector<bool>& wanted, int noEchoMm) {
  std::vector<foxws::Message> out;
  // An id beyond the vector's end counts as not wanted, so a short or empty vector is allowed.
  const auto want = [&wanted](std::uint32_t id) { return id < wanted.size() && wanted[id]; };
  // The packet's position is in mm; x = 1500 is published as 1.5 m. The heading goes to yaw()
  // unchanged, in radians.
  const double x = s.x / 1000, y = s.y / 1000;
  if (want(TransformsChannel)) {
    const Json t{{"timestamp", stamp(ns)},
                 {"parent_frame_id", kOdom},
                 {"child_frame_id", kBase},
                 {"translation", vector3(x, y)},
                 {"rotation", yaw(s.heading)}};
    // The schema wants a list of transforms, so the single one is wrapped in an array.
    out.push_back({TransformsChannel, ns, dumped(Json{{"transforms", Json::array({t})}})});
  }
  if (want(OdometryPoseChannel)) {
    const Json p{{"timestamp", stamp(ns)},
                 {"frame_id", kOdom},
                 {"pose", {{"position", vector3(x, y)}, {"orientation", yaw(s.heading)}}}};
    out.push_back({OdometryPoseChannel, ns, dumped(p)});
  }
  if (want(SonarChannel))
    out.push_back({SonarChannel, ns, dumped(sonarCloud(s, ring, ns, noEchoMm))});
  if (want(StatusChannel)) out.push_back({StatusChannel, ns, dumped(status(s, extra, ns))});
  return out;
}

foxws::Message logMessage(int level, const std::string& text, std::uint64_t ns) {
  // The file and line fields are filled with neutral values, as the text comes without a source
  // position.
  const Json log{{"timestamp", stamp(ns)},   {"level", level}, {"message", text},
                 {"name", "robot-foxglove"}, {"file", ""},     {"line", 0}};
  return {LogChannel, ns, dumped(log)};
}

}  // namespace robotfox
