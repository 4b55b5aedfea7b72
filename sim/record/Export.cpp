/*
 * Turns a recording's JSON lines into an MCAP file in one pass. The input is loaded in decoded
 * form and also kept as raw text, so that events can be copied with their original fields. Byte
 * lines go to a raw channel first; complete frames are then decoded into JSON or ROS 2 messages
 * according to the profile. Odometry state runs from status packet to status packet and restarts
 * at a connect event, so lines must be handled in file order. The output grows under a temporary
 * name and takes its final name only after it has been finished, synced and closed.
 */
#include "Export.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>
#include <fstream>
#include <numbers>
#include <optional>

#include "AriaVersion.h"
#include "Mcap.h"
#include "Ros2Messages.h"
#include "arproto/Packet.h"
#include "arproto/Status.h"
#include "robotsim/Recording.h"
#include "robotsim/Session.h"

namespace record {
namespace {

using robotsim::Record;
using robotsim::RecordingError;

#include "robotsim/FoxgloveSchemas.inc"

// N is deduced from the array, so a schema may be split into however many pieces its include file
// uses.
template <std::size_t N>
std::string joined(const std::string_view (&pieces)[N]) {
  std::string out;
  for (const std::string_view p : pieces) out += p;
  return out;
}

constexpr std::string_view kEventSchema =
    R"json({"title":"robot_record.Event","description":"A line of the recording that is not bytes, as written there without its time","type":"object","properties":{"event":{"type":"string"}},"required":["event"]})json";

// Every property is required, so the object exportMcap builds for /robot0/status must carry
// exactly these names; change both together.
constexpr std::string_view kStatusSchema = R"json({
"title":"robot.Status","description":"A status packet from the robot","type":"object",
"properties":{
"timestamp":{"type":"object","properties":{"sec":{"type":"integer","minimum":0},"nsec":{"type":"integer","minimum":0,"maximum":999999999}},"required":["sec","nsec"]},
"type":{"type":"integer","description":"0x32 stopped, 0x33 moving"},
"battery_volts":{"type":"number"},
"left_velocity_mm_s":{"type":"integer"},
"right_velocity_mm_s":{"type":"integer"},
"motors":{"type":"boolean"},
"sonar":{"type":"boolean"},
"stall_bits":{"type":"integer","minimum":0,"maximum":65535,"description":"bit 0 left stall, 1-7 rear bumpers, 8 right stall, 9-15 front bumpers"},
"sonar_ranges_mm":{"type":"object","additionalProperties":{"type":"integer"},"description":"the readings in this packet, by sonar number"}
},
"required":["timestamp","type","battery_volts","left_velocity_mm_s","right_velocity_mm_s","motors","sonar","stall_bits","sonar_ranges_mm"]})json";

// "argument" is required too, which is why a command without one is written with null instead of
// leaving the key out.
constexpr std::string_view kCommandSchema = R"json({
"title":"robot.Command","description":"A command packet from the client","type":"object",
"properties":{
"timestamp":{"type":"object","properties":{"sec":{"type":"integer","minimum":0},"nsec":{"type":"integer","minimum":0,"maximum":999999999}},"required":["sec","nsec"]},
"command":{"type":"integer","minimum":0,"maximum":255},
"name":{"type":"string"},
"argument":{"description":"the integer argument, or the argument bytes in hex, or null"}
},
"required":["timestamp","command","name","argument"]})json";

// Splits nanoseconds so that nsec stays below one second: 1'700'000'000'250'000'000 gives sec
// 1700000000 and nsec 250000000.
Record stamp(std::uint64_t ns) {
  return {{"sec", ns / 1'000'000'000U}, {"nsec", ns % 1'000'000'000U}};
}

// A unit quaternion for a turn of `th` radians about z, hence the half angles: pi gives z 1 and w
// about 0.
Record yaw(double th) {
  return {{"x", 0.0}, {"y", 0.0}, {"z", std::sin(th / 2)}, {"w", std::cos(th / 2)}};
}

// The client's and the robot's odometry across the 15-bit wrap, from the first status packet.
struct Odometry {
  // Until this is set, lastX and lastY hold no reading and must not be used for a difference.
  bool started = false;
  std::uint16_t lastX = 0, lastY = 0;
  double x = 0, y = 0;  // mm
};

// Compact output on one line. Invalid UTF-8 is replaced instead of throwing, so a damaged string
// cannot stop the export.
std::string dump(const Record& r) {
  return r.dump(-1, ' ', false, Record::error_handler_t::replace);
}

// The QoS a ROS 2 publisher of the topic would offer, in rosbag2's form (rmw's enumerations:
// history unknown, reliability 1 reliable or 2 best effort, durability 1 transient local or 2
// volatile, liveliness automatic, no deadline or lifespan): what `ros2 bag play` offers again.
std::string offeredQos(bool reliable, bool transientLocal) {
  // The leading newlines and the indentation nest sec and nsec under the key written just before,
  // so the text stays valid YAML.
  constexpr std::string_view kInfinite = "\n    sec: 2147483647\n    nsec: 4294967295";
  std::string out = "- history: 3\n  depth: 0\n  reliability: ";
  out += reliable ? "1" : "2";
  out += "\n  durability: ";
  out += transientLocal ? "1" : "2";
  out += "\n  deadline:";
  out += kInfinite;
  out += "\n  lifespan:";
  out += kInfinite;
  out += "\n  liveliness: 1\n  liveliness_lease_duration:";
  out += kInfinite;
  out += "\n  avoid_ros_namespace_conventions: false";
  return out;
}

// The ros2 profile's channels; a sonar's is added at its first reading.
class Ros2Channels {
 public:
  // Each channel() call uses mcap_ and schemas_, and members are initialised in declaration order,
  // so those two must stay declared above the channel ids.
  explicit Ros2Channels(McapWriter& mcap)
      : mcap_(mcap),
        odom_(channel("nav_msgs/msg/Odometry", "/odom", true, false)),
        tf_(channel("tf2_msgs/msg/TFMessage", "/tf", true, false)),
        tfStatic_(channel("tf2_msgs/msg/TFMessage", "/tf_static", true, true)),
        battery_(channel("sensor_msgs/msg/BatteryState", "/battery_state", true, false)) {}

  // Everything derived from one status packet shares its sequence and time, which lets a reader
  // match it with the raw packet.
  void write(std::uint32_t sequence, std::uint64_t ns, const ros2msg::StatusToRos::Messages& m) {
    if (!m.tfStatic.empty()) {
      mcap_.message(tfStatic_, sequence, ns, ns, ros2msg::encode(m.tfStatic));
    }
    mcap_.message(odom_, sequence, ns, ns, ros2msg::encode(m.odometry));
    mcap_.message(tf_, sequence, ns, ns, ros2msg::encode(m.tf));
    mcap_.message(battery_, sequence, ns, ns, ros2msg::encode(m.battery));
    for (const auto& [number, range] : m.sonar) {
      // The 0 is a placeholder, replaced at once when the number is new. The channel record goes
      // straight to the file while messages wait in the open chunk, so it still precedes the first
      // message that uses it.
      auto [it, added] = ranges_.try_emplace(number, 0);
      if (added) {
        it->second = channel("sensor_msgs/msg/Range", "/sonar/range_" + std::to_string(number),
                             false, false);
      }
      mcap_.message(it->second, sequence, ns, ns, ros2msg::encode(range));
    }
  }

 private:
  std::uint16_t channel(const std::string& type, const std::string& topic, bool reliable,
                        bool transientLocal) {
    // One schema per type: /tf and /tf_static share the id registered by whichever comes first.
    auto [it, added] = schemas_.try_emplace(type, 0);
    if (added) it->second = mcap_.addSchema(type, "ros2msg", ros2msg::definition(type));
    return mcap_.addChannel(it->second, topic, "cdr",
                            {{"offered_qos_profiles", offeredQos(reliable, transientLocal)}});
  }

  McapWriter& mcap_;
  std::map<std::string, std::uint16_t> schemas_;
  std::uint16_t odom_, tf_, tfStatic_, battery_;
  std::map<int, std::uint16_t> ranges_;
};

}  // namespace

void exportMcap(const std::string& in, const std::string& out, Profile profile) {
  const robotsim::Recording recording = robotsim::loadRecording(in);
  // The header and the events whole, as loadRecording keeps only what a replay needs.
  std::ifstream file(in);
  std::string text;
  std::getline(file, text);
  // Parsing without exceptions gives a discarded value for bad JSON, which fails is_object() below
  // and ends in the same error as a missing start.
  const Record header = Record::parse(text, nullptr, false);
  const auto start = header.is_object() && header.contains("start") && header["start"].is_string()
                         ? robotsim::parseUtc(header["start"].get<std::string>())
                         : std::nullopt;
  if (!start) throw RecordingError(in + ":1: the header has no valid \"start\" time (UTC)");
  // The header is kept as element 0, so the line numbered n in the recording is lines[n - 1].
  std::vector<std::string> lines{text};
  while (std::getline(file, text)) lines.push_back(text);

  // The same directory means the same file system, so the final rename can replace `out` in one
  // step. O_TRUNC drops whatever an interrupted run left here.
  const std::string partial = out + ".partial";
  const int fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throw std::runtime_error(out + ": cannot create: " + std::strerror(errno));
  // Tells the handler below whether the descriptor is still its to close; a second close could hit
  // a number already reused elsewhere.
  bool closed = false;
  try {
    const bool ros2 = profile == Profile::Ros2;
    McapWriter mcap(fd, out, ros2 ? "ros2" : "", "robot-record " ARIA_VERSION_STRING);
    // The default profile's records in the order they always had.
    std::uint16_t pose = 0, tf = 0, status = 0, command = 0;
    if (!ros2) {
      pose = mcap.addSchema("foxglove.PoseInFrame", "jsonschema", joined(kPoseInFrameSchema));
      tf = mcap.addSchema("foxglove.FrameTransforms", "jsonschema", joined(kFrameTransformsSchema));
      status = mcap.addSchema("robot.Status", "jsonschema", kStatusSchema);
      command = mcap.addSchema("robot.Command", "jsonschema", kCommandSchema);
    }
    // Ids follow the order of the calls: this schema is 5 after the four above, but 1 in the ros2
    // profile.
    const auto event = mcap.addSchema("robot_record.Event", "jsonschema", kEventSchema);
    // Indexed by direction, then 0 for a packet and 1 for other bytes. Both kinds share a topic
    // and differ only in their metadata; schema 0 means the bytes have none.
    const std::uint16_t raw[2][2] = {
        {mcap.addChannel(0, "/raw/c2r", "application/octet-stream", {{"kind", "packet"}}),
         mcap.addChannel(0, "/raw/c2r", "application/octet-stream", {{"kind", "raw"}})},
        {mcap.addChannel(0, "/raw/r2c", "application/octet-stream", {{"kind", "packet"}}),
         mcap.addChannel(0, "/raw/r2c", "application/octet-stream", {{"kind", "raw"}})}};
    const auto events = mcap.addChannel(event, "/recording/events", "json");
    std::uint16_t odomPose = 0, transforms = 0, statuses = 0, commands = 0;
    // Optional because constructing it already writes schemas and channels, which the default
    // profile must not contain.
    std::optional<Ros2Channels> rosChannels;
    ros2msg::StatusToRos toRos;
    if (ros2) {
      rosChannels.emplace(mcap);
    } else {
      odomPose = mcap.addChannel(pose, "/robot0/odom_pose", "json");
      transforms = mcap.addChannel(tf, "/robot0/tf", "json");
      statuses = mcap.addChannel(status, "/robot0/status", "json");
      commands = mcap.addChannel(command, "/robot0/commands", "json");
    }

    Odometry odo;
    for (const robotsim::RecordedLine& l : recording.lines) {
      // `t` is in seconds after the header's start: 1.25 adds 1'250'000'000 ns. It is rounded
      // because most decimal fractions have no exact binary value and truncation could lose a
      // nanosecond.
      const std::uint64_t ns = *start + static_cast<std::uint64_t>(std::llround(l.t * 1e9));
      const auto sequence = static_cast<std::uint32_t>(l.line);
      if (l.isEvent) {
        // The line is parsed again from its text to keep all its fields. "t" is dropped because
        // the message's log time carries it.
        Record fields = Record::parse(lines.at(l.line - 1));
        fields.erase("t");
        mcap.message(events, sequence, ns, ns, dump(fields));
        if (l.event == "connect") {  // a new session starts its odometry afresh
          odo = {};
          toRos.reset();
        }
        continue;
      }
      const std::string_view bytes(reinterpret_cast<const char*>(l.bytes.data()), l.bytes.size());
      const int dir = l.dir == robotsim::Direction::ClientToRobot ? 0 : 1;
      // Written before any check, so bytes that cannot be decoded are still exported.
      mcap.message(raw[dir][l.packet ? 0 : 1], sequence, ns, ns, bytes);
      // Six bytes is the shortest frame with a body: 3 in front, 1 of body, 2 of checksum. This
      // guarantees that body[0] exists.
      if (!l.packet || l.bytes.size() < 6) continue;
      // A frame: FA FB count, body, two checksum bytes.
      const std::span<const std::uint8_t> body(l.bytes.data() + 3, l.bytes.size() - 5);
      if (dir == 0) {
        // The ros2 profile has no decoded command channel; commands appear there only as raw
        // bytes.
        if (ros2) continue;
        const std::uint8_t number = body[0];
        Record argument = nullptr;
        // An integer argument is a sign byte, then the magnitude with its low byte first: 3B 2C 01
        // is 300 and 1B 2C 01 is -300. Other arguments become hex, and a body of just the command
        // number leaves null.
        if (body.size() == 4 && (body[1] == 0x3B || body[1] == 0x1B)) {
          const int v = body[2] | body[3] << 8;
          argument = body[1] == 0x3B ? v : -v;
        } else if (body.size() > 1) {
          argument = robotsim::hexText(body.subspan(1));
        }
        mcap.message(
            commands, sequence, ns, ns,
            dump({{"timestamp", stamp(ns)},
                  {"command", number},
                  {"name", robotsim::Session::commandName(robotsim::State::Connected, number)},
                  {"argument", argument}}));
        continue;
      }
      const auto s = proto::decodeStatus(body);
      if (!s) continue;  // a SYNC answer or another packet
      if (ros2) {
        // toRos keeps state between packets, so each status must pass through it once and in
        // order.
        rosChannels->write(sequence, ns, toRos.convert(*s, ns));
        continue;
      }
      // The first packet is its own reference, so the position starts at the origin whatever the
      // robot's counters hold.
      if (!odo.started) {
        odo = {true, s->xPos, s->yPos, 0, 0};
      }
      // Summing differences lets x and y grow past the range of the 16-bit fields, which only have
      // to be compared with the previous packet.
      odo.x += proto::odometryDelta(odo.lastX, s->xPos);
      odo.y += proto::odometryDelta(odo.lastY, s->yPos);
      odo.lastX = s->xPos;
      odo.lastY = s->yPos;
      // 4096 units make a full turn, so 1024 is pi/2. Unlike x and y, the heading is used as
      // reported, not relative to the first packet.
      const double th = s->thPos * 2 * std::numbers::pi / 4096;
      // Millimetres to metres: 1500 becomes 1.5.
      const Record position{{"x", odo.x / 1000}, {"y", odo.y / 1000}, {"z", 0.0}};
      mcap.message(odomPose, sequence, ns, ns,
                   dump({{"timestamp", stamp(ns)},
                         {"frame_id", "robot0/odom"},
                         {"pose", {{"position", position}, {"orientation", yaw(th)}}}}));
      // The same pose as a transform. The extra pair of braces makes "transforms" an array of one
      // object; without it the five pairs would become the object itself.
      mcap.message(transforms, sequence, ns, ns,
                   dump({{"transforms",
                          {{{"timestamp", stamp(ns)},
                            {"parent_frame_id", "robot0/odom"},
                            {"child_frame_id", "robot0/base_link"},
                            {"translation", position},
                            {"rotation", yaw(th)}}}}}));
      // Starts as an object so that a packet without readings gives {} and not null, which the
      // schema would refuse. If a number repeats, the last reading stays.
      Record ranges = Record::object();
      for (const proto::SonarReading& r : s->sonar) ranges[std::to_string(r.number)] = r.range;
      mcap.message(statuses, sequence, ns, ns,
                   dump({{"timestamp", stamp(ns)},
                         {"type", s->type},
                         {"battery_volts", s->battery / 10.0},
                         {"left_velocity_mm_s", s->leftVel},
                         {"right_velocity_mm_s", s->rightVel},
                         {"motors", (s->flags & proto::kFlagMotorsEnabled) != 0},
                         {"sonar", (s->flags & proto::kFlagSonarMask) != 0},
                         {"stall_bits", s->stallAndBumpers},
                         {"sonar_ranges_mm", std::move(ranges)}}));
    }
    // Strings are stored without their quotes, other values as JSON text. A header key named
    // "source" would replace the input path set here.
    std::map<std::string, std::string> meta{{"source", in}};
    for (const auto& [key, value] : header.items()) {
      meta[key] = value.is_string() ? value.get<std::string>() : value.dump();
    }
    mcap.metadata("recording", meta);
    mcap.finish();
    // Synced before the rename, so that the final name does not come to stand for contents that
    // are not yet on disk.
    const bool synced = ::fsync(fd) == 0;
    // Set before the call, because the descriptor must not be closed again even when close reports
    // an error.
    closed = true;
    if (::close(fd) != 0 || !synced) {
      throw std::runtime_error(out + ": cannot write: " + std::strerror(errno));
    }
  } catch (...) {
    if (!closed) ::close(fd);
    ::unlink(partial.c_str());
    // Only the temporary file is removed; an `out` from an earlier export has not been touched at
    // this point.
    throw;
  }
  if (::rename(partial.c_str(), out.c_str()) != 0) {
    // Saved first, since unlink may overwrite errno.
    const int e = errno;
    ::unlink(partial.c_str());
    throw std::runtime_error(out + ": cannot write: " + std::strerror(e));
  }
}

}  // namespace record
