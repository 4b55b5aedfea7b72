// Status packet decoder under arbitrary bodies. A body that decodes must re-encode to the
// bytes it was read from (positions keep 15 bits) and decode again to the same value.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <vector>

#include "arproto/FrameDecoder.h"
#include "arproto/Packet.h"
#include "arproto/Status.h"

namespace {

[[noreturn]] void fail(const char* what, int line) {
  std::fprintf(stderr, "fuzz_status: broken at line %d: %s\n", line, what);
  std::abort();
}
#define CHECK(cond)                     \
  do {                                  \
    if (!(cond)) fail(#cond, __LINE__); \
  } while (0)

void checkOdometry(std::span<const std::uint8_t> data) {
  if (data.size() < 4) return;
  const auto previous = static_cast<std::uint16_t>(data[0] | data[1] << 8);
  const auto current = static_cast<std::uint16_t>(data[2] | data[3] << 8);
  const int delta = proto::odometryDelta(previous, current);
  CHECK(delta >= -0x4000 && delta <= 0x4000);
  CHECK(((previous + delta) & 0x7FFF) == (current & 0x7FFF));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  const std::span<const std::uint8_t> data(bytes, size);
  checkOdometry(data);

  const auto status = proto::decodeStatus(data);
  if (!status) return 0;
  CHECK(proto::isStatusType(status->type));
  CHECK(status->xPos <= 0x7FFF && status->yPos <= 0x7FFF);

  const proto::Bytes body = proto::encodeStatusBody(*status);
  CHECK(body.size() <= data.size());
  for (std::size_t i = 0; i < body.size(); ++i) {
    const bool positionHighByte = i == 2 || i == 4;
    CHECK(body[i] == (positionHighByte ? data[i] & 0x7F : data[i]));
  }

  const auto again = proto::decodeStatus(body);
  CHECK(again.has_value() && *again == *status);

  // And through a frame, as the client receives it.
  if (body.size() + 2 <= proto::kMaxCount) {
    proto::FrameDecoder decoder;
    std::vector<proto::Bytes> packets;
    decoder.feed(proto::frame(body), packets);
    CHECK(packets.size() == 1 && packets[0] == body);
  }
  return 0;
}
