/*
 * Gives the tests their side of a DDS conversation: one participant, readers and writers created
 * on it, and waits for matches and samples. A test creates a Peer, asks it for readers or writers,
 * then passes those handles to the free functions, which look up the participant from the handle.
 * The handles belong to the participant, so they are good only while the Peer lives. Failed
 * creation throws; a missed deadline returns false.
 */
#include "Peer.h"

#include <cstring>
#include <stdexcept>

namespace ros2test {
namespace {

// Waitsets take a time span, not a point in time. A deadline already past gives 0, so the wait
// returns at once instead of getting a negative span.
dds_duration_t left(Deadline deadline) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      deadline - std::chrono::steady_clock::now())
                      .count();
  return ns > 0 ? ns : 0;
}

// The caller owns the result and must pass it to dds_delete_qos. The 100 ms limits how long a
// reliable write may block.
dds_qos_t* rosQos(const ros2::QosSpec& qos) {
  dds_qos_t* q = dds_create_qos();
  dds_qset_reliability(q, qos.reliable ? DDS_RELIABILITY_RELIABLE : DDS_RELIABILITY_BEST_EFFORT,
                       DDS_MSECS(100));
  dds_qset_durability(
      q, qos.transientLocal ? DDS_DURABILITY_TRANSIENT_LOCAL : DDS_DURABILITY_VOLATILE);
  dds_qset_history(q, DDS_HISTORY_KEEP_LAST, qos.depth);
  return q;
}

}  // namespace

std::string loopbackConfig() {
  return "<CycloneDDS><Domain Id=\"any\"><General><Interfaces><NetworkInterface name=\"lo\"/>"
         "</Interfaces><AllowMulticast>false</AllowMulticast></General><Discovery><Peers>"
         "<Peer address=\"127.0.0.1\"/></Peers><ParticipantIndex>auto</ParticipantIndex>"
         "<MaxAutoParticipantIndex>20</MaxAutoParticipantIndex></Discovery></Domain>"
         "</CycloneDDS>";
}

// Values go in by position, in the field order of dds_topic_descriptor_t. The copy is shallow:
// typeName and the tables of d must outlive the result.
dds_topic_descriptor_t renamedType(const dds_topic_descriptor_t& d, const char* typeName) {
  return {d.m_size, d.m_align,          d.m_flagset,    d.m_nkeys,
          typeName, d.m_keys,           d.m_nops,       d.m_ops,
          d.m_meta, d.type_information, d.type_mapping, d.restrict_data_representation};
}

Peer::Peer() {
  dds_qos_t* q = dds_create_qos();
  // The user data must be in the QoS before the participant exists, so that discovery announces it
  // from the start.
  dds_qset_userdata(q, ros2::kParticipantUserData, std::strlen(ros2::kParticipantUserData));
  participant_ = dds_create_participant(DDS_DOMAIN_DEFAULT, q, nullptr);
  dds_delete_qos(q);
  if (participant_ < 0) {
    throw std::runtime_error(std::string("test peer: no participant: ") +
                             dds_strretcode(participant_));
  }
}

// Deleting a participant also deletes the topics, readers and writers made on it.
Peer::~Peer() { dds_delete(participant_); }

dds_entity_t Peer::reader(const dds_topic_descriptor_t* type, const std::string& topic,
                          const ros2::QosSpec& qos) {
  const dds_entity_t t = dds_create_topic(participant_, type, topic.c_str(), nullptr, nullptr);
  if (t < 0) throw std::runtime_error("test peer: topic " + topic + ": " + dds_strretcode(t));
  dds_qos_t* q = rosQos(qos);
  const dds_entity_t r = dds_create_reader(participant_, t, q, nullptr);
  dds_delete_qos(q);
  if (r < 0) throw std::runtime_error("test peer: reader " + topic + ": " + dds_strretcode(r));
  return r;
}

dds_entity_t Peer::writer(const dds_topic_descriptor_t* type, const std::string& topic,
                          const ros2::QosSpec& qos) {
  const dds_entity_t t = dds_create_topic(participant_, type, topic.c_str(), nullptr, nullptr);
  if (t < 0) throw std::runtime_error("test peer: topic " + topic + ": " + dds_strretcode(t));
  dds_qos_t* q = rosQos(qos);
  const dds_entity_t w = dds_create_writer(participant_, t, q, nullptr);
  dds_delete_qos(q);
  if (w < 0) throw std::runtime_error("test peer: writer " + topic + ": " + dds_strretcode(w));
  return w;
}

bool waitForStatus(dds_entity_t entity, std::uint32_t mask, const std::function<bool()>& done,
                   Deadline deadline) {
  const dds_entity_t ws = dds_create_waitset(dds_get_participant(entity));
  dds_set_status_mask(entity, mask);
  dds_waitset_attach(ws, entity, 0);
  bool ok = done();
  while (!ok && std::chrono::steady_clock::now() < deadline) {
    dds_waitset_wait(ws, nullptr, 0, left(deadline));
    std::uint32_t ignored = 0;
    // Clears the status before done() looks again; left set, it would make the next wait return at
    // once and the loop spin.
    dds_take_status(entity, &ignored, mask);
    ok = done();
  }
  dds_delete(ws);
  return ok;
}

int matchedCount(dds_entity_t readerOrWriter) {
  const dds_entity_t e = readerOrWriter;
  dds_publication_matched_status_t pub{};
  if (dds_get_publication_matched_status(e, &pub) == DDS_RETCODE_OK) {
    return static_cast<int>(pub.current_count);
  }
  dds_subscription_matched_status_t sub{};
  if (dds_get_subscription_matched_status(e, &sub) == DDS_RETCODE_OK) {
    return static_cast<int>(sub.current_count);
  }
  return -1;
}

bool waitMatched(dds_entity_t readerOrWriter, Deadline deadline) {
  const dds_entity_t e = readerOrWriter;
  return waitForStatus(
      e, DDS_PUBLICATION_MATCHED_STATUS | DDS_SUBSCRIPTION_MATCHED_STATUS,
      [e] { return matchedCount(e) > 0; }, deadline);
}

bool takeUntil(dds_entity_t reader, const std::function<bool(const void* sample)>& accept,
               Deadline deadline) {
  const dds_entity_t ws = dds_create_waitset(dds_get_participant(reader));
  const dds_entity_t rc = dds_create_readcondition(reader, DDS_ANY_STATE);
  dds_waitset_attach(ws, rc, 0);
  bool ok = false;
  for (;;) {
    // Null pointers ask Cyclone to lend its own samples, so accept may use its pointer only during
    // the call. Samples left in the batch after an accepted one are already taken and lost to
    // later calls.
    void* samples[8] = {};
    dds_sample_info_t infos[8];
    const dds_return_t n = dds_take(reader, samples, infos, 8, 8);
    for (dds_return_t i = 0; i < n && !ok; ++i) {
      if (infos[i].valid_data) ok = accept(samples[i]);
    }
    if (n > 0) dds_return_loan(reader, samples, n);
    // Checked after a take, so samples already there count even when the deadline has passed.
    if (ok || std::chrono::steady_clock::now() >= deadline) break;
    if (n <= 0) dds_waitset_wait(ws, nullptr, 0, left(deadline));
  }
  dds_delete(rc);
  dds_delete(ws);
  return ok;
}

}  // namespace ros2test
