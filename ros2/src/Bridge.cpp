/*
 * Publishes the robot's state as ROS 2 messages over Cyclone DDS and hands incoming commands to
 * the callbacks in commands_. The constructor creates the participant, then the writers, then the
 * readers, and sends the fixed sonar transforms once; after that each status packet goes through
 * publishStatus() and the link's state through publishDiagnostics(). Samples are filled with raw
 * pointers into local strings and vectors, which must stay alive and unmoved until dds_write()
 * returns. The participant owns the topics, writers and readers, so deleting it is the whole
 * clean-up.
 */
#include "Bridge.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "Messages.h"
#include "Names.h"
#include "RangeJazzy.h"
#include "RosMsgs.h"

namespace ros2 {
namespace {

// Strings in DDS samples are char*; the samples only borrow them for a write.
char* text(const std::string& s) { return const_cast<char*>(s.c_str()); }

// Lends a vector's storage to a DDS sequence without copying. _release = false marks the buffer as
// not Cyclone's to free; the vector must not grow or go away before the write.
template <typename Seq, typename T>
void borrow(Seq& seq, std::vector<T>& items) {
  seq._maximum = seq._length = static_cast<std::uint32_t>(items.size());
  seq._buffer = items.data();
  seq._release = false;
}

builtin_interfaces_msg_dds__Time_ toTime(const Stamp& s) { return {s.sec, s.nanosec}; }

std::string failure(const std::string& what, dds_return_t rc) {
  return "robot-ros2: " + what + ": " + dds_strretcode(rc);
}

// Cyclone returns either a handle or a negative error code in the same integer, so a failed handle
// doubles as the reason in the message.
void check(dds_entity_t e, const std::string& what) {
  if (e < 0) throw std::runtime_error(failure(what, e));
}

// Humble's type name on Jazzy's layout: rmw_cyclonedds names both sensor_msgs::msg::dds_::Range_.
dds_topic_descriptor_t renamed(const dds_topic_descriptor_t& d, const char* typeName) {
  // Copies pointers, not what they point at: the tables of d and the typeName string must outlive
  // the result.
  return {d.m_size, d.m_align,          d.m_flagset,    d.m_nkeys,
          typeName, d.m_keys,           d.m_nops,       d.m_ops,
          d.m_meta, d.type_information, d.type_mapping, d.restrict_data_representation};
}

}  // namespace

// config_ and commands_ are set before any DDS entity exists, because a listener may use both as
// soon as its reader is created.
Bridge::Bridge(BridgeConfig config, Commands commands)
    : config_(std::move(config)),
      commands_(std::move(commands)),
      jazzyRange_(renamed(sensor_msgs_jazzy_msg_dds__Range__desc,
                          sensor_msgs_msg_dds__Range__desc.m_typename)) {
  dds_qos_t* qos = dds_create_qos();
  dds_qset_userdata(qos, kParticipantUserData, std::strlen(kParticipantUserData));
  participant_ = dds_create_participant(config_.domain, qos, nullptr);
  dds_delete_qos(qos);
  // Checked outside the try below: if this fails there is no participant to delete.
  check(participant_,
        "cannot create a DDS participant on domain " + std::to_string(config_.domain));
  // The destructor does not run for a constructor that throws, so the catch has to delete the
  // participant, and with it whatever was created so far.
  try {
    odom_ = writer("odom", &nav_msgs_msg_dds__Odometry__desc, kDefaultQos);
    tf_ = writer("tf", &tf2_msgs_msg_dds__TFMessage__desc, kTfQos);
    tfStatic_ = writer("tf_static", &tf2_msgs_msg_dds__TFMessage__desc, kTfStaticQos);
    battery_ = writer("battery_state", &sensor_msgs_msg_dds__BatteryState__desc, kDefaultQos);
    sonar_ = writer("sonar", &sensor_msgs_msg_dds__PointCloud2__desc, kSensorQos);
    diagnostics_ =
        writer("diagnostics", &diagnostic_msgs_msg_dds__DiagnosticArray__desc, kDefaultQos);
    // One topic for each sonar, in order: ranges_[i] is the writer of sonar/range_i, and
    // publishStatus() relies on that index.
    ranges_.reserve(kSonarCount);
    for (int i = 0; i < kSonarCount; ++i) {
      ranges_.push_back(writer("sonar/range_" + std::to_string(i),
                               config_.jazzy ? &jazzyRange_ : &sensor_msgs_msg_dds__Range__desc,
                               kSensorQos));
    }
    // The readers come after the writers, as commands can arrive from this point on. Their handles
    // are dropped because the participant keeps them.
    reader("cmd_vel",
           config_.stamped ? &geometry_msgs_msg_dds__TwistStamped__desc
                           : &geometry_msgs_msg_dds__Twist__desc,
           kCmdVelQos, &Bridge::onCmdVel);
    reader("cmd_motor_state", &std_msgs_msg_dds__Bool__desc, kDefaultQos, &Bridge::onMotorState);
    // Written once for each Bridge, so a peer that joins later receives it only through a
    // transient-local kTfStaticQos.
    publishTfStatic();
  } catch (...) {
    dds_delete(participant_);
    throw;
  }
}

// Deleting the participant deletes its readers, which waits for their listeners to return.
Bridge::~Bridge() { dds_delete(participant_); }

// Creates the topic and its writer, or throws. The topic handle is not kept; it goes when the
// participant is deleted.
dds_entity_t Bridge::writer(const std::string& rosRelative, const dds_topic_descriptor_t* type,
                            const QosSpec& qos) {
  const std::string topic = ddsTopic(rosName(config_.ns, rosRelative));
  const dds_entity_t t = dds_create_topic(participant_, type, topic.c_str(), nullptr, nullptr);
  check(t, "cannot create the DDS topic " + topic);
  dds_qos_t* q = dds_create_qos();
  // The 100 ms bound how long a reliable write may block its caller, here the robot's cycle or the
  // main loop.
  dds_qset_reliability(q, qos.reliable ? DDS_RELIABILITY_RELIABLE : DDS_RELIABILITY_BEST_EFFORT,
                       DDS_MSECS(100));
  dds_qset_durability(
      q, qos.transientLocal ? DDS_DURABILITY_TRANSIENT_LOCAL : DDS_DURABILITY_VOLATILE);
  dds_qset_history(q, DDS_HISTORY_KEEP_LAST, qos.depth);
  // Plain CDR (encapsulation 00 01), which every ROS 2 peer reads.
  const dds_data_representation_id_t xcdr1 = DDS_DATA_REPRESENTATION_XCDR1;
  dds_qset_data_representation(q, 1, &xcdr1);
  const dds_entity_t w = dds_create_writer(participant_, t, q, nullptr);
  // The writer has its own copy of the QoS by now. Freeing it before the check means that the
  // throwing path does not leak it.
  dds_delete_qos(q);
  check(w, "cannot create the DDS writer of " + topic);
  return w;
}

// The counterpart of writer() for incoming data; onData is called on a Cyclone thread with this
// Bridge as its second argument.
dds_entity_t Bridge::reader(const std::string& rosRelative, const dds_topic_descriptor_t* type,
                            const QosSpec& qos, void (*onData)(dds_entity_t, void*)) {
  const std::string topic = ddsTopic(rosName(config_.ns, rosRelative));
  const dds_entity_t t = dds_create_topic(participant_, type, topic.c_str(), nullptr, nullptr);
  check(t, "cannot create the DDS topic " + topic);
  dds_qos_t* q = dds_create_qos();
  dds_qset_reliability(q, qos.reliable ? DDS_RELIABILITY_RELIABLE : DDS_RELIABILITY_BEST_EFFORT,
                       DDS_MSECS(100));
  // Volatile whatever qos.transientLocal says: a command written before this reader existed is not
  // replayed to the robot.
  dds_qset_durability(q, DDS_DURABILITY_VOLATILE);
  dds_qset_history(q, DDS_HISTORY_KEEP_LAST, qos.depth);
  dds_listener_t* l = dds_create_listener(this);
  dds_lset_data_available(l, onData);
  // The listener is passed at creation, not attached later, so there is no gap in which data could
  // arrive unnoticed.
  const dds_entity_t r = dds_create_reader(participant_, t, q, l);
  dds_delete_listener(l);
  dds_delete_qos(q);
  check(r, "cannot create the DDS reader of " + topic);
  return r;
}

// Static because Cyclone calls it through a plain C function pointer; self is the this given to
// dds_create_listener().
void Bridge::onCmdVel(dds_entity_t reader, void* self) {
  auto* b = static_cast<Bridge*>(self);
  // A null entry asks dds_take() to lend its own memory, which dds_return_loan() must give back
  // for each sample taken.
  void* samples[1] = {nullptr};
  dds_sample_info_t info;
  // One notification can stand for several samples, so this takes until nothing is left or an
  // error comes back.
  for (;;) {
    const dds_return_t n = dds_take(reader, samples, &info, 1, 1);
    if (n <= 0) break;
    // A sample without valid data only reports a change of state, such as a writer that has gone.
    // Reading it as a Twist would send the robot a speed that nobody asked for.
    if (info.valid_data) {
      // The cast must agree with the type that the constructor gave the reader, and both follow
      // config_.stamped.
      const geometry_msgs_msg_dds__Twist_* twist =
          b->config_.stamped
              ? &static_cast<const geometry_msgs_msg_dds__TwistStamped_*>(samples[0])->twist
              : static_cast<const geometry_msgs_msg_dds__Twist_*>(samples[0]);
      // Copied out first, since twist points into the loan. The loan is then returned before the
      // callback, which may take its time.
      const double vx = twist->linear.x, wz = twist->angular.z;
      dds_return_loan(reader, samples, n);
      b->commands_.velocity(vx, wz);
    } else {
      dds_return_loan(reader, samples, n);
    }
  }
}

void Bridge::onMotorState(dds_entity_t reader, void* self) {
  auto* b = static_cast<Bridge*>(self);
  void* samples[1] = {nullptr};
  dds_sample_info_t info;
  for (;;) {
    const dds_return_t n = dds_take(reader, samples, &info, 1, 1);
    if (n <= 0) break;
    const bool valid = info.valid_data;
    // The order of the && matters: data is read only when the sample is valid.
    const bool on = valid && static_cast<const std_msgs_msg_dds__Bool_*>(samples[0])->data;
    dds_return_loan(reader, samples, n);
    if (valid) b->commands_.motors(on);
  }
}

void Bridge::publishTfStatic() {
  const std::string base = frameName(config_.framePrefix, "base_link");
  // All the names are in place before any pointer to them is taken. Growing the vector later could
  // move short strings, whose characters lie inside the string object.
  std::vector<std::string> frames;
  frames.reserve(kSonarCount);
  for (int i = 0; i < kSonarCount; ++i) {
    frames.push_back(frameName(config_.framePrefix, "sonar_" + std::to_string(i)));
  }
  const auto stamp = toTime(stampOf(std::chrono::system_clock::now()));
  std::vector<geometry_msgs_msg_dds__TransformStamped_> transforms(kSonarCount);
  for (std::size_t i = 0; i < transforms.size(); ++i) {
    const SonarMount& m = sonarRing()[i];
    const Quaternion q = yawToQuaternion(m.yaw);
    transforms[i].header = {stamp, text(base)};
    transforms[i].child_frame_id = text(frames[i]);
    // Each sonar frame has its x axis along the beam. Sonar 0, at 90 degrees, gets x 0.080, y
    // 0.130 and a quaternion with z and w both about 0.707.
    transforms[i].transform = {{m.x, m.y, 0}, {q.x, q.y, q.z, q.w}};
  }
  tf2_msgs_msg_dds__TFMessage_ msg{};
  borrow(msg.transforms, transforms);
  dds_write(tfStatic_, &msg);
}

// Every message made here carries the same stamp, the time the packet was received, so that peers
// can match the pose, the transform and the sonar readings.
void Bridge::publishStatus(const ArRobotStatus& s) {
  const auto stamp = toTime(stampOf(s.received));
  const std::string odomFrame = frameName(config_.framePrefix, "odom");
  const std::string base = frameName(config_.framePrefix, "base_link");
  const Quaternion q = yawToQuaternion(s.heading);
  const BodyTwist v =
      bodyTwist(s.leftVelocity, s.rightVelocity, s.rotationalVelocity, config_.trackMm);
  // The robot's position is in mm and ROS wants metres: 1500 becomes 1.5.
  const double x = s.x / 1000.0, y = s.y / 1000.0;

  nav_msgs_msg_dds__Odometry_ odom{};
  odom.header = {stamp, text(odomFrame)};
  odom.child_frame_id = text(base);
  odom.pose.pose = {{x, y, 0}, {q.x, q.y, q.z, q.w}};
  odom.twist.twist = {{v.linear, 0, 0}, {0, 0, v.angular}};
  // Planar odometry: z, roll and pitch are not measured.
  constexpr double kKnown = 1e-3, kUnknown = 1e6;
  // The covariance is a 6x6 matrix stored by rows, in the order x, y, z, roll, pitch, yaw.
  // Stepping by 7 walks its diagonal (0, 7, 14, 21, 28, 35), and indices 2 to 4 get the large
  // value.
  for (std::size_t i = 0; i < 6; ++i) {
    const double c = (i == 2 || i == 3 || i == 4) ? kUnknown : kKnown;
    odom.pose.covariance[i * 7] = c;
    odom.twist.covariance[i * 7] = c;
  }
  dds_write(odom_, &odom);

  // The same pose as in /odom, sent as the transform from the odom frame to base_link.
  std::vector<geometry_msgs_msg_dds__TransformStamped_> tfs(1);
  tfs[0].header = {stamp, text(odomFrame)};
  tfs[0].child_frame_id = text(base);
  tfs[0].transform = {{x, y, 0}, {q.x, q.y, q.z, q.w}};
  tf2_msgs_msg_dds__TFMessage_ tf{};
  borrow(tf.transforms, tfs);
  dds_write(tf_, &tf);

  constexpr float kNan = std::numeric_limits<float>::quiet_NaN();
  const std::string empty;
  sensor_msgs_msg_dds__BatteryState_ battery{};
  battery.header = {stamp, text(base)};
  battery.voltage = static_cast<float>(s.batteryVolts);
  // NaN is how BatteryState marks a value that is not measured; zero would read as a real one.
  battery.temperature = battery.current = battery.charge = battery.capacity = kNan;
  battery.design_capacity = battery.percentage = kNan;
  battery.power_supply_status = powerSupplyStatus(s.chargeState);
  battery.present = true;
  // The zero-initialised string members are null pointers, so they are pointed at a real empty
  // string.
  battery.location = text(empty);
  battery.serial_number = text(empty);
  dds_write(battery_, &battery);

  // With the sonar off neither the cloud nor any range goes out, so stale readings are not
  // published as new.
  if (!s.sonarEnabled) return;
  std::vector<Point3f> points;
  // Keeps i within ranges_ and the sonar table even if the robot reports more sonars than
  // kSonarCount.
  const int count = std::min(s.sonarCount, kSonarCount);
  for (int i = 0; i < count; ++i) {
    const int r = s.sonarRange[i];
    // Only real echoes become points, so the cloud may hold fewer points than there are sonars, or
    // none; an empty cloud is still published.
    if (r >= 0 && r < kNoEchoMm) points.push_back(sonarPoint(i, r));
  }
  std::vector<std::uint8_t> data(points.size() * sizeof(Point3f));
  if (!points.empty()) std::memcpy(data.data(), points.data(), data.size());
  const std::array<std::string, 3> names = {"x", "y", "z"};
  std::vector<sensor_msgs_msg_dds__PointField_> fields(3);
  constexpr std::uint8_t kFloat32 = 7;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    // Byte offsets 0, 4 and 8, which hold only while Point3f is three packed floats.
    fields[i] = {text(names[i]), static_cast<std::uint32_t>(4 * i), kFloat32, 1};
  }
  sensor_msgs_msg_dds__PointCloud2_ cloud{};
  cloud.header = {stamp, text(base)};
  cloud.height = 1;
  cloud.width = static_cast<std::uint32_t>(points.size());
  borrow(cloud.fields, fields);
  cloud.is_bigendian = false;
  cloud.point_step = sizeof(Point3f);
  cloud.row_step = static_cast<std::uint32_t>(data.size());
  borrow(cloud.data, data);
  cloud.is_dense = true;
  dds_write(sonar_, &cloud);

  // Unlike the cloud, a sonar without an echo still gets a message here; only a negative reading
  // is skipped. 1250 mm goes out as 1.25.
  for (int i = 0; i < count; ++i) {
    const int r = s.sonarRange[i];
    if (r < 0) continue;
    const std::string frame = frameName(config_.framePrefix, "sonar_" + std::to_string(i));
    // No echo is +inf (REP 117).
    const float range =
        r >= kNoEchoMm ? std::numeric_limits<float>::infinity() : static_cast<float>(r) / 1000.0F;
    constexpr std::uint8_t kUltrasound = 0;
    // One struct serves both distros, because the descriptor that the topic was created with
    // decides which members are written.
    sensor_msgs_jazzy_msg_dds__Range_ msg{};
    msg.header = {stamp, text(frame)};
    msg.radiation_type = kUltrasound;
    msg.field_of_view = kSonarFieldOfViewRad;
    msg.min_range = kSonarMinRangeM;
    msg.max_range = kSonarMaxRangeM;
    msg.range = range;
    msg.variance = 0;
    // Humble's layout is Jazzy's without its last member.
    dds_write(ranges_[static_cast<std::size_t>(i)], &msg);
  }
}

void Bridge::publishDiagnostics(const LinkReport& link, const ArRobotStatus& s) {
  // Owns the texts that values points into, so it must not be changed once those pointers are
  // taken.
  std::vector<std::pair<std::string, std::string>> kv = {
      {"connected", link.connected ? "true" : "false"},
      {"link", link.link},
      {"motors enabled", s.motorsEnabled ? "true" : "false"},
      {"stall left", s.stallLeft ? "true" : "false"},
      {"stall right", s.stallRight ? "true" : "false"},
      {"front bumpers", std::to_string(s.frontBumpers)},
      {"rear bumpers", std::to_string(s.rearBumpers)},
      {"stop button", s.stopButton ? "true" : "false"},
      {"battery voltage", std::to_string(s.batteryVolts)},
      {"status packets", std::to_string(s.statusPackets)},
  };
  std::vector<diagnostic_msgs_msg_dds__KeyValue_> values;
  values.reserve(kv.size());
  // By reference on purpose: pointers into copies made for each turn would dangle before the
  // write.
  for (auto& [k, v] : kv) values.push_back({text(k), text(v)});

  std::uint8_t level = kDiagOk;
  std::string message = "connected";
  // The first match wins. A lost link hides the rest, as s may then be out of date; a pressed stop
  // button hides a stall; disabled motors change the message but leave the level at OK.
  if (!link.connected) {
    level = kDiagError;
    message = link.message.empty() ? "not connected" : link.message;
  } else if (s.stopButton || s.stallLeft || s.stallRight || s.frontBumpers != 0 ||
             s.rearBumpers != 0) {
    level = kDiagWarn;
    message = s.stopButton ? "stop button pressed" : "stalled or bumped";
  } else if (!s.motorsEnabled) {
    message = "connected, motors disabled";
  }
  const std::string name = "robot-ros2: robot";
  const std::string hw = link.robot;
  std::vector<diagnostic_msgs_msg_dds__DiagnosticStatus_> status(1);
  status[0].level = level;
  status[0].name = text(name);
  status[0].message = text(message);
  status[0].hardware_id = text(hw);
  borrow(status[0].values, values);
  const std::string frame;
  diagnostic_msgs_msg_dds__DiagnosticArray_ msg{};
  // The current time, not s.received: this is also sent while no packets arrive.
  msg.header = {toTime(stampOf(std::chrono::system_clock::now())), text(frame)};
  borrow(msg.status, status);
  dds_write(diagnostics_, &msg);
}

}  // namespace ros2
