// testsupport: bytes written as hex text in tests, and joined.
//
//   fromHex("FA FB 03 00 00 00")      the bytes; spaces optional, anything else throws
//                                     std::invalid_argument (a typo in a test)
//   toHex(bytes)                      "FA FB 03 ..." (upper case, one space between bytes)
//   concat({a, b, ...})               the parts one after the other
//   bodyOf(frame)                     a whole frame's body: without header, count and checksum
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

#include "arproto/Packet.h"

namespace testsupport {

proto::Bytes fromHex(std::string_view text);
std::string toHex(std::span<const std::uint8_t> bytes);
proto::Bytes concat(std::initializer_list<proto::Bytes> parts);
proto::Bytes bodyOf(const proto::Bytes& frame);

}  // namespace testsupport
