/*
 * Turns robot status packets into ROS 2 messages, serialises messages to CDR and supplies the
 * schema text that describes those bytes. StatusToRos::convert() keeps the odometry running from
 * packet to packet, and an encode() overload writes a message field by field. definition() builds
 * the schema from a table of .msg texts. CDR carries no field names, so the write order in the
 * encoders and the field order in the table have to agree; a change to one needs the same change
 * in the other.
 */
#include "Ros2Messages.h"

#include <cmath>
#include <map>
#include <numbers>
#include <set>
#include <sstream>
#include <stdexcept>

#include "Cdr.h"
#include "robotsim/Robot.h"

namespace record::ros2msg {
namespace {

// The stamp's two fields go straight into the stream, because a nested message adds no bytes of
// its own in CDR. The same holds for the other structs below.
void put(CdrWriter& w, const Header& h) {
  w.put(h.stamp.sec);
  w.put(h.stamp.nanosec);
  w.putString(h.frameId);
}
void put(CdrWriter& w, const Vector3& v) {
  w.put(v.x);
  w.put(v.y);
  w.put(v.z);
}
void put(CdrWriter& w, const Quaternion& q) {
  w.put(q.x);
  w.put(q.y);
  w.put(q.z);
  w.put(q.w);
}
// A fixed-size array has no length in front, unlike the sequence below, where an empty vector
// still writes its length of 0.
void put(CdrWriter& w, const std::array<double, 36>& a) {
  for (const double v : a) w.put(v);
}
void put(CdrWriter& w, const std::vector<float>& v) {
  w.putLength(v.size());
  for (const float f : v) w.put(f);
}

// The ROS 2 .msg files of the types used here (comments left out), fully qualified.
const std::map<std::string, std::string, std::less<>>& msgFiles() {
  // Built on the first call and shared afterwards. Keys have the form "pkg/Name", without "msg".
  // Lines with "=" are constants: they belong to the schema but are not encoded.
  static const std::map<std::string, std::string, std::less<>> files{
      {"builtin_interfaces/Time", "int32 sec\nuint32 nanosec\n"},
      {"std_msgs/Header", "builtin_interfaces/Time stamp\nstring frame_id\n"},
      {"geometry_msgs/Point", "float64 x\nfloat64 y\nfloat64 z\n"},
      {"geometry_msgs/Vector3", "float64 x\nfloat64 y\nfloat64 z\n"},
      {"geometry_msgs/Quaternion", "float64 x 0\nfloat64 y 0\nfloat64 z 0\nfloat64 w 1\n"},
      {"geometry_msgs/Pose",
       "geometry_msgs/Point position\ngeometry_msgs/Quaternion orientation\n"},
      {"geometry_msgs/PoseWithCovariance", "geometry_msgs/Pose pose\nfloat64[36] covariance\n"},
      {"geometry_msgs/Twist", "geometry_msgs/Vector3 linear\ngeometry_msgs/Vector3 angular\n"},
      {"geometry_msgs/TwistWithCovariance", "geometry_msgs/Twist twist\nfloat64[36] covariance\n"},
      {"geometry_msgs/Transform",
       "geometry_msgs/Vector3 translation\ngeometry_msgs/Quaternion rotation\n"},
      {"geometry_msgs/TransformStamped",
       "std_msgs/Header header\nstring child_frame_id\ngeometry_msgs/Transform transform\n"},
      {"nav_msgs/Odometry",
       "std_msgs/Header header\nstring child_frame_id\ngeometry_msgs/PoseWithCovariance pose\n"
       "geometry_msgs/TwistWithCovariance twist\n"},
      {"tf2_msgs/TFMessage", "geometry_msgs/TransformStamped[] transforms\n"},
      {"sensor_msgs/Range",
       "std_msgs/Header header\nuint8 ULTRASOUND=0\nuint8 INFRARED=1\nuint8 radiation_type\n"
       "float32 field_of_view\nfloat32 min_range\nfloat32 max_range\nfloat32 range\n"},
      {"sensor_msgs/BatteryState",
       "uint8 POWER_SUPPLY_STATUS_UNKNOWN=0\nuint8 POWER_SUPPLY_STATUS_CHARGING=1\n"
       "uint8 POWER_SUPPLY_STATUS_DISCHARGING=2\nuint8 POWER_SUPPLY_STATUS_NOT_CHARGING=3\n"
       "uint8 POWER_SUPPLY_STATUS_FULL=4\nuint8 POWER_SUPPLY_HEALTH_UNKNOWN=0\n"
       "uint8 POWER_SUPPLY_HEALTH_GOOD=1\nuint8 POWER_SUPPLY_HEALTH_OVERHEAT=2\n"
       "uint8 POWER_SUPPLY_HEALTH_DEAD=3\nuint8 POWER_SUPPLY_HEALTH_OVERVOLTAGE=4\n"
       "uint8 POWER_SUPPLY_HEALTH_UNSPEC_FAILURE=5\nuint8 POWER_SUPPLY_HEALTH_COLD=6\n"
       "uint8 POWER_SUPPLY_HEALTH_WATCHDOG_TIMER_EXPIRE=7\n"
       "uint8 POWER_SUPPLY_HEALTH_SAFETY_TIMER_EXPIRE=8\nuint8 POWER_SUPPLY_TECHNOLOGY_UNKNOWN=0\n"
       "uint8 POWER_SUPPLY_TECHNOLOGY_NIMH=1\nuint8 POWER_SUPPLY_TECHNOLOGY_LION=2\n"
       "uint8 POWER_SUPPLY_TECHNOLOGY_LIPO=3\nuint8 POWER_SUPPLY_TECHNOLOGY_LIFE=4\n"
       "uint8 POWER_SUPPLY_TECHNOLOGY_NICD=5\nuint8 POWER_SUPPLY_TECHNOLOGY_LIMN=6\n"
       "std_msgs/Header header\nfloat32 voltage\nfloat32 temperature\nfloat32 current\n"
       "float32 charge\nfloat32 capacity\nfloat32 design_capacity\nfloat32 percentage\n"
       "uint8 power_supply_status\nuint8 power_supply_health\nuint8 power_supply_technology\n"
       "bool present\nfloat32[] cell_voltage\nfloat32[] cell_temperature\nstring location\n"
       "string serial_number\n"},
  };
  return files;
}

// The complex types a .msg file's fields name, in order.
std::vector<std::string> usedTypes(const std::string& text) {
  // Takes the first word of each line, cuts an array suffix and keeps names with a slash.
  // "geometry_msgs/TransformStamped[] transforms" gives "geometry_msgs/TransformStamped", while
  // "float64[36] covariance" gives "float64" and is dropped. Repeats stay in: Twist yields Vector3
  // twice.
  std::vector<std::string> out;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    std::string type = line.substr(0, line.find(' '));
    type = type.substr(0, type.find('['));
    if (type.find('/') != std::string::npos) out.push_back(type);
  }
  return out;
}

// Depth first, each type once, as rosbag2 orders them.
void appendUsed(const std::string& text, std::set<std::string>& seen, std::string& out) {
  // For Odometry this appends Header, Time, PoseWithCovariance, Pose, Point, Quaternion,
  // TwistWithCovariance, Twist and Vector3; the second Vector3 is skipped through seen.
  for (const std::string& type : usedTypes(text)) {
    if (!seen.insert(type).second) continue;
    // Throws std::out_of_range if a nested type is not in the table, so a new message needs
    // entries for everything it uses.
    const std::string& used = msgFiles().at(type);
    out.append(80, '=');
    out += "\nMSG: ";
    out += type;
    out += '\n';
    out += used;
    appendUsed(used, seen, out);
  }
}

}  // namespace

// 1'500'000'000 ns becomes sec 1 and nanosec 500'000'000. The seconds have to fit the message's
// int32, up to 2'147'483'647.
Time timeOf(std::uint64_t unixNs) {
  return {static_cast<std::int32_t>(unixNs / 1'000'000'000U),
          static_cast<std::uint32_t>(unixNs % 1'000'000'000U)};
}

// A rotation about z alone; a quaternion holds half the angle. A quarter turn, pi/2, gives z and w
// of about 0.7071 each.
Quaternion yaw(double radians) { return {0, 0, std::sin(radians / 2), std::cos(radians / 2)}; }

// Position, orientation and covariance together form the schema's PoseWithCovariance, and the two
// velocities with theirs the TwistWithCovariance, which is why each covariance directly follows
// its values.
std::string encode(const Odometry& m) {
  CdrWriter w;
  put(w, m.header);
  w.putString(m.childFrameId);
  put(w, m.position);
  put(w, m.orientation);
  put(w, m.poseCovariance);
  put(w, m.linear);
  put(w, m.angular);
  put(w, m.twistCovariance);
  return w.bytes();
}

std::string encode(const std::vector<TransformStamped>& transforms) {
  CdrWriter w;
  // TFMessage is a single sequence: the count, then the transforms one after the other. An empty
  // vector is a valid message with count 0.
  w.putLength(transforms.size());
  for (const TransformStamped& t : transforms) {
    put(w, t.header);
    w.putString(t.childFrameId);
    put(w, t.translation);
    put(w, t.rotation);
  }
  return w.bytes();
}

std::string encode(const Range& m) {
  CdrWriter w;
  put(w, m.header);
  w.put(m.radiationType);
  w.put(m.fieldOfView);
  w.put(m.minRange);
  w.put(m.maxRange);
  w.put(m.range);
  return w.bytes();
}

std::string encode(const BatteryState& m) {
  CdrWriter w;
  put(w, m.header);
  // Listed in the schema's order, from voltage to percentage. Fields that nobody set go out as
  // NaN, their default.
  for (const float f : {m.voltage, m.temperature, m.current, m.charge, m.capacity, m.designCapacity,
                        m.percentage}) {
    w.put(f);
  }
  w.put(m.powerSupplyStatus);
  w.put(m.powerSupplyHealth);
  w.put(m.powerSupplyTechnology);
  w.put(m.present);
  put(w, m.cellVoltage);
  put(w, m.cellTemperature);
  w.putString(m.location);
  w.putString(m.serialNumber);
  return w.bytes();
}

std::string definition(std::string_view type) {
  // "pkg/msg/Name" is stored, and referred to inside the files, as "pkg/Name".
  const auto slash = type.find("/msg/");
  // The short form "nav_msgs/Odometry" is refused as well; callers pass the full name with
  // "/msg/".
  if (slash == std::string_view::npos) throw std::out_of_range(std::string(type));
  // For "nav_msgs/msg/Odometry" the match is at 8, and skipping the 5 characters of "/msg/" leaves
  // "nav_msgs/Odometry".
  const std::string name =
      std::string(type.substr(0, slash)) + "/" + std::string(type.substr(slash + 5));
  const auto it = msgFiles().find(name);
  if (it == msgFiles().end()) throw std::out_of_range(std::string(type));
  std::string out = it->second;
  // Starts with the type itself, whose text already stands at the top without a separator.
  std::set<std::string> seen{name};
  appendUsed(it->second, seen, out);
  return out;
}

// Call it with the packets of a session in order, and reset() before another session: the position
// is a sum over all packets since the first.
StatusToRos::Messages StatusToRos::convert(const proto::StatusPacket& s, std::uint64_t unixNs) {
  Messages m;
  const Time stamp = timeOf(unixNs);
  // The first packet's counters become the reference, so its own delta is 0 and the robot starts
  // at the origin wherever its counters stood. Only this packet fills tfStatic; later ones leave
  // it empty.
  if (!started_) {
    started_ = true;
    lastX_ = s.xPos;
    lastY_ = s.yPos;
    xMm_ = yMm_ = 0;
    for (int i = 0; i < robotsim::Robot::kSonarCount; ++i) {
      const robotsim::SonarMount& mount = robotsim::Robot::sonarMount(i);
      m.tfStatic.push_back({{stamp, "base_link"},
                            "sonar_" + std::to_string(i),
                            {mount.x / 1000, mount.y / 1000, 0},
                            yaw(mount.angle)});
    }
  }
  // The difference is taken before lastX_ and lastY_ move on. Summing differences lets the
  // position grow beyond what the wrapping counters can hold.
  xMm_ += proto::odometryDelta(lastX_, s.xPos);
  yMm_ += proto::odometryDelta(lastY_, s.yPos);
  lastX_ = s.xPos;
  lastY_ = s.yPos;
  // A full turn is 4096 units, so thPos 1024 is pi/2.
  const double th = s.thPos * 2 * std::numbers::pi / 4096;

  Odometry& o = m.odometry;
  o.header = {stamp, "odom"};
  o.childFrameId = "base_link";
  o.position = {xMm_ / 1000, yMm_ / 1000, 0};
  o.orientation = yaw(th);
  // The mean of the wheel speeds, and mm/s to m/s, in one division: 300 and 500 give 0.4 m/s.
  o.linear.x = (s.leftVel + s.rightVel) / 2000.0;
  // Tests whether the packet has a rotVel, so a reported 0 is used as it is. It is in degrees per
  // second. Without it the wheels decide: 200 left and 365 right differ by 165 mm/s, which over
  // the 330 mm track is 0.5 rad/s, positive for a left turn.
  o.angular.z = s.rotVel ? *s.rotVel * std::numbers::pi / 180 : (s.rightVel - s.leftVel) / kTrackMm;
  // Planar odometry: z, roll and pitch are not measured.
  constexpr double kKnown = 1e-3, kUnknown = 1e6;
  for (std::size_t i = 0; i < 6; ++i) {
    const double c = (i == 2 || i == 3 || i == 4) ? kUnknown : kKnown;
    // The matrix is 6x6 in rows, so i * 7 walks its diagonal: 0, 7, 14, 21, 28, 35 for x, y, z,
    // roll, pitch, yaw. The other cells stay 0.
    o.poseCovariance[i * 7] = c;
    o.twistCovariance[i * 7] = c;
  }
  // Copied from the odometry so that /tf and /odom agree exactly in time and pose.
  m.tf.push_back({o.header, o.childFrameId, o.position, o.orientation});

  m.battery.header = {stamp, "base_link"};
  // Both fields count tenths of a volt, so 125 is 12.5 V; batteryX10 wins when the packet has it.
  m.battery.voltage = static_cast<float>((s.batteryX10 ? *s.batteryX10 : s.battery) / 10.0);
  constexpr std::uint8_t kUnknownStatus = 0, kCharging = 1, kDischarging = 2;
  // A missing or negative state is unknown, 0 is discharging, and every positive value counts as
  // charging.
  m.battery.powerSupplyStatus = !s.chargeState || *s.chargeState < 0 ? kUnknownStatus
                                : *s.chargeState == 0                ? kDischarging
                                                                     : kCharging;

  for (const proto::SonarReading& r : s.sonar) {
    Range range;
    // The same naming as the tfStatic frames, so a reading finds its sensor's place by its number.
    range.header = {stamp, "sonar_" + std::to_string(r.number)};
    range.fieldOfView = kSonarFieldOfViewRad;
    range.minRange = kSonarMinRangeM;
    range.maxRange = kSonarMaxRangeM;
    // 4999 mm is reported as 4.999 m, while 5000 and more mean no echo and become infinity.
    // Readings below minRange are passed on unchanged.
    range.range = r.range >= kNoEchoMm ? std::numeric_limits<float>::infinity()
                                       : static_cast<float>(r.range) / 1000.0F;
    m.sonar.push_back({r.number, std::move(range)});
  }
  return m;
}

}  // namespace record::ros2msg
