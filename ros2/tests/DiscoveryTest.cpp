// What a ROS 2 peer learns of robot-ros2 from DDS discovery alone: the topic and type names,
// the QoS of each endpoint, the participant's user data; and which endpoints of a peer must
// not match.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "Messages.h"
#include "Names.h"
#include "Peer.h"
#include "RosMsgs.h"
#include "testsupport/Process.h"
#include "testsupport/Sim.h"

namespace {

using ros2test::Peer;
using testsupport::after;
using namespace std::chrono_literals;

// The upper limit of one wait, not a delay: each wait ends as soon as its condition holds.
const auto kLong = 30s;

// One line per endpoint, in the word order of the strings the Table test expects, so that
// comparing two sets checks name, type and QoS at once. A difference in any policy shows as one
// missing and one extra line. The depth is printed for keep-last only, where it has a meaning.
std::string describe(const dds_builtintopic_endpoint_t& e, const char* kind) {
  dds_reliability_kind_t rel = DDS_RELIABILITY_BEST_EFFORT;
  dds_duration_t blocking = 0;
  dds_durability_kind_t dur = DDS_DURABILITY_VOLATILE;
  dds_history_kind_t hist = DDS_HISTORY_KEEP_LAST;
  std::int32_t depth = 0;
  dds_qget_reliability(e.qos, &rel, &blocking);
  dds_qget_durability(e.qos, &dur);
  dds_qget_history(e.qos, &hist, &depth);
  std::ostringstream s;
  s << kind << " " << e.topic_name << " " << e.type_name << " "
    << (rel == DDS_RELIABILITY_RELIABLE ? "reliable" : "best-effort") << " "
    << (dur == DDS_DURABILITY_TRANSIENT_LOCAL ? "transient-local" : "volatile") << " "
    << (hist == DDS_HISTORY_KEEP_LAST ? "keep-last " + std::to_string(depth) : "keep-all");
  return s.str();
}

// Compares every byte of the two GUIDs. The callers use it to tell their own participant from the
// driver's.
bool sameGuid(const dds_guid_t& a, const dds_guid_t& b) {
  return std::equal(std::begin(a.v), std::end(a.v), std::begin(b.v));
}

// The driver's endpoints as discovery reports them, once `count` have been seen.
std::set<std::string> remoteEndpoints(Peer& peer, std::size_t count, std::string& userData) {
  // The built-in topics report this participant's own entities too; its GUID is needed to leave
  // them out.
  dds_guid_t own{};
  dds_get_guid(peer.participant(), &own);
  const dds_entity_t pubs =
      dds_create_reader(peer.participant(), DDS_BUILTIN_TOPIC_DCPSPUBLICATION, nullptr, nullptr);
  const dds_entity_t subs =
      dds_create_reader(peer.participant(), DDS_BUILTIN_TOPIC_DCPSSUBSCRIPTION, nullptr, nullptr);
  const dds_entity_t parts =
      dds_create_reader(peer.participant(), DDS_BUILTIN_TOPIC_DCPSPARTICIPANT, nullptr, nullptr);
  // A set, so an endpoint reported more than once counts once towards `count`.
  std::set<std::string> seen;
  // Both kinds go into the same `seen`, so `count` is the total of writers and readers. With
  // writers alone the count is not reached, and the 2 s limit hands over to the other reader.
  const auto collect = [&](dds_entity_t reader, const char* kind) {
    return ros2test::takeUntil(
        reader,
        [&](const void* s) {
          const auto& e = *static_cast<const dds_builtintopic_endpoint_t*>(s);
          // describe copies the names into a string, so nothing in `seen` points into the sample.
          if (!sameGuid(e.participant_key, own)) seen.insert(describe(e, kind));
          return seen.size() >= count;
        },
        after(2s));
  };
  // Checked only between rounds, so the loop may run past it by one round of two 2 s waits. On a
  // time-out the partial set is returned, and the caller's comparison shows what is missing.
  const auto deadline = after(kLong);
  while (seen.size() < count && std::chrono::steady_clock::now() < deadline) {
    collect(pubs, "out");
    collect(subs, "in");
  }
  ros2test::takeUntil(
      parts,
      [&](const void* s) {
        const auto& p = *static_cast<const dds_builtintopic_participant_t*>(s);
        void* data = nullptr;
        std::size_t size = 0;
        // The own participant is ruled out first, so dds_qget_userdata allocates its copy only for
        // another one. A participant without user data is passed over, and the wait goes on.
        if (sameGuid(p.key, own) || !dds_qget_userdata(p.qos, &data, &size)) return false;
        // User data is bytes with a length, not a terminated string, hence the explicit size. The
        // copy must be taken before dds_free.
        userData.assign(static_cast<const char*>(data), size);
        dds_free(data);
        return true;
      },
      after(kLong));
  return seen;
}

// Waits until `peer` has discovered a writer of another participant on DDS topic `topic`.
bool seesWriter(Peer& peer, const std::string& topic) {
  dds_guid_t own{};
  dds_get_guid(peer.participant(), &own);
  // A new reader of a built-in topic also gets what was discovered before it was created, so this
  // works for a writer that has long been known.
  const dds_entity_t pubs =
      dds_create_reader(peer.participant(), DDS_BUILTIN_TOPIC_DCPSPUBLICATION, nullptr, nullptr);
  const bool seen = ros2test::takeUntil(
      pubs,
      [&](const void* s) {
        const auto& e = *static_cast<const dds_builtintopic_endpoint_t*>(s);
        return !sameGuid(e.participant_key, own) && topic == e.topic_name;
      },
      after(kLong));
  dds_delete(pubs);
  return seen;
}

// One row of the Table test: `args` go after the driver's link options, and `name` ends the test's
// name.
struct TableCase {
  const char* name;
  std::vector<std::string> args;
  std::string prefix;  // of every topic
  std::string rangeType;
};

class Table : public ::testing::TestWithParam<TableCase> {};

// Every endpoint with its ROS name, its type and the QoS the ROS tools expect.
TEST_P(Table, NamesTypesAndQosAsRos2SeesThem) {
  const TableCase& c = GetParam();
  testsupport::Sim sim;
  Peer peer;
  std::vector<std::string> argv{testsupport::kRobotRos2Path, "--tcp",
                                "127.0.0.1:" + std::to_string(sim.port())};
  argv.insert(argv.end(), c.args.begin(), c.args.end());
  testsupport::Process driver(argv);

  const std::string& p = c.prefix;
  // Written out in full instead of built with the functions of Names.h, so a wrong mapping there
  // cannot also change what is expected here. With the prefix "rt/robot1" the first line names
  // "rt/robot1/odom".
  std::set<std::string> expected = {
      "out " + p + "/odom nav_msgs::msg::dds_::Odometry_ reliable volatile keep-last 10",
      "out " + p + "/tf tf2_msgs::msg::dds_::TFMessage_ reliable volatile keep-last 100",
      "out " + p +
          "/tf_static tf2_msgs::msg::dds_::TFMessage_ reliable transient-local keep-last 1",
      "out " + p +
          "/battery_state sensor_msgs::msg::dds_::BatteryState_ reliable volatile keep-last 10",
      "out " + p + "/sonar sensor_msgs::msg::dds_::PointCloud2_ best-effort volatile keep-last 5",
      "out " + p +
          "/diagnostics diagnostic_msgs::msg::dds_::DiagnosticArray_ reliable volatile keep-last "
          "10",
      "in " + p + "/cmd_vel geometry_msgs::msg::dds_::Twist_ best-effort volatile keep-last 1",
      "in " + p + "/cmd_motor_state std_msgs::msg::dds_::Bool_ reliable volatile keep-last 10",
  };
  // 16 range topics on top of the 8 endpoints above make 24, the count that remoteEndpoints waits
  // for.
  for (int i = 0; i < ros2::kSonarCount; ++i) {
    expected.insert("out " + p + "/sonar/range_" + std::to_string(i) + " " + c.rangeType +
                    " best-effort volatile keep-last 5");
  }
  std::string userData;
  // This call also fills `userData`, so the check of it has to come after.
  EXPECT_EQ(remoteEndpoints(peer, expected.size(), userData), expected) << driver.err();
  EXPECT_EQ(userData, "enclave=/;");
}

// The second row gives the namespace without a slash and still expects "rt/robot1", so it covers
// the slash that the driver adds.
INSTANTIATE_TEST_SUITE_P(
    Ros2Discovery, Table,
    ::testing::Values(TableCase{"Default", {}, "rt", "sensor_msgs::msg::dds_::Range_"},
                      TableCase{"NamespacedJazzy",
                                {"--namespace", "robot1", "--ros-distro", "jazzy"},
                                "rt/robot1",
                                "sensor_msgs::msg::dds_::Range_"}),
    [](const auto& row) { return std::string(row.param.name); });

// Endpoints that a ROS 2 tool could create by mistake, and whether they match the driver's.
struct MatchCase {
  const char* name;
  const char* topic;
  const char* typeName;  // nullptr: the right one
  ros2::QosSpec qos;
  bool matches;
  // Tells a reader that met the writer and refused its QoS from one that never pairs with it
  // because the topic or type name differs.
  bool incompatibleQos;  // reported as such by the reader
};

// All readers exist before the driver starts. Rows that should match are waited for, refused QoS
// is waited for as a status, and only then are the match counts compared.
TEST(Ros2Discovery, OnlyRosNamesTypesAndCompatibleQosMatch) {
  // A reader may ask for less than the writer offers, not for more: best-effort on a reliable
  // writer matches, while reliable on best-effort or transient-local on volatile does not. History
  // depth plays no part, so depth 5 matches a writer of depth 10.
  const MatchCase cases[] = {
      {"BestEffortReaderOfReliableOdom", "rt/odom", nullptr, ros2::kSensorQos, true, false},
      {"ReliableReaderOfOdom", "rt/odom", nullptr, ros2::kDefaultQos, true, false},
      {"ReliableReaderOfBestEffortSonar", "rt/sonar", nullptr, ros2::kDefaultQos, false, true},
      {"TypeWithoutDds", "rt/odom", "nav_msgs::msg::Odometry_", ros2::kDefaultQos, false, false},
      {"TopicWithoutRt", "odom", nullptr, ros2::kDefaultQos, false, false},
      {"TransientLocalReaderOfVolatileOdom", "rt/odom", nullptr, {true, true, 10}, false, true},
  };
  testsupport::Sim sim;
  std::vector<std::unique_ptr<Peer>> peers;  // one each: a topic holds one type per participant
  std::vector<dds_topic_descriptor_t> types;
  // The readers are created from pointers into this vector; without the reserve, a later push_back
  // could move the descriptors and leave those pointers dangling.
  types.reserve(std::size(cases));
  std::vector<dds_entity_t> readers;
  for (const auto& c : cases) {
    const auto& odomType = nav_msgs_msg_dds__Odometry__desc;
    const auto& type = std::string(c.topic).find("sonar") != std::string::npos
                           ? sensor_msgs_msg_dds__PointCloud2__desc
                           : odomType;
    // A row with a type name gets the same type under that name, so the name alone can prevent the
    // match.
    types.push_back(c.typeName ? ros2test::renamedType(type, c.typeName) : type);
    peers.push_back(std::make_unique<Peer>());
    readers.push_back(peers.back()->reader(&types.back(), c.topic, c.qos));
  }
  testsupport::Process driver(
      {testsupport::kRobotRos2Path, "--tcp", "127.0.0.1:" + std::to_string(sim.port())});
  // The matching rows first: once they match, the driver's writers are known to every peer.
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    if (cases[i].matches) {
      EXPECT_TRUE(ros2test::waitMatched(readers[i], after(kLong)));
    }
    if (cases[i].incompatibleQos) {
      dds_requested_incompatible_qos_status_t st{};
      // total_count is cumulative, so a refusal that happened before this wait began is still
      // seen.
      EXPECT_TRUE(ros2test::waitForStatus(
          readers[i], DDS_REQUESTED_INCOMPATIBLE_QOS_STATUS,
          [&] {
            dds_get_requested_incompatible_qos_status(readers[i], &st);
            return st.total_count > 0;
          },
          after(kLong)));
    }
  }
  // Each peer that has discovered the driver's writer of that topic has also decided whether
  // its reader matches it (Cyclone matches as it discovers).
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    // The row "odom" has to wait for the driver's writer on "rt/odom", since that is the one its
    // reader must not match. The other topics already start with "rt/" and stay as they are.
    const std::string wanted = std::string(cases[i].topic).rfind("rt/", 0) == 0
                                   ? cases[i].topic
                                   : std::string("rt/") + cases[i].topic;
    // Must come before the count: until the writer is discovered the count is 0 for every reader,
    // and a row that expects no match would pass without testing anything.
    EXPECT_TRUE(seesWriter(*peers[i], wanted)) << cases[i].name;
    EXPECT_EQ(ros2test::matchedCount(readers[i]) > 0, cases[i].matches) << cases[i].name;
  }
}

}  // namespace
