/*
 * Scans buffered stream bytes for a header, a count and a matching checksum, and copies out the
 * bodies that pass. Each feed appends to the buffer and resumes at start_, where the last one
 * stopped, so results do not depend on how the stream was cut. Leaving the loop early means more
 * bytes are needed.
 */
#include "arproto/FrameDecoder.h"

#include <algorithm>
#include <cassert>

namespace proto {

FrameDecoder::FrameDecoder(std::size_t maxCount)
    : maxCount_(std::clamp<std::size_t>(maxCount, kMinCount, kMaxCount)) {}

// Drops the held bytes only; the counters in stats_ carry on.
void FrameDecoder::reset() {
  buffer_.clear();
  start_ = 0;
}

void FrameDecoder::feed(std::span<const std::uint8_t> bytes, std::vector<Bytes>& out,
                        std::vector<Bytes>* rejected) {
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
  std::size_t pos = start_;
  const std::size_t end = buffer_.size();
  while (pos < end) {
    if (buffer_[pos] != kHeader0) {
      ++pos;
      ++stats_.skippedBytes;
      continue;
    }
    if (end - pos < 2) break;
    if (buffer_[pos + 1] != kHeader1) {
      ++pos;
      ++stats_.skippedBytes;
      continue;
    }
    if (end - pos < 3) break;
    const std::size_t count = buffer_[pos + 2];
    if (count < kMinCount || count > maxCount_) {
      ++stats_.badCount;
      ++pos;
      continue;
    }
    // The count covers body and checksum but not the three bytes before them: count 3 means a
    // 6-byte frame with one body byte.
    if (end - pos < count + 3) break;
    const auto body = std::span<const std::uint8_t>(buffer_).subspan(pos + 3, count - 2);
    const std::uint16_t sent =
        static_cast<std::uint16_t>(buffer_[pos + count + 1] << 8 | buffer_[pos + count + 2]);
    if (checksum(body) != sent) {
      ++stats_.badChecksum;
      if (rejected) rejected->emplace_back(body.begin(), body.end());
      ++pos;
      continue;
    }
    out.emplace_back(body.begin(), body.end());
    ++stats_.packets;
    pos += count + 3;
  }
  start_ = pos;
  // Compact once the consumed prefix dominates, so the buffer stays bounded without
  // moving bytes on every call.
  if (start_ == buffer_.size()) {
    buffer_.clear();
    start_ = 0;
  } else if (start_ > 4096 || start_ * 2 > buffer_.size()) {
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(start_));
    start_ = 0;
  }
  assert(pending() <= maxCount_ + 2);
}

}  // namespace proto
