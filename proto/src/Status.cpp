/*
 * Converts between status bodies and StatusPacket, with little-endian integers. Decoding checks
 * the length in blocks: the fixed part, then the sonar list with the five bytes after it, then two
 * optional groups. The Reader itself checks nothing, so has() must cover each block before it is
 * read. Encoding writes the same order and the same groups.
 */
#include "arproto/Status.h"

namespace proto {
namespace {

class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> data) : data_(data) {}
  // The subtraction cannot wrap as long as pos_ stays within the data, which holds when every read
  // was covered by an earlier has().
  bool has(std::size_t n) const { return data_.size() - pos_ >= n; }
  bool atEnd() const { return pos_ == data_.size(); }
  std::uint8_t u8() { return data_[pos_++]; }
  std::uint16_t u16() {
    const std::uint16_t v = static_cast<std::uint16_t>(data_[pos_] | data_[pos_ + 1] << 8);
    pos_ += 2;
    return v;
  }
  std::int16_t i16() { return static_cast<std::int16_t>(u16()); }

 private:
  std::span<const std::uint8_t> data_;
  std::size_t pos_ = 0;
};

void putU16(Bytes& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v & 0xFF));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}

}  // namespace

std::optional<StatusPacket> decodeStatus(std::span<const std::uint8_t> body) {
  Reader r(body);
  // Type through the sonar count: 20 bytes.
  if (!r.has(20)) return std::nullopt;
  StatusPacket s;
  s.type = r.u8();
  if (!isStatusType(s.type)) return std::nullopt;
  s.xPos = r.u16() & 0x7FFF;
  s.yPos = r.u16() & 0x7FFF;
  s.thPos = r.i16();
  s.leftVel = r.i16();
  s.rightVel = r.i16();
  s.battery = r.u8();
  s.stallAndBumpers = r.u16();
  s.control = r.i16();
  s.flags = r.u16();
  s.compass = r.u8();
  const std::size_t sonarCount = r.u8();
  // Three bytes per reading plus gripState to digOut. With two readings this asks for 11 bytes,
  // making the shortest valid body 31 bytes.
  if (!r.has(sonarCount * 3 + 5)) return std::nullopt;
  s.sonar.reserve(sonarCount);
  for (std::size_t i = 0; i < sonarCount; ++i) {
    SonarReading reading;
    reading.number = r.u8();
    reading.range = r.u16();
    s.sonar.push_back(reading);
  }
  s.gripState = r.u8();
  s.anPort = r.u8();
  s.analog = r.u8();
  s.digIn = r.u8();
  s.digOut = r.u8();
  if (r.atEnd()) return s;
  // The optional fields come in groups of 3 and 4 bytes. With two readings, bodies of 31, 34 and
  // 38 or more bytes decode, while 32 or 36 are rejected.
  if (!r.has(3)) return std::nullopt;
  s.batteryX10 = r.i16();
  s.chargeState = static_cast<std::int8_t>(r.u8());
  if (r.atEnd()) return s;
  if (!r.has(4)) return std::nullopt;
  s.rotVel = r.i16();
  s.faultFlags = r.u16();
  return s;
}

Bytes encodeStatusBody(const StatusPacket& s) {
  Bytes out;
  out.reserve(32 + s.sonar.size() * 3);
  out.push_back(s.type);
  putU16(out, s.xPos & 0x7FFF);
  putU16(out, s.yPos & 0x7FFF);
  putU16(out, static_cast<std::uint16_t>(s.thPos));
  putU16(out, static_cast<std::uint16_t>(s.leftVel));
  putU16(out, static_cast<std::uint16_t>(s.rightVel));
  out.push_back(s.battery);
  putU16(out, s.stallAndBumpers);
  putU16(out, static_cast<std::uint16_t>(s.control));
  putU16(out, s.flags);
  out.push_back(s.compass);
  out.push_back(static_cast<std::uint8_t>(s.sonar.size()));
  for (const SonarReading& reading : s.sonar) {
    out.push_back(reading.number);
    putU16(out, reading.range);
  }
  for (std::uint8_t b : {s.gripState, s.anPort, s.analog, s.digIn, s.digOut}) out.push_back(b);
  // A group is written only when both its fields are set, because the decoder rejects half a
  // group. The second needs the first before it, or its bytes would be read as batteryX10 and
  // chargeState.
  if (s.batteryX10 && s.chargeState) {
    putU16(out, static_cast<std::uint16_t>(*s.batteryX10));
    out.push_back(static_cast<std::uint8_t>(*s.chargeState));
    if (s.rotVel && s.faultFlags) {
      putU16(out, static_cast<std::uint16_t>(*s.rotVel));
      putU16(out, *s.faultFlags);
    }
  }
  return out;
}

int odometryDelta(std::uint16_t previous, std::uint16_t current) {
  // Masking takes the difference modulo 0x8000 and ignores bit 15 of both readings. From 0x7FF0 to
  // 0x0010 it gives 0x20, a step of 32 forward; the reverse gives 0x7FE0, which the next line
  // turns into -32.
  int d = (static_cast<int>(current) - static_cast<int>(previous)) & 0x7FFF;
  if (d >= 0x4000) d -= 0x8000;
  return d;
}

}  // namespace proto
