// The latest status, published once per packet by one writer at a time and copied by any
// number of readers without a lock (a sequence lock). Readers never hold up the cycle thread
// and every copy comes whole from one publish.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <thread>
#include <type_traits>

#include "Aria.h"

namespace aria_detail {

struct PublishedStatus {
  ArRobotStatus status;
  std::uint64_t session = 0;  // which connection it belongs to (0: none yet)
};

class StatusBoard {
 public:
  StatusBoard() { publish(PublishedStatus{}); }

  // Writers are serialised by the caller (the robot's lock).
  void publish(const PublishedStatus& value) {
    std::uint64_t words[kWords] = {};
    std::memcpy(words, &value, sizeof value);
    const std::uint64_t s = seq_.load(std::memory_order_relaxed);
    seq_.store(s + 1, std::memory_order_relaxed);
    // Release stores: a reader that sees any new word also sees the odd sequence number.
    for (std::size_t i = 0; i < kWords; ++i) words_[i].store(words[i], std::memory_order_release);
    seq_.store(s + 2, std::memory_order_release);
  }

  PublishedStatus read() const {
    std::uint64_t words[kWords];
    for (unsigned tries = 1;; ++tries) {
      const std::uint64_t before = seq_.load(std::memory_order_acquire);
      if ((before & 1) == 0) {
        // Acquire loads keep the second look at the sequence after every word.
        for (std::size_t i = 0; i < kWords; ++i) {
          words[i] = words_[i].load(std::memory_order_acquire);
        }
        if (seq_.load(std::memory_order_relaxed) == before) break;
      }
      // The writer was preempted half-way: let it finish.
      if (tries % 64 == 0) std::this_thread::yield();
    }
    PublishedStatus out;
    std::memcpy(&out, words, sizeof out);
    return out;
  }

 private:
  static_assert(std::is_trivially_copyable_v<PublishedStatus>);
  static constexpr std::size_t kWords = (sizeof(PublishedStatus) + 7) / 8;

  std::atomic<std::uint64_t> seq_{0};
  std::atomic<std::uint64_t> words_[kWords] = {};
};

}  // namespace aria_detail
