// robot-record export's ROS 2 messages without I/O: the CDR primitives and messages against
// byte vectors worked out by hand, the schema text, and a status packet's values in ROS units.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <numbers>

#include "Cdr.h"
#include "Ros2Messages.h"
#include "testsupport/Bytes.h"

using record::CdrWriter;
namespace ros = record::ros2msg;

namespace {

// Gives three characters for each byte but the last, two digits and a space. BatteryStateTail
// relies on that to turn offsets into positions in the text.
std::string hex(const std::string& bytes) {
  return testsupport::toHex(
      std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

struct CdrCase {
  const char* name;
  // Writes into a fresh writer, so the first value starts at offset 0 after the encapsulation
  // header.
  std::function<void(CdrWriter&)> write;
  const char* bytes;  // after the encapsulation header
};

// A value is padded with zeros to a multiple of its own size, counted from the end of the
// encapsulation header and not from the start of the buffer. Numbers are little-endian.
const CdrCase kCdrCases[] = {
    {"Nothing", [](CdrWriter&) {}, ""},
    {"Uint32AfterAByteIsAligned",
     [](CdrWriter& w) {
       w.put(std::uint8_t{7});
       // The byte takes offset 0, so three bytes of padding bring this to offset 4.
       w.put(std::uint32_t{0x04030201});
     },
     "07 00 00 00 01 02 03 04"},
    {"DoubleAfterAByteIsAlignedToEight",
     [](CdrWriter& w) {
       w.put(std::uint8_t{1});
       // Seven bytes of padding, from offset 1 to 8. Aligning to four would be enough for a float
       // but not for a double.
       w.put(1.0);
     },
     "01 00 00 00 00 00 00 00 00 00 00 00 00 00 F0 3F"},
    {"StringCountsItsNul", [](CdrWriter& w) { w.putString("ab"); }, "03 00 00 00 61 62 00"},
    {"EmptyStringIsItsNul", [](CdrWriter& w) { w.putString(""); }, "01 00 00 00 00"},
    {"Int16AfterAString",
     [](CdrWriter& w) {
       w.putString("a");
       // The string takes 4 bytes of count, the letter and its NUL, and so ends at offset 6. That
       // is already even, so no padding follows.
       w.put(std::int16_t{-2});
     },
     "02 00 00 00 61 00 FE FF"},
    {"BoolIsOneByteUnaligned",
     [](CdrWriter& w) {
       w.put(std::uint8_t{9});
       w.put(true);
       // The byte and the bool fill offsets 0 and 1, and the float moves up to 4.
       w.put(1.0F);
     },
     "09 01 00 00 00 00 80 3F"},
    {"NegativeInt32", [](CdrWriter& w) { w.put(std::int32_t{-1}); }, "FF FF FF FF"},
    {"SequenceCount",
     [](CdrWriter& w) {
       // The count is a 32-bit number, so the floats after it are already aligned.
       w.putLength(2);
       w.put(0.5F);
       w.put(-2.0F);
     },
     "02 00 00 00 00 00 00 3F 00 00 00 C0"},
    {"InfinityAndNan",
     [](CdrWriter& w) {
       w.put(std::numeric_limits<float>::infinity());
       // The quiet NaN is expected as 7FC00000. An unset percentage in a battery message shows the
       // same bytes.
       w.put(std::numeric_limits<float>::quiet_NaN());
     },
     "00 00 80 7F 00 00 C0 7F"},
};

class Cdr : public ::testing::TestWithParam<CdrCase> {};

TEST_P(Cdr, BytesAsLaidOut) {
  CdrWriter w;
  GetParam().write(w);
  // The header's 01 marks little-endian CDR. The separating space is added only when bytes follow,
  // because hex() leaves none at the end.
  const std::string want =
      std::string("00 01 00 00") + (*GetParam().bytes ? " " : "") + GetParam().bytes;
  EXPECT_EQ(hex(w.bytes()), want);
}

INSTANTIATE_TEST_SUITE_P(Writer, Cdr, ::testing::ValuesIn(kCdrCases),
                         [](const auto& p) { return std::string(p.param.name); });

// The string "s" with its NUL ends at offset 14. The radiation type, left at its default 0
// (ULTRASOUND), sits at 14, the padding at 15 and the first float at 16.
TEST(Ros2Messages, RangeBytes) {
  ros::Range r;
  r.header = {{1, 2}, "s"};
  r.fieldOfView = 0.5F;
  r.minRange = 0.25F;
  r.maxRange = 4.0F;
  r.range = 1.5F;
  // The radiation type's byte, then one of padding before the floats.
  EXPECT_EQ(hex(ros::encode(r)),
            "00 01 00 00 01 00 00 00 02 00 00 00 02 00 00 00 73 00 00 00 00 00 00 3F 00 00 80 3E "
            "00 00 80 40 00 00 C0 3F");
}

TEST(Ros2Messages, TfMessageBytes) {
  // Field by field: g++ 12 at -O3 takes the nested braces' temporary strings for uninitialized.
  ros::TransformStamped t;
  t.header = {{3, 4}, "o"};
  t.childFrameId = "b";
  t.translation = {1, 2, 0};
  // A sequence of one, so the bytes begin with the count 1. Frame "o" ends at 18 and is padded to
  // 20; child "b" ends at 26 and is padded to 32, where the three translation doubles start. The
  // rotation was not set and comes out as the identity: three zeros and a final 1.0 for w.
  const std::vector<ros::TransformStamped> tf{t};
  // Padding before the child's string (to 4) and before the translation (to 8).
  EXPECT_EQ(hex(ros::encode(tf)),
            "00 01 00 00 01 00 00 00 03 00 00 00 04 00 00 00 02 00 00 00 6F 00 00 00 02 00 00 00 "
            "62 00 00 00 00 00 00 00 00 00 00 00 00 00 F0 3F 00 00 00 00 00 00 00 40 00 00 00 00 "
            "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 "
            "00 00 00 00 00 00 F0 3F");
}

TEST(Ros2Messages, BatteryStateTail) {
  ros::BatteryState b;
  b.header = {{0, 0}, ""};
  b.voltage = 13.0F;
  b.powerSupplyStatus = 2;
  b.cellVoltage = {3.5F};
  b.location = "x";
  const std::string bytes = hex(ros::encode(b));
  // Offsets after the encapsulation header: the header (13 bytes), 3 of padding, 7 floats
  // from 16, status/health/technology/present at 44, the cell voltages' count at 48, an empty
  // sequence, the location, 2 of padding, the serial number.
  const auto at = [&](std::size_t offset) { return bytes.substr((4 + offset) * 3); };
  EXPECT_EQ(at(16).substr(0, 11), "00 00 50 41");
  // The seventh float, at 16 + 6 * 4 = 40. It was not set above, so NaN is its default.
  EXPECT_EQ(at(40).substr(0, 11), "00 00 C0 7F");  // percentage: NaN
  // Status 2, health and technology 0, and present 1 by default. Then comes one cell of 3.5 V, and
  // the empty serial number at the end is still a count of 1 and a NUL.
  EXPECT_EQ(at(44),
            "02 00 00 01 01 00 00 00 00 00 60 40 00 00 00 00 02 00 00 00 78 00 00 00 "
            "01 00 00 00 00");
}

TEST(Ros2Messages, DefinitionIsTheTypeThenWhatItUses) {
  // The separator between the parts of a definition is a line of exactly 80 equals signs.
  const std::string bar(80, '=');
  EXPECT_EQ(ros::definition("sensor_msgs/msg/Range"),
            "std_msgs/Header header\nuint8 ULTRASOUND=0\nuint8 INFRARED=1\nuint8 radiation_type\n"
            "float32 field_of_view\nfloat32 min_range\nfloat32 max_range\nfloat32 range\n" +
                bar + "\nMSG: std_msgs/Header\nbuiltin_interfaces/Time stamp\nstring frame_id\n" +
                bar + "\nMSG: builtin_interfaces/Time\nint32 sec\nuint32 nanosec\n");
  // Depth first, each once.
  std::vector<std::string> used;
  const std::string odometry = ros::definition("nav_msgs/msg/Odometry");
  // Steps past the five characters of "MSG: " after each find. Without that step the search would
  // find the same place for ever.
  for (std::size_t at = 0; (at = odometry.find("MSG: ", at)) != std::string::npos; at += 5) {
    used.push_back(odometry.substr(at + 5, odometry.find('\n', at) - at - 5));
  }
  // Time follows Header at once because Header uses it. Vector3 is listed once although Twist has
  // two of them.
  EXPECT_EQ(
      used,
      (std::vector<std::string>{
          "std_msgs/Header", "builtin_interfaces/Time", "geometry_msgs/PoseWithCovariance",
          "geometry_msgs/Pose", "geometry_msgs/Point", "geometry_msgs/Quaternion",
          "geometry_msgs/TwistWithCovariance", "geometry_msgs/Twist", "geometry_msgs/Vector3"}));
  // Two ways to be unknown: a type that is not in the table, and a known type written without its
  // "/msg/" part.
  EXPECT_THROW(ros::definition("nav_msgs/msg/Path"), std::out_of_range);
  EXPECT_THROW(ros::definition("nav_msgs/Odometry"), std::out_of_range);
}

// A packet without sonar readings and with a battery value of 120, which is 12.0 V.
proto::StatusPacket status(std::uint16_t x, std::uint16_t y, std::int16_t th = 0) {
  proto::StatusPacket s;
  s.xPos = x;
  s.yPos = y;
  s.thPos = th;
  s.battery = 120;
  return s;
}

TEST(StatusToRos, OdometryFollowsTheCountersAcrossTheWrapFromZero) {
  ros::StatusToRos convert;
  // The first packet sets the origin, so x is 0 whatever its counter says. The time is in
  // nanoseconds and is split into whole seconds and the rest.
  const auto first = convert.convert(status(32760, 5, 1024), 1'500'000'000'123'456'789);
  EXPECT_EQ(first.odometry.position.x, 0);
  EXPECT_EQ(first.odometry.header.stamp.sec, 1'500'000'000);
  EXPECT_EQ(first.odometry.header.stamp.nanosec, 123'456'789U);
  EXPECT_EQ(first.odometry.header.frameId, "odom");
  EXPECT_EQ(first.odometry.childFrameId, "base_link");
  // A quarter turn to the left.
  EXPECT_NEAR(first.odometry.orientation.z, std::sin(std::numbers::pi / 4), 1e-12);
  EXPECT_NEAR(first.odometry.orientation.w, std::cos(std::numbers::pi / 4), 1e-12);
  // The whole ring is sent with the first packet, although that packet carries no sonar reading.
  ASSERT_EQ(first.tfStatic.size(), 16U);
  EXPECT_EQ(first.tfStatic[3].childFrameId, "sonar_3");
  EXPECT_EQ(first.tfStatic[3].header.frameId, "base_link");

  // The counters have 15 bits and wrap at 32768: x goes from 32760 to 5, and 32768 + 5 - 32760 =
  // 13. y goes the other way, from 5 to 32767, which is 6 back. The shorter way round is taken as
  // the movement.
  const auto next = convert.convert(status(5, 32767), 0);  // +13 mm, -6 mm across the wrap
  EXPECT_DOUBLE_EQ(next.odometry.position.x, 0.013);
  EXPECT_DOUBLE_EQ(next.odometry.position.y, -0.006);
  EXPECT_TRUE(next.tfStatic.empty());
  ASSERT_EQ(next.tf.size(), 1U);
  EXPECT_EQ(next.tf[0].translation.x, next.odometry.position.x);

  convert.reset();  // a new connection: from 0 again, and the ring again
  // Had the reset kept the old counters, x would show the jump to 100 and the static transforms
  // would be left out.
  const auto again = convert.convert(status(100, 100), 0);
  EXPECT_EQ(again.odometry.position.x, 0);
  EXPECT_EQ(again.tfStatic.size(), 16U);
}

TEST(StatusToRos, TwistFromRotVelOrTheWheels) {
  ros::StatusToRos convert;
  auto s = status(0, 0);
  s.leftVel = 100;
  s.rightVel = 430;
  const auto wheels = convert.convert(s, 0).odometry;
  // The mean of the wheels, (100 + 430) / 2 = 265 mm/s.
  EXPECT_DOUBLE_EQ(wheels.linear.x, 0.265);
  EXPECT_DOUBLE_EQ(wheels.angular.z, 1.0);  // 330 mm/s apart over a 330 mm track
  // The wheel speeds are still set, so this also shows that a reported rotation, in degrees per
  // second, goes before the one worked out from the wheels.
  s.rotVel = -90;
  EXPECT_DOUBLE_EQ(convert.convert(s, 0).odometry.angular.z, -std::numbers::pi / 2);
}

struct SonarCase {
  std::uint16_t mm;
  float metres;
};

TEST(StatusToRos, SonarReadingsInMetresAndNoEchoAsInfinity) {
  // 5000 mm is the limit: 4999 is still a reading, while 5000 and beyond become infinity. A 0
  // stays 0 and is not taken for a missing echo.
  const SonarCase cases[] = {{480, 0.48F},
                             {0, 0.0F},
                             {4999, 4.999F},
                             {5000, std::numeric_limits<float>::infinity()},
                             {65535, std::numeric_limits<float>::infinity()}};
  ros::StatusToRos convert;
  auto s = status(0, 0);
  std::uint8_t number = 0;
  // Numbers the readings from 0 in the order of the cases, so that index, sonar number and frame
  // name agree below.
  for (const SonarCase& c : cases) s.sonar.push_back({number++, c.mm});
  const auto m = convert.convert(s, 0);
  ASSERT_EQ(m.sonar.size(), std::size(cases));
  for (std::size_t i = 0; i < m.sonar.size(); ++i) {
    SCOPED_TRACE(cases[i].mm);
    EXPECT_EQ(m.sonar[i].number, static_cast<int>(i));
    EXPECT_EQ(m.sonar[i].range.header.frameId, "sonar_" + std::to_string(i));
    EXPECT_EQ(m.sonar[i].range.range, cases[i].metres);
    EXPECT_EQ(m.sonar[i].range.maxRange, 5.0F);
  }
}

struct BatteryCase {
  const char* name;
  // Empty when the packet does not carry the value. The voltage then comes from the plain battery
  // field, which status() sets to 120.
  std::optional<std::int16_t> batteryX10;
  std::optional<std::int8_t> chargeState;
  float volts;
  std::uint8_t powerSupplyStatus;  // 0 unknown, 1 charging, 2 discharging
};

TEST(StatusToRos, Battery) {
  // Where batteryX10 is present it wins over the 120 from status(): 135 gives 13.5 V. A charge
  // state of -1 counts as unknown, like none at all, and 0 means the battery is discharging.
  const BatteryCase cases[] = {
      {"OldFirmware", std::nullopt, std::nullopt, 12.0F, 0},
      {"ChargeUnknown", 135, -1, 13.5F, 0},
      {"NotCharging", 135, 0, 13.5F, 2},
      {"Charging", 141, 2, 14.1F, 1},
  };
  for (const BatteryCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new converter for each case, so nothing carries over from the case before.
    ros::StatusToRos convert;
    auto s = status(0, 0);
    s.batteryX10 = c.batteryX10;
    s.chargeState = c.chargeState;
    const ros::BatteryState b = convert.convert(s, 0).battery;
    EXPECT_FLOAT_EQ(b.voltage, c.volts);
    EXPECT_EQ(b.powerSupplyStatus, c.powerSupplyStatus);
    EXPECT_TRUE(std::isnan(b.percentage));
    EXPECT_TRUE(b.present);
  }
}

}  // namespace
