// Turns a byte stream into packets. No I/O: bytes in, packet bodies out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "arproto/Packet.h"

namespace proto {

class FrameDecoder {
 public:
  struct Stats {
    std::uint64_t packets = 0;
    std::uint64_t badChecksum = 0;
    std::uint64_t badCount = 0;      // byte count below 3 or above the limit
    std::uint64_t skippedBytes = 0;  // bytes dropped while looking for a header
  };

  // maxCount: the largest byte count accepted (3..255).
  explicit FrameDecoder(std::size_t maxCount = kMaxCount);

  // Appends the body (type byte onwards, checksum excluded) of every complete, valid packet
  // in the stream so far to `out`. A bad frame costs one byte: the search restarts right
  // after its first header byte, so a real packet hidden inside garbage is still found.
  // With `rejected`, the bodies of frames dropped for a bad checksum are appended there.
  void feed(std::span<const std::uint8_t> bytes, std::vector<Bytes>& out,
            std::vector<Bytes>* rejected = nullptr);

  // Bytes held back as the start of a packet not yet complete (at most maxCount + 2).
  std::size_t pending() const { return buffer_.size() - start_; }
  const Stats& stats() const { return stats_; }
  void reset();

 private:
  std::size_t maxCount_;
  Bytes buffer_;
  std::size_t start_ = 0;
  Stats stats_;
};

}  // namespace proto
