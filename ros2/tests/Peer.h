// A ROS 2 peer for the tests, configured as rmw_cyclonedds configures a node: the same IDL,
// no type information, participant user data "enclave=/;", ROS's QoS presets. Every wait is
// on a waitset with a deadline.
#pragma once

#include <dds/dds.h>

#include <chrono>
#include <functional>
#include <string>

#include "Names.h"
#include "testsupport/Process.h"

namespace ros2test {

using testsupport::Deadline;

// The XML for CYCLONEDDS_URI: loopback only, unicast discovery to 127.0.0.1.
std::string loopbackConfig();

// A topic descriptor with another type name (a type without dds_, for the negative rows).
dds_topic_descriptor_t renamedType(const dds_topic_descriptor_t& d, const char* typeName);

class Peer {
 public:
  Peer();
  ~Peer();
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  dds_entity_t participant() const { return participant_; }
  // `topic` is the DDS topic name ("rt/odom").
  dds_entity_t reader(const dds_topic_descriptor_t* type, const std::string& topic,
                      const ros2::QosSpec& qos);
  dds_entity_t writer(const dds_topic_descriptor_t* type, const std::string& topic,
                      const ros2::QosSpec& qos);

 private:
  dds_entity_t participant_ = 0;
};

// Waits until done() holds, checking it at once and again at each change of the statuses
// `mask` of `entity`; false at the deadline.
bool waitForStatus(dds_entity_t entity, std::uint32_t mask, const std::function<bool()>& done,
                   Deadline deadline);
bool waitMatched(dds_entity_t readerOrWriter, Deadline deadline);
int matchedCount(dds_entity_t readerOrWriter);

// Takes the samples of `reader` as they come, passing each valid one to `accept` (as a
// pointer to the generated C struct), until it returns true; false at the deadline.
bool takeUntil(dds_entity_t reader, const std::function<bool(const void* sample)>& accept,
               Deadline deadline);

template <typename T>
bool takeUntil(dds_entity_t reader, const std::function<bool(const T&)>& accept,
               Deadline deadline) {
  return takeUntil(
      reader, [&](const void* s) { return accept(*static_cast<const T*>(s)); }, deadline);
}

}  // namespace ros2test
