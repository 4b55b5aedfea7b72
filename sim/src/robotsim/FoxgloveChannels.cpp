/*
 * Turns view snapshots and the world's JSON into timestamped Foxglove messages. channels numbers
 * the topics; advertised and frameMessages both take that list and must get the same one for their
 * ids to agree. worldMessage builds the walls and obstacles apart from the frames. Positions come
 * in millimetres and leave in metres, and times are seconds since the start placed on an Epoch.
 * Per-robot messages are written as text by Writer, while log and world messages go through a
 * Record. The last two functions serve the way back, from a topic name and its payload to a robot
 * index and a velocity.
 */
#include "robotsim/FoxgloveChannels.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <numbers>
#include <string_view>

#include "foxws/Encoding.h"
#include "foxws/Twist.h"
#include "robotsim/Robot.h"

namespace robotsim::foxglove {
namespace {

using foxws::appendFloat;
using foxws::base64;
using foxws::joined;

#include "robotsim/FoxgloveSchemas.inc"

// robot-sim's own: what a robot's status packets and the emulator say about it.
constexpr std::string_view kStatusSchema = R"json({
"title":"robotsim.Status","type":"object",
"properties":{
"timestamp":{"type":"object","properties":{"sec":{"type":"integer","minimum":0},"nsec":{"type":"integer","minimum":0,"maximum":999999999}},"required":["sec","nsec"]},
"robot":{"type":"integer","minimum":0,"description":"index K"},
"name":{"type":"string"},
"port":{"type":"integer","minimum":0,"description":"TCP port; 0 on a serial line"},
"connected":{"type":"boolean","description":"a client program holds the robot"},
"session":{"type":"string","enum":["wait","handshake","open"]},
"battery_volts":{"type":"number"},
"left_velocity_mm_s":{"type":"integer"},
"right_velocity_mm_s":{"type":"integer"},
"motors":{"type":"boolean"},
"sonar":{"type":"boolean"},
"stall_bits":{"type":"integer","minimum":0,"maximum":65535,"description":"bit 0 left stall, 1-7 rear bumpers, 8 right stall, 9-15 front bumpers"},
"left_stall":{"type":"boolean"},
"right_stall":{"type":"boolean"},
"bumpers":{"type":"integer","minimum":0,"maximum":16383,"description":"rear bumpers in bits 0-6, front in 7-13"},
"status_per_second":{"type":"number"},
"commands_per_second":{"type":"number"},
"last_command":{"type":"string"},
"teleop":{"type":"boolean","description":"moving at a drive command of the view or of Foxglove"}
},
"required":["timestamp","robot","name","port","connected","session","battery_volts","left_velocity_mm_s","right_velocity_mm_s","motors","sonar","stall_bits","left_stall","right_stall","bumpers","status_per_second","commands_per_second","last_command","teleop"]})json";

// The switch has no default, so a compiler that checks enum switches can point out a Topic added
// without a schema; the empty string serves only a value outside the enum.
std::string schemaOf(Topic kind) {
  switch (kind) {
    case Topic::Transforms: return joined(kFrameTransformsSchema);
    case Topic::Pose:
    case Topic::OdometryPose: return joined(kPoseInFrameSchema);
    case Topic::Sonar: return joined(kPointCloudSchema);
    case Topic::World: return joined(kSceneUpdateSchema);
    case Topic::Log: return joined(kLogSchema);
    case Topic::Status: return std::string(kStatusSchema);
  }
  return {};
}

// Splits nanoseconds into whole seconds and the rest: 1'500'000'000 gives sec 1 and nsec
// 500'000'000. Writer::stamp must keep the same split.
Record stamp(std::uint64_t ns) {
  return {{"sec", ns / 1'000'000'000U}, {"nsec", ns % 1'000'000'000U}};
}

Record vector3(double x, double y, double z = 0) { return {{"x", x}, {"y", y}, {"z", z}}; }

// A turn of th about the z axis as a unit quaternion, hence the half angles: a quarter turn gives
// z and w of about 0.707 each.
Record yaw(double th) {
  return {{"x", 0.0}, {"y", 0.0}, {"z", std::sin(th / 2)}, {"w", std::cos(th / 2)}};
}

Record pose(double xM, double yM, double th) {
  return {{"position", vector3(xM, yM)}, {"orientation", yaw(th)}};
}

std::string robotFrame(int k, std::string_view leaf) {
  return "robot" + std::to_string(k) + "/" + std::string(leaf);
}

// The robot channels' messages, 20 times a second per robot, written straight into their
// text: a JSON tree per message cost more than the rest of the server.
class Writer {
 public:
  Writer& raw(std::string_view s) {
    out_ += s;
    return *this;
  }
  // Shortest round trip, as nlohmann's dump; null for what JSON has no number for.
  Writer& num(double v) {
    if (!std::isfinite(v)) return raw("null");
    // The longest shortest-form double, such as -2.2250738585072014e-308, takes 24 characters, so
    // to_chars cannot run out of room and its error code needs no check. The text is not
    // zero-terminated, hence the append up to r.ptr.
    char b[32];
    const auto r = std::to_chars(b, b + sizeof b, v);
    out_.append(b, r.ptr);
    return *this;
  }
  Writer& integer(std::int64_t v) {
    // The longest value, the lowest 64-bit integer, takes 20 characters with its sign.
    char b[24];
    const auto r = std::to_chars(b, b + sizeof b, v);
    out_.append(b, r.ptr);
    return *this;
  }
  Writer& boolean(bool v) { return raw(v ? "true" : "false"); }
  Writer& str(std::string_view v) {
    // Printable ASCII without quotes or backslashes needs no escaping and is copied as it is. Any
    // other text takes the slower way through a Record, which escapes it and replaces invalid
    // UTF-8 instead of throwing.
    const bool plain = std::all_of(v.begin(), v.end(), [](char c) {
      const auto u = static_cast<unsigned char>(c);
      return u >= 0x20 && u < 0x80 && c != '"' && c != '\\';
    });
    if (plain) {
      out_ += '"';
      out_ += v;
      out_ += '"';
      return *this;
    }
    return raw(Record(std::string(v)).dump(-1, ' ', false, Record::error_handler_t::replace));
  }
  Writer& stamp(std::uint64_t ns) {
    return raw("{\"sec\":")
        .integer(static_cast<std::int64_t>(ns / 1'000'000'000U))
        .raw(",\"nsec\":")
        .integer(static_cast<std::int64_t>(ns % 1'000'000'000U))
        .raw("}");
  }
  Writer& vector3(double x, double y) {
    return raw("{\"x\":").num(x).raw(",\"y\":").num(y).raw(",\"z\":0}");
  }
  Writer& yaw(double th) {
    return raw("{\"x\":0,\"y\":0,\"z\":")
        .num(std::sin(th / 2))
        .raw(",\"w\":")
        .num(std::cos(th / 2))
        .raw("}");
  }
  Writer& pose(double xM, double yM, double th) {
    return raw("{\"position\":").vector3(xM, yM).raw(",\"orientation\":").yaw(th).raw("}");
  }
  // Moves the text out rather than copying it, so this must be the last call on a Writer.
  std::shared_ptr<const std::string> done() {
    return std::make_shared<const std::string>(std::move(out_));
  }

 private:
  std::string out_;
};

// The pose of the robot in its odometric frame: what its odometry reads.
Pose odometryPose(const RobotView& r) {
  // Takes the offset from the odometry origin and turns it back by the origin's heading. With the
  // origin at 1000, 0 facing a quarter turn left and the robot at 1000, 500, dx is 0 and dy 500,
  // which reads as x 500, y 0: straight ahead. remainder keeps the heading within half a turn
  // either way, so it does not grow as the robot spins.
  const Pose& o = r.odometryOrigin;
  const double dx = r.x - o.x, dy = r.y - o.y;
  const double c = std::cos(o.th), s = std::sin(o.th);
  return {c * dx + s * dy, -s * dx + c * dy, std::remainder(r.th - o.th, 2 * std::numbers::pi)};
}

// Adds one transform object without a separator; the caller writes the commas and the enclosing
// array, and passes lengths already in metres.
void transform(Writer& w, std::uint64_t ns, const std::string& parent, const std::string& child,
               double xM, double yM, double th) {
  w.raw("{\"timestamp\":")
      .stamp(ns)
      .raw(",\"parent_frame_id\":")
      .str(parent)
      .raw(",\"child_frame_id\":")
      .str(child)
      .raw(",\"translation\":")
      .vector3(xM, yM)
      .raw(",\"rotation\":")
      .yaw(th)
      .raw("}");
}

// Echoes only: a sonar that saw nothing within its range has no point.
std::shared_ptr<const std::string> sonarCloud(const RobotView& r, int k, std::uint64_t ns) {
  // Three little pieces per echo, x, y and z as 4-byte floats, make the 12 bytes that point_stride
  // and the field offsets below declare; change them together. With no echo at all the cloud is
  // still sent, with empty data.
  std::string data;
  for (std::size_t i = 0; i < r.sonarRange.size() && i < Robot::kSonarCount; ++i) {
    const int range = r.sonarRange[i];
    if (range >= Robot::kNoEcho) continue;
    const SonarMount& m = Robot::sonarMount(static_cast<int>(i));
    // The echo lies range millimetres from the mount along the mount's angle, in the robot's own
    // frame: a mount at 100, 0 facing ahead with a range of 1000 gives x 1.1 m. That is why the
    // cloud names base_link as its frame and has a zero pose.
    appendFloat(data, static_cast<float>((m.x + range * std::cos(m.angle)) / 1000));
    appendFloat(data, static_cast<float>((m.y + range * std::sin(m.angle)) / 1000));
    appendFloat(data, 0.0F);
  }
  Writer w;
  w.raw("{\"timestamp\":")
      .stamp(ns)
      .raw(",\"frame_id\":")
      .str(robotFrame(k, "base_link"))
      .raw(",\"pose\":")
      .pose(0, 0, 0)
      .raw(
          ",\"point_stride\":12,\"fields\":[{\"name\":\"x\",\"offset\":0,\"type\":7},"
          "{\"name\":\"y\",\"offset\":4,\"type\":7},{\"name\":\"z\",\"offset\":8,\"type\":7}],"
          "\"data\":\"")
      .raw(base64(data))
      .raw("\"}");
  return w.done();  // type 7: float32
}

std::shared_ptr<const std::string> status(const RobotView& r, int k, std::pair<double, double> rate,
                                          std::uint64_t ns) {
  // The packed word is split as the schema describes, closing the gap that the right stall bit
  // leaves between the bumper groups. With 0x0202, bits 1 and 9 are set: the rear part gives 1,
  // the front part 1 << 7 = 128, so bumpers reads 129 and both stalls are false.
  const unsigned bits = r.stallBits;
  Writer w;
  w.raw("{\"timestamp\":")
      .stamp(ns)
      .raw(",\"robot\":")
      .integer(k)
      .raw(",\"name\":")
      .str(r.name)
      .raw(",\"port\":")
      .integer(r.port)
      .raw(",\"connected\":")
      .boolean(r.connected)
      .raw(",\"session\":")
      .str(r.session)
      .raw(",\"battery_volts\":")
      .num(r.battery)
      .raw(",\"left_velocity_mm_s\":")
      .integer(r.leftVelocity)
      .raw(",\"right_velocity_mm_s\":")
      .integer(r.rightVelocity)
      .raw(",\"motors\":")
      .boolean(r.motors)
      .raw(",\"sonar\":")
      .boolean(r.sonar)
      .raw(",\"stall_bits\":")
      .integer(bits)
      .raw(",\"left_stall\":")
      .boolean((bits & 1U) != 0)
      .raw(",\"right_stall\":")
      .boolean((bits & 0x100U) != 0)
      .raw(",\"bumpers\":")
      .integer(((bits >> 1) & 0x7FU) | (((bits >> 9) & 0x7FU) << 7))
      .raw(",\"status_per_second\":")
      .num(std::round(rate.first * 10) / 10)
      .raw(",\"commands_per_second\":")
      .num(std::round(rate.second * 10) / 10)
      .raw(",\"last_command\":")
      .str(r.lastCommand)
      .raw(",\"teleop\":")
      .boolean(r.viewDriven)
      .raw("}");
  return w.done();
}

// Foxglove's levels: 1 debug, 2 info, 3 warning. Packets are many and routine.
int logLevel(const std::string& event) {
  if (event == "packet") return 1;
  if (event == "drop" || event == "discard" || event == "idle" || event == "handshake_timeout" ||
      event == "watchdog") {
    return 3;
  }
  return 2;
}

// The replace handler matters because event text can hold bytes that are not UTF-8, on which the
// default dump throws.
std::shared_ptr<const std::string> dumped(const Record& r) {
  return std::make_shared<const std::string>(
      r.dump(-1, ' ', false, Record::error_handler_t::replace));
}

}  // namespace

std::uint64_t Epoch::at(double secondsSinceStart) const {
  // Times before the start count as the start, since a negative number must not be converted to
  // unsigned. 1.5 seconds gives startNs + 1'500'000'000.
  return startNs + static_cast<std::uint64_t>(std::llround(std::max(0.0, secondsSinceStart) * 1e9));
}

// Ids run from 1 in the order of the list: the world is 1, the log 2, and robot k has 3 + 5k to 7
// + 5k, so robot 1's transforms are channel 8. The shared topics come first, which keeps a robot's
// ids the same however many robots there are. Their robot index of -1 marks them as belonging to
// none.
std::vector<Channel> channels(std::size_t robots) {
  std::vector<Channel> out;
  std::uint32_t id = 1;
  out.push_back({id++, "/world", "foxglove.SceneUpdate", Topic::World, -1});
  out.push_back({id++, "/log", "foxglove.Log", Topic::Log, -1});
  for (std::size_t k = 0; k < robots; ++k) {
    const int robot = static_cast<int>(k);
    const std::string prefix = "/robot" + std::to_string(k);
    out.push_back({id++, prefix + "/tf", "foxglove.FrameTransforms", Topic::Transforms, robot});
    out.push_back({id++, prefix + "/pose", "foxglove.PoseInFrame", Topic::Pose, robot});
    out.push_back(
        {id++, prefix + "/odom_pose", "foxglove.PoseInFrame", Topic::OdometryPose, robot});
    out.push_back({id++, prefix + "/sonar", "foxglove.PointCloud", Topic::Sonar, robot});
    out.push_back({id++, prefix + "/status", "robotsim.Status", Topic::Status, robot});
  }
  return out;
}

std::vector<foxws::Channel> advertised(const std::vector<Channel>& channels) {
  std::vector<foxws::Channel> out;
  out.reserve(channels.size());
  for (const Channel& c : channels) out.push_back({c.id, c.topic, c.schemaName, schemaOf(c.kind)});
  return out;
}

std::vector<Message> frameMessages(const ViewBoard::Frame& frame,
                                   const std::vector<Channel>& channels, const Epoch& epoch,
                                   const std::vector<bool>& wanted) {
  std::vector<Message> out;
  const std::uint64_t ns = epoch.at(frame.snapshot.t);
  const auto& robots = frame.snapshot.robots;
  for (const Channel& c : channels) {
    // wanted is indexed by channel id, not by position in the list. Empty means that every channel
    // is wanted; an id past its end counts as unwanted.
    if (!wanted.empty() && (c.id >= wanted.size() || !wanted[c.id])) continue;
    if (c.kind == Topic::Log) {
      // The log sends one message per event, so a frame can yield none or several, each stamped
      // with the event's own time instead of the snapshot's.
      for (const Record& e : frame.events) {
        const std::string event = e.value("event", "");
        std::string text = event;
        for (const auto& [key, value] : e.items()) {
          // The event name already opens the text, and the time goes into the timestamp. An event
          // "drop" with port 8101 becomes the text "drop port=8101" under the name
          // "robot-sim:8101".
          if (key == "event" || key == "seq" || key == "t") continue;
          text += " " + key + "=" + (value.is_string() ? value.get<std::string>() : value.dump());
        }
        Record log{{"timestamp", stamp(epoch.at(e.value("t", 0.0)))},
                   {"level", logLevel(event)},
                   {"message", text},
                   {"name", e.contains("port") ? "robot-sim:" + e["port"].dump() : "robot-sim"},
                   {"file", ""},
                   {"line", 0}};
        out.push_back({c.id, epoch.at(e.value("t", 0.0)), dumped(log)});
      }
      continue;
    }
    // Passes over the world channel, whose index is -1, and robots that the snapshot does not
    // hold, before the index is used.
    if (c.robot < 0 || static_cast<std::size_t>(c.robot) >= robots.size()) continue;
    const RobotView& r = robots[static_cast<std::size_t>(c.robot)];
    const int k = c.robot;
    std::shared_ptr<const std::string> message;
    switch (c.kind) {
      case Topic::Transforms: {
        // Two links form the chain world, odom, base_link. The first places the odometry origin in
        // the world and the second the robot relative to it, so together they give the robot's
        // world pose.
        const Pose o = r.odometryOrigin, p = odometryPose(r);
        const std::string odom = robotFrame(k, "odom");
        Writer w;
        w.raw("{\"transforms\":[");
        transform(w, ns, "world", odom, o.x / 1000, o.y / 1000, o.th);
        w.raw(",");
        transform(w, ns, odom, robotFrame(k, "base_link"), p.x / 1000, p.y / 1000, p.th);
        message = w.raw("]}").done();
        break;
      }
      case Topic::Pose:
        message = Writer{}
                      .raw("{\"timestamp\":")
                      .stamp(ns)
                      .raw(",\"frame_id\":\"world\",\"pose\":")
                      .pose(r.x / 1000, r.y / 1000, r.th)
                      .raw("}")
                      .done();
        break;
      case Topic::OdometryPose: {
        const Pose p = odometryPose(r);
        message = Writer{}
                      .raw("{\"timestamp\":")
                      .stamp(ns)
                      .raw(",\"frame_id\":")
                      .str(robotFrame(k, "odom"))
                      .raw(",\"pose\":")
                      .pose(p.x / 1000, p.y / 1000, p.th)
                      .raw("}")
                      .done();
        break;
      }
      case Topic::Sonar: message = sonarCloud(r, k, ns); break;
      case Topic::Status: {
        // rates may be shorter than the list of robots; a robot without an entry reports zero for
        // both.
        const auto rate = static_cast<std::size_t>(k) < frame.rates.size()
                              ? frame.rates[static_cast<std::size_t>(k)]
                              : std::pair<double, double>{};
        message = status(r, k, rate, ns);
        break;
      }
      // Log channels have gone on above and channels() gives the world no robot, so these cases
      // mainly keep the switch complete. They must not fall out of it, as message would be null.
      case Topic::World:
      case Topic::Log: continue;
    }
    out.push_back({c.id, ns, std::move(message)});
  }
  return out;
}

// Throws nlohmann's exceptions when the text is not JSON or lacks the walls, the obstacles or
// their corners.
Message worldMessage(const std::string& worldJson, std::uint32_t channel, std::uint64_t ns) {
  const Record world = Record::parse(worldJson);
  const Record white{{"r", 0.85}, {"g", 0.85}, {"b", 0.85}, {"a", 1.0}};
  Record points = Record::array();
  for (const Record& w : world.at("walls")) {
    // In a line list each two points in turn make a separate segment, so a wall's two ends must
    // stay next to each other: two walls give four points and two unconnected lines.
    points.push_back(
        vector3(w.at("from")[0].get<double>() / 1000, w.at("from")[1].get<double>() / 1000));
    points.push_back(
        vector3(w.at("to")[0].get<double>() / 1000, w.at("to")[1].get<double>() / 1000));
  }
  Record lines = Record::array();
  constexpr int kLineList = 2;
  if (!points.empty()) {
    lines.push_back({{"type", kLineList},
                     {"pose", pose(0, 0, 0)},
                     {"thickness", 0.03},
                     {"scale_invariant", false},
                     {"points", std::move(points)},
                     {"color", white},
                     {"colors", Record::array()},
                     {"indices", Record::array()}});
  }
  Record cubes = Record::array();
  constexpr double kHeightM = 0.3;
  for (const Record& o : world.at("obstacles")) {
    // Opposite corners become a centre and a size, as a cube needs them: 1000, 2000 to 2000, 2600
    // gives the centre 1.5, 2.3 and a size of 1.0 by 0.6 m.
    const double x0 = o.at("min")[0].get<double>() / 1000, y0 = o.at("min")[1].get<double>() / 1000;
    const double x1 = o.at("max")[0].get<double>() / 1000, y1 = o.at("max")[1].get<double>() / 1000;
    Record p = pose((x0 + x1) / 2, (y0 + y1) / 2, 0);
    // The position is the cube's middle, so half the height puts its base on the floor at z 0.
    p["position"]["z"] = kHeightM / 2;
    cubes.push_back({{"pose", std::move(p)},
                     {"size", vector3(x1 - x0, y1 - y0, kHeightM)},
                     {"color", {{"r", 0.6}, {"g", 0.45}, {"b", 0.3}, {"a", 1.0}}}});
  }
  // A zero lifetime means that the entity does not expire, and with its fixed id a later update
  // replaces it instead of adding a second world.
  Record entity{{"timestamp", stamp(ns)},
                {"frame_id", "world"},
                {"id", "world"},
                {"lifetime", {{"sec", 0}, {"nsec", 0}}},
                {"frame_locked", true},
                {"metadata", Record::array()},
                {"arrows", Record::array()},
                {"cubes", std::move(cubes)},
                {"spheres", Record::array()},
                {"cylinders", Record::array()},
                {"lines", std::move(lines)},
                {"triangles", Record::array()},
                {"texts", Record::array()},
                {"models", Record::array()}};
  const Record update{{"deletions", Record::array()}, {"entities", {std::move(entity)}}};
  return {channel, ns, dumped(update)};
}

int teleopRobot(std::string_view topic) {
  constexpr std::string_view kHead = "/robot", kTail = "/cmd_vel";
  // The length test leaves at least one character for the index and keeps head and tail from
  // overlapping.
  if (topic.size() <= kHead.size() + kTail.size() || !topic.starts_with(kHead) ||
      !topic.ends_with(kTail)) {
    return -1;
  }
  const std::string_view digits =
      topic.substr(kHead.size(), topic.size() - kHead.size() - kTail.size());
  int k = -1;
  // from_chars stops at the first character that is no digit, so end must be the end of the text:
  // "/robot12/cmd_vel" gives 12, while "1x" and "01" are refused. The result is not compared with
  // the number of robots; that is left to the caller.
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), k);
  if (ec != std::errc{} || end != digits.data() + digits.size() || k < 0 ||
      (digits.size() > 1 && digits.front() == '0')) {
    return -1;
  }
  return k;
}

std::optional<Velocity> parseVelocity(std::string_view json, std::string& why) {
  return foxws::parseTwist(json, Robot::kMaxTransVel, Robot::kMaxRotVel, why);
}

}  // namespace robotsim::foxglove
