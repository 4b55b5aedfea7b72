/*
 * Builds framed packets and takes bare bodies apart again. The encoders lay out a body and pass it
 * to frame(), which adds header, count and checksum; the decoders expect a body whose framing is
 * already removed. Integer arguments go low byte first, while the checksum goes high byte first.
 */
#include "arproto/Packet.h"

#include <algorithm>
#include <cassert>
#include <cstdlib>

namespace proto {

std::uint16_t checksum(std::span<const std::uint8_t> body) {
  std::uint32_t sum = 0;
  std::size_t i = 0;
  for (; i + 1 < body.size(); i += 2) {
    sum = (sum + (static_cast<std::uint32_t>(body[i]) << 8 | body[i + 1])) & 0xFFFFu;
  }
  // For the body 01 02 03 the sum is 0x0102, and the odd 03 turns it into 0x0101.
  if (i < body.size()) sum ^= body[i];
  return static_cast<std::uint16_t>(sum);
}

Bytes frame(std::span<const std::uint8_t> body) {
  assert(!body.empty() && body.size() + 2 <= kMaxCount);
  Bytes out;
  out.reserve(body.size() + 5);
  out.push_back(kHeader0);
  out.push_back(kHeader1);
  // The count includes the two checksum bytes, so the longest body, 253 bytes, gives 255, the most
  // one byte can hold.
  out.push_back(static_cast<std::uint8_t>(body.size() + 2));
  out.insert(out.end(), body.begin(), body.end());
  const std::uint16_t sum = checksum(body);
  out.push_back(static_cast<std::uint8_t>(sum >> 8));
  out.push_back(static_cast<std::uint8_t>(sum & 0xFF));
  return out;
}

Bytes encodeCommand(std::uint8_t command) {
  const std::uint8_t body[] = {command};
  return frame(body);
}

Bytes encodeIntCommand(std::uint8_t command, std::int16_t argument) {
  // -32768 has magnitude 32768, which still fits the two unsigned bytes.
  const int value = argument;
  // -300 has magnitude 0x012C and goes out as 1B 2C 01 after the command byte.
  const unsigned magnitude = static_cast<unsigned>(value < 0 ? -value : value);
  const std::uint8_t body[] = {command, value >= 0 ? kArgInt : kArgNegInt,
                               static_cast<std::uint8_t>(magnitude & 0xFF),
                               static_cast<std::uint8_t>(magnitude >> 8)};
  return frame(body);
}

Bytes encodeBytesCommand(std::uint8_t command, std::uint8_t low, std::uint8_t high) {
  // Two independent bytes travel as a non-negative integer, so decodeCommand reports them as Int
  // with value low + 256 * high.
  const std::uint8_t body[] = {command, kArgInt, low, high};
  return frame(body);
}

Bytes encodeStringCommand(std::uint8_t command, std::string_view text) {
  // Header, count, command, type, length and checksum take 8 bytes.
  const std::size_t length = std::min(text.size(), kMaxSendTotal - 8);
  Bytes body{command, kArgString, static_cast<std::uint8_t>(length)};
  body.insert(body.end(), text.begin(), text.begin() + static_cast<std::ptrdiff_t>(length));
  return frame(body);
}

Bytes encodeSync2Reply(const RobotIdentity& id) {
  Bytes body{kTypeSync2Reply};
  for (const std::string* s : {&id.name, &id.robotClass, &id.subclass}) {
    const std::size_t n = std::min<std::size_t>(s->size(), 19);
    body.insert(body.end(), s->begin(), s->begin() + static_cast<std::ptrdiff_t>(n));
    body.push_back(0);
  }
  return frame(body);
}

std::optional<RobotIdentity> decodeSync2Reply(std::span<const std::uint8_t> body) {
  if (body.empty() || body[0] != kTypeSync2Reply) return std::nullopt;
  RobotIdentity id;
  std::string* fields[] = {&id.name, &id.robotClass, &id.subclass};
  std::size_t field = 0;
  // A NUL moves on to the next string and the third one ends the loop, so later bytes are ignored.
  // A last string without its NUL is still accepted.
  for (std::size_t i = 1; i < body.size() && field < 3; ++i) {
    if (body[i] == 0) {
      ++field;
    } else {
      fields[field]->push_back(static_cast<char>(body[i]));
    }
  }
  return id;
}

Command decodeCommand(std::span<const std::uint8_t> body) {
  Command c;
  if (body.empty()) return c;
  c.number = body[0];
  const auto args = body.subspan(1);
  if (args.empty()) return c;
  const std::uint8_t type = args[0];
  // The size must be exact: an integer type byte with fewer or more than two bytes after it falls
  // through to Raw.
  if ((type == kArgInt || type == kArgNegInt) && args.size() == 3) {
    const int magnitude = args[1] | args[2] << 8;
    c.arg = Command::Arg::Int;
    c.intValue = type == kArgInt ? magnitude : -magnitude;
    return c;
  }
  if (type == kArgString) {
    c.arg = Command::Arg::String;
    const auto rest = args.subspan(1);
    // The first byte counts as a length only if it equals the number of bytes after it: 02 'h' 'i'
    // gives "hi".
    if (!rest.empty() && rest[0] == rest.size() - 1) {
      c.text.assign(rest.begin() + 1, rest.end());
    } else {
      c.text.assign(rest.begin(), rest.end());
    }
    return c;
  }
  // The type byte stays in raw as its first element.
  c.arg = Command::Arg::Raw;
  c.raw.assign(args.begin(), args.end());
  return c;
}

}  // namespace proto
