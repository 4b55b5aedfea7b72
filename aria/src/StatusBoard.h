// The latest status, published once per packet by one writer at a time and copied by any
// number of readers without a lock (a sequence lock). Readers never hold up the cycle thread
// and every copy comes whole from one publish.
#pragma once

#include <atomic>
#include <cstddef>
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
  StatusBoard() { publish(ArRobotStatus{}, 0); }

  // Writers are serialised by the caller (the robot's lock).
  void publish(const ArRobotStatus& status, std::uint64_t session) {
    const std::uint64_t s = seq_.load(std::memory_order_relaxed);
    seq_.store(s + 1, std::memory_order_relaxed);
    // Release stores: a reader that sees any new word also sees the odd sequence number.
    session_.store(session, std::memory_order_release);
    const auto* bytes = reinterpret_cast<const unsigned char*>(&status);
    for (std::size_t i = 0; i < kCopiedWords; ++i) {
      std::uint64_t w;
      std::memcpy(&w, bytes + i * 8, 8);
      words_[i].store(w, std::memory_order_release);
    }
    seq_.store(s + 2, std::memory_order_release);
  }

  // Straight into `out`, so that getStatus copies the status once; returns the session.
  // `connected` is left for the caller to set, who knows it at the moment of the copy.
  std::uint64_t read(ArRobotStatus& out) const {
    auto* bytes = reinterpret_cast<unsigned char*>(&out);
    std::memset(bytes + kCopiedWords * 8, 0, sizeof out - kCopiedWords * 8);
    for (unsigned tries = 1;; ++tries) {
      const std::uint64_t before = seq_.load(std::memory_order_acquire);
      if ((before & 1) == 0) {
        // Acquire loads keep the second look at the sequence after every word. Unrolled:
        // the loop's own counting cost as much as the copy.
#pragma GCC unroll 32
        for (std::size_t i = 0; i < kCopiedWords; ++i) {
          const std::uint64_t w = words_[i].load(std::memory_order_acquire);
          std::memcpy(bytes + i * 8, &w, 8);
        }
        const std::uint64_t session = session_.load(std::memory_order_acquire);
        if (seq_.load(std::memory_order_relaxed) == before) return session;
      }
      // The writer was preempted half-way: let it finish.
      if (tries % 64 == 0) std::this_thread::yield();
    }
  }

  PublishedStatus read() const {
    PublishedStatus p;
    p.session = read(p.status);
    return p;
  }

 private:
  static_assert(std::is_trivially_copyable_v<ArRobotStatus>);
  static_assert(sizeof(ArRobotStatus) % 8 == 0);
  // Everything before `reserved` (zero, not copied: that saves a good part of the copy), in
  // whole words; `connected` is among them but each reader sets it anew.
  static constexpr std::size_t kCopiedWords = (offsetof(ArRobotStatus, reserved) + 7) / 8;
  static_assert(kCopiedWords * 8 <= sizeof(ArRobotStatus));

  std::atomic<std::uint64_t> seq_{0};
  std::atomic<std::uint64_t> session_{0};
  std::atomic<std::uint64_t> words_[kCopiedWords] = {};
};

}  // namespace aria_detail
