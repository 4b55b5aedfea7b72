// Frame decoder under arbitrary streams. The input is the byte stream; it is fed whole, in
// pieces whose lengths come from the data, and one byte at a time, and all three must agree.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <vector>

#include "arproto/FrameDecoder.h"
#include "arproto/Packet.h"

namespace {

[[noreturn]] void fail(const char* what, int line) {
  std::fprintf(stderr, "fuzz_frame: broken at line %d: %s\n", line, what);
  std::abort();
}
#define CHECK(cond)                     \
  do {                                  \
    if (!(cond)) fail(#cond, __LINE__); \
  } while (0)

using proto::Bytes;
using Stream = std::span<const std::uint8_t>;

struct Result {
  std::vector<Bytes> packets;
  std::vector<Bytes> rejected;
  proto::FrameDecoder::Stats stats;
};

bool sameStats(const proto::FrameDecoder::Stats& a, const proto::FrameDecoder::Stats& b) {
  return a.packets == b.packets && a.badChecksum == b.badChecksum && a.badCount == b.badCount &&
         a.skippedBytes == b.skippedBytes;
}

bool same(const Result& a, const Result& b) {
  return a.packets == b.packets && a.rejected == b.rejected && sameStats(a.stats, b.stats);
}

// Mostly the two limits in use (client 255, emulator 204); sometimes any other.
std::size_t maxCountFor(Stream data) {
  switch (data.size() % 3) {
    case 0: return proto::kMaxCount;
    case 1: return proto::kServerMaxCount;
    default: return proto::kMinCount + data.back() % (proto::kMaxCount - proto::kMinCount + 1);
  }
}

// Feeds `data` in pieces; `pieceLength(pos)` gives the length of the piece starting at pos.
template <typename PieceLength>
Result decode(Stream data, std::size_t maxCount, PieceLength pieceLength) {
  proto::FrameDecoder decoder(maxCount);
  Result r;
  std::size_t pos = 0;
  do {
    const std::size_t n = std::min(pieceLength(pos), data.size() - pos);
    decoder.feed(data.subspan(pos, n), r.packets, &r.rejected);
    CHECK(decoder.pending() <= maxCount + 2);
    pos += n;
  } while (pos < data.size());
  r.stats = decoder.stats();
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  const Stream data(bytes, size);
  const std::size_t maxCount = maxCountFor(data);

  const Result whole = decode(data, maxCount, [&](std::size_t) { return data.size(); });
  const Result pieces = decode(data, maxCount, [&](std::size_t pos) -> std::size_t {
    return pos < data.size() ? 1 + data[pos] % 61 : 0;
  });
  const Result bytewise = decode(data, maxCount, [](std::size_t) { return std::size_t{1}; });
  CHECK(same(whole, pieces));
  CHECK(same(whole, bytewise));

  CHECK(whole.stats.packets == whole.packets.size());
  CHECK(whole.stats.badChecksum == whole.rejected.size());

  // Every packet is a valid frame of the stream, in stream order and not overlapping.
  auto searchFrom = data.begin();
  for (const Bytes& body : whole.packets) {
    CHECK(!body.empty() && body.size() <= maxCount - 2);
    const Bytes framed = proto::frame(body);
    const auto at = std::search(searchFrom, data.end(), framed.begin(), framed.end());
    CHECK(at != data.end());
    searchFrom = at + static_cast<std::ptrdiff_t>(framed.size());
    // What the client and the emulator do with a body next; must be safe on anything.
    (void)proto::decodeCommand(body);
    (void)proto::decodeSync2Reply(body);
  }
  for (const Bytes& body : whole.rejected) {
    CHECK(!body.empty() && body.size() <= maxCount - 2);
  }
  return 0;
}
