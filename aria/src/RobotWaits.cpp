// getStatus and waitForStatus: the status board and what each thread has seen of it.
#include "RobotCycle.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <vector>

namespace aria_detail {

// The ids of the robots alive, for dropping the others' entries.
std::mutex liveMu;
std::set<std::uint64_t>& liveIds() {
  static auto* ids = [] {
    // A fork while another thread holds the lock must not leave it held in the child.
    pthread_atfork([] { liveMu.lock(); }, [] { liveMu.unlock(); }, [] { liveMu.unlock(); });
    return new std::set<std::uint64_t>;  // never destroyed: robots may outlive static ones
  }();
  return *ids;
}

namespace {

// The last status each thread was handed, per robot, for waitForStatus: an open-addressing
// table of trivial entries per thread that grows with the robots the thread uses, so that
// getStatus pays no thread_local guard on its way. Robot ids are never reused; entries of
// robots that are gone are dropped when the table would grow.
struct Seen {
  std::uint64_t robot;  // 0: free
  std::uint64_t session;
  std::uint64_t packets;
};
thread_local Seen* seenTable = nullptr;
thread_local std::size_t seenCapacity = 0;  // a power of two, or 0
thread_local std::size_t seenUsed = 0;

// Frees the table when its thread ends; touched only where the table grows.
struct SeenOwner {
  SeenOwner() = default;
  SeenOwner(const SeenOwner&) = delete;
  SeenOwner& operator=(const SeenOwner&) = delete;
  ~SeenOwner() {
    delete[] seenTable;
    seenTable = nullptr;
    seenCapacity = seenUsed = 0;
  }
};
thread_local SeenOwner seenOwner;

std::size_t slotOf(std::uint64_t robot, std::size_t capacity) {
  return static_cast<std::size_t>(robot * 0x9E3779B97F4A7C15ULL) & (capacity - 1);
}

Seen* findSeen(std::uint64_t robot) {
  if (seenCapacity == 0) return nullptr;
  for (std::size_t i = slotOf(robot, seenCapacity);; i = (i + 1) & (seenCapacity - 1)) {
    if (seenTable[i].robot == robot) return &seenTable[i];
    if (seenTable[i].robot == 0) return nullptr;
  }
}

Seen* insertSeen(Seen* table, std::size_t capacity, std::uint64_t robot) {
  std::size_t i = slotOf(robot, capacity);
  while (table[i].robot != 0) i = (i + 1) & (capacity - 1);
  table[i].robot = robot;
  return &table[i];
}

// Room for one more entry, at most half full.
void makeRoom() {
  if (seenCapacity != 0 && 2 * (seenUsed + 1) <= seenCapacity) return;
  (void)&seenOwner;  // registers the table's release at thread exit
  std::vector<Seen> kept;
  {
    std::lock_guard lock(liveMu);
    const auto& live = liveIds();
    for (std::size_t i = 0; i < seenCapacity; ++i) {
      if (seenTable[i].robot != 0 && live.count(seenTable[i].robot) != 0) {
        kept.push_back(seenTable[i]);
      }
    }
  }
  std::size_t capacity = 16;
  while (capacity < 4 * (kept.size() + 1)) capacity *= 2;
  auto* table = new Seen[capacity]();
  for (const Seen& s : kept) *insertSeen(table, capacity, s.robot) = s;
  delete[] seenTable;
  seenTable = table;
  seenCapacity = capacity;
  seenUsed = kept.size();
}

void remember(std::uint64_t robot, std::uint64_t session, std::uint64_t packets) {
  Seen* s = findSeen(robot);
  if (s == nullptr) {
    makeRoom();
    s = insertSeen(seenTable, seenCapacity, robot);
    ++seenUsed;
  }
  s->session = session;
  s->packets = packets;
}

bool isNewer(const PublishedStatus& p, const Seen* seen) {
  if (seen == nullptr) return p.session != 0;
  return p.session != seen->session || p.status.statusPackets != seen->packets;
}

}  // namespace

RobotState RobotImpl::state() const {
  std::lock_guard lock(mu_);
  return state_;
}

bool RobotImpl::waitForState(const std::function<bool(const RobotState&)>& done,
                             std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return done(state_); });
}

void RobotImpl::status(ArRobotStatus& out) {
  const std::uint64_t session = board_.read(out);
  out.connected = connected_.load(std::memory_order_relaxed);
  remember(id_, session, out.statusPackets);
}

bool RobotImpl::waitForStatus(int timeoutMs, ArRobotStatus& status) {
  const Seen* seen = findSeen(id_);
  const Seen before = seen ? *seen : Seen{id_, 0, 0};
  PublishedStatus latest;
  const auto newer = [&] {
    latest = board_.read();
    return isNewer(latest, seen ? &before : nullptr);
  };
  {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::milliseconds(std::max(timeoutMs, 0)),
                 [&] { return newer() || !connected_ || stop_ || shutDown_; });
  }
  // One more look: the last packets before a loss still count.
  if (!newer()) return false;
  latest.status.connected = connected_.load(std::memory_order_relaxed);
  remember(id_, latest.session, latest.status.statusPackets);
  status = latest.status;
  return true;
}

}  // namespace aria_detail
