// robot-ros2's bytes against Foxglove's ROS 2 CDR reader and writer (npm/wire.mjs, Humble's
// and Jazzy's definitions): each message the driver sends decodes to what it says, and
// Twist and TwistStamped as ROS encodes them drive the robot.
#include <dds/dds.h>
#include <dds/ddsi/ddsi_serdata.h>
#include <dds/ddsrt/iovec.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "Names.h"
#include "Peer.h"
#include "RosMsgs.h"
#include "testsupport/Process.h"
#include "testsupport/Sim.h"
#include "testsupport/TempDir.h"

namespace {

using ros2test::Peer;
using testsupport::after;
using testsupport::Deadline;
using namespace std::chrono_literals;

// The limit for one wait, not for a whole test. A wait ends as soon as its condition holds, so a
// long limit costs time only in a failing run.
const auto kLong = 30s;

// Two lower-case digits per byte, high half first: the byte 10 becomes "0a", so the text is always
// twice as long as the data.
std::string toHex(const std::vector<unsigned char>& bytes) {
  static const char* const kDigits = "0123456789abcdef";
  std::string out;
  for (const unsigned char b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

std::vector<unsigned char> fromHex(const std::string& hex) {
  std::vector<unsigned char> out;
  // Comparing i + 1 with the size, not i with size - 1, keeps an empty string from wrapping round;
  // an odd last digit is dropped. "00ff" gives the bytes 0 and 255.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

std::vector<unsigned char> serialised(const ddsi_serdata* sd) {
  std::vector<unsigned char> bytes(ddsi_serdata_size(sd));
  ddsi_serdata_to_ser(sd, 0, bytes.size(), bytes.data());
  return bytes;
}

// The serialised bytes (with the encapsulation) of the first sample of `reader` that
// `accept` takes, decoded by Cyclone with `type` for it.
std::optional<std::vector<unsigned char>> takeBytes(dds_entity_t reader,
                                                    const dds_topic_descriptor_t& type,
                                                    const std::function<bool(const void*)>& accept,
                                                    Deadline deadline) {
  const dds_entity_t ws = dds_create_waitset(dds_get_participant(reader));
  // The condition holds as long as the reader has a sample of whatever state, so one that arrives
  // between the take and the wait still wakes the wait.
  const dds_entity_t rc = dds_create_readcondition(reader, DDS_ANY_STATE);
  dds_waitset_attach(ws, rc, 0);
  std::optional<std::vector<unsigned char>> out;
  while (!out && std::chrono::steady_clock::now() < deadline) {
    ddsi_serdata* sd = nullptr;
    dds_sample_info_t info;
    if (dds_takecdr(reader, &sd, 1, &info, DDS_ANY_STATE) <= 0) {
      const auto left = deadline - std::chrono::steady_clock::now();
      dds_waitset_wait(ws, nullptr, 0,
                       std::chrono::duration_cast<std::chrono::nanoseconds>(left).count());
      continue;
    }
    if (info.valid_data) {
      // The decoded copy serves only to ask accept; what is returned are the bytes as received,
      // never a second encoding of the sample. type must be the type the reader was made with,
      // since it gives the size here and the layout for the free below.
      void* sample = dds_alloc(type.m_size);
      if (ddsi_serdata_to_sample(sd, sample, nullptr, nullptr) && accept(sample)) {
        out = serialised(sd);
      }
      // DDS_FREE_ALL frees the strings and sequences inside the sample and the struct itself, so
      // accept must not keep the pointer.
      dds_sample_free(sample, &type, DDS_FREE_ALL);
    }
    // Each take hands over one reference, also for a sample without valid data, so the release
    // stands outside the branch.
    ddsi_serdata_unref(sd);
  }
  dds_delete(rc);
  dds_delete(ws);
  return out;
}

// Runs the script to its end. A timeout also comes back as a Result, with the reason as text, so
// that callers need only one check.
testsupport::Result node(const std::vector<std::string>& args) {
  std::vector<std::string> argv{testsupport::kNodePath, testsupport::kWireScript};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = testsupport::run(argv, after(60s));
  if (!r) return {testsupport::ExitStatus{}, "", "node did not finish"};
  return *r;
}

struct Topic {
  const char* key;    // in the file for wire.mjs
  const char* topic;  // DDS topic
  const dds_topic_descriptor_t* type;
  ros2::QosSpec qos;
  std::function<bool(const void*)> accept;
};

TEST(Ros2Wire, EveryMessageDecodesWithFoxgloveAgainstHumbleAndJazzy) {
  testsupport::Sim humbleSim, jazzySim;
  Peer peer;
  const auto any = [](const void*) { return true; };
  const Topic topics[] = {
      {"odom", "rt/odom", &nav_msgs_msg_dds__Odometry__desc, ros2::kDefaultQos, any},
      {"tf", "rt/tf", &tf2_msgs_msg_dds__TFMessage__desc, ros2::kTfQos, any},
      {"tf_static", "rt/tf_static", &tf2_msgs_msg_dds__TFMessage__desc, ros2::kTfStaticQos, any},
      {"battery_state", "rt/battery_state", &sensor_msgs_msg_dds__BatteryState__desc,
       ros2::kDefaultQos, any},
      {"sonar", "rt/sonar", &sensor_msgs_msg_dds__PointCloud2__desc, ros2::kSensorQos,
       [](const void* s) {  // every sonar read once
         return static_cast<const sensor_msgs_msg_dds__PointCloud2_*>(s)->width == 16;
       }},
      {"diagnostics", "rt/diagnostics", &diagnostic_msgs_msg_dds__DiagnosticArray__desc,
       ros2::kDefaultQos,
       [](const void* s) {
         const auto* d = static_cast<const diagnostic_msgs_msg_dds__DiagnosticArray_*>(s);
         // The length is tested first, so that an empty array never has its first element read.
         // Reports with another level or count are passed over until a fitting one comes.
         return d->status._length == 1 && d->status._buffer[0].level == 0;
       }},
      {"range_humble", "rt/sonar/range_0", &sensor_msgs_msg_dds__Range__desc, ros2::kSensorQos,
       any},
      // Jazzy's Range read here with Humble's layout: Cyclone ignores the extra member.
      {"range_jazzy", "rt/jazzy/sonar/range_0", &sensor_msgs_msg_dds__Range__desc, ros2::kSensorQos,
       any},
  };
  // readers[i] belongs to topics[i]. They exist before the drivers start, so that the first
  // messages find a reader.
  std::vector<dds_entity_t> readers;
  for (const auto& t : topics) readers.push_back(peer.reader(t.type, t.topic, t.qos));
  testsupport::Process humble(
      {testsupport::kRobotRos2Path, "--tcp", "127.0.0.1:" + std::to_string(humbleSim.port())});
  testsupport::Process jazzy({testsupport::kRobotRos2Path, "--tcp",
                              "127.0.0.1:" + std::to_string(jazzySim.port()), "--namespace",
                              "jazzy", "--ros-distro", "jazzy"});

  nlohmann::json samples;
  // The topics are waited for one after the other, each with its own 30 s; the others collect
  // samples meanwhile, up to their history depth.
  for (std::size_t i = 0; i < std::size(topics); ++i) {
    const auto bytes = takeBytes(readers[i], *topics[i].type, topics[i].accept, after(kLong));
    ASSERT_TRUE(bytes) << topics[i].topic << "\n" << humble.err() << jazzy.err();
    samples[topics[i].key] = toHex(*bytes);
  }
  testsupport::TempDir dir;
  const std::string file = dir.file("samples.json");
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // node reads it.
  std::ofstream(file) << samples.dump();
  const auto r = node({"decode", file});
  EXPECT_EQ(r.status, testsupport::ExitStatus::exitedWith(0)) << r.err << r.out;
}

struct EncodedCase {
  const char* name;
  // Decides three things that must agree: the DDS type, the entry taken from the script's output
  // and the driver's --stamped flag.
  bool stamped;
};

class RosEncoded : public ::testing::TestWithParam<EncodedCase> {};

// Twist {linear.x 0.25 m/s, angular.z 0.5 rad/s} as Foxglove's writer encodes it, sent as
// those bytes: the robot gets VEL 250 and RVEL 29 (0.5 rad/s is 28.6 deg/s).
TEST_P(RosEncoded, TwistDrivesTheRobot) {
  const EncodedCase& c = GetParam();
  const auto encoded = node({"encode"});
  ASSERT_EQ(encoded.status, testsupport::ExitStatus::exitedWith(0)) << encoded.err;
  const auto bytes =
      fromHex(nlohmann::json::parse(encoded.out)[c.stamped ? "twistStamped" : "twist"]);

  testsupport::Sim sim;
  Peer peer;
  const auto* type =
      c.stamped ? &geometry_msgs_msg_dds__TwistStamped__desc : &geometry_msgs_msg_dds__Twist__desc;
  const auto writer = peer.writer(type, "rt/cmd_vel", ros2::kDefaultQos);
  std::vector<std::string> argv{testsupport::kRobotRos2Path, "--tcp",
                                "127.0.0.1:" + std::to_string(sim.port()), "--enable-motors"};
  if (c.stamped) argv.emplace_back("--stamped");
  testsupport::Process driver(argv);
  // The only reader that can match here is outside this Peer. The local reader below must
  // therefore come after this wait; made earlier, it would match the writer itself and end the
  // wait before the driver is there.
  ASSERT_TRUE(ros2test::waitMatched(writer, after(kLong))) << driver.err();
  ASSERT_TRUE(sim.log().waitFor(testsupport::isPacket("ENABLE"), after(kLong)));

  // The writer's type, to make a sample of raw bytes: from a sample of our own.
  const auto local = peer.reader(type, "rt/cmd_vel", ros2::kDefaultQos);
  geometry_msgs_msg_dds__TwistStamped_ zero{};
  zero.header.frame_id = const_cast<char*>("");
  // TwistStamped contains a Twist, so one zeroed struct serves both types. Should the driver get
  // this sample too, its zero speeds are not the ones the test looks for.
  ASSERT_EQ(dds_write(writer, c.stamped ? static_cast<void*>(&zero) : &zero.twist), DDS_RETCODE_OK);
  ddsi_serdata* own = nullptr;
  dds_sample_info_t info;
  ASSERT_EQ(dds_takecdr(local, &own, 1, &info, DDS_ANY_STATE), 1);
  // Borrowed from own, which is therefore released only after the last send.
  const ddsi_sertype* sertype = own->type;
  const auto sendRaw = [&] {
    ddsrt_iovec_t iov{};
    iov.iov_base = const_cast<unsigned char*>(bytes.data());
    iov.iov_len = static_cast<decltype(iov.iov_len)>(bytes.size());
    // A new serdata for each send, because the write uses up the reference. The size passed
    // includes the encapsulation header that begins the bytes.
    ddsi_serdata* sd = ddsi_serdata_from_ser_iov(sertype, SDK_DATA, 1, &iov, bytes.size());
    return sd != nullptr && dds_writecdr(writer, sd) == DDS_RETCODE_OK;  // takes sd
  };

  // Sent again at each line robot-sim logs until it arrives: our writer may know the driver's
  // reader before that reader knows our writer, and takes nothing from it until then.
  EXPECT_TRUE(sim.log().waitUntil(
      [&](const std::vector<testsupport::Json>& lines) {
        const auto cmds = testsupport::commandsAfterOpen(lines);
        // Both commands must be in the log, in either order; one alone leads to another send.
        const bool arrived = std::find(cmds.begin(), cmds.end(), "VEL 250") != cmds.end() &&
                             std::find(cmds.begin(), cmds.end(), "RVEL 29") != cmds.end();
        if (!arrived) {
          EXPECT_TRUE(sendRaw());
        }
        return arrived;
      },
      after(kLong)))
      << driver.err() << testing::PrintToString(testsupport::commandsAfterOpen(sim.log().lines()));
  ddsi_serdata_unref(own);
}

// The names become part of the test names, where GoogleTest allows only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Ros2Wire, RosEncoded,
                         ::testing::Values(EncodedCase{"Twist", false},
                                           EncodedCase{"TwistStamped", true}),
                         [](const auto& row) { return std::string(row.param.name); });

}  // namespace
