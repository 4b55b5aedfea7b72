// Small helpers shared by the packet tests: hex text <-> bytes, frame bodies, printers.
#pragma once

#include <cctype>
#include <cstdint>
#include <ostream>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "arproto/Packet.h"
#include "arproto/Status.h"

namespace prototest {

using proto::Bytes;

// "FA FB 03 00 00 00" -> bytes. Spaces are optional; anything else is a typo in a test.
inline Bytes fromHex(std::string_view text) {
  Bytes out;
  int high = -1;
  for (char c : text) {
    if (c == ' ') continue;
    if (!std::isxdigit(static_cast<unsigned char>(c))) throw std::invalid_argument("bad hex");
    const int nibble = std::isdigit(static_cast<unsigned char>(c))
                           ? c - '0'
                           : std::toupper(static_cast<unsigned char>(c)) - 'A' + 10;
    if (high < 0) {
      high = nibble;
    } else {
      out.push_back(static_cast<std::uint8_t>(high << 4 | nibble));
      high = -1;
    }
  }
  if (high >= 0) throw std::invalid_argument("odd hex digit count");
  return out;
}

inline std::string toHex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (std::uint8_t b : bytes) {
    if (!out.empty()) out += ' ';
    out += kDigits[b >> 4];
    out += kDigits[b & 0xF];
  }
  return out;
}

// Body of a whole frame: bytes 3 .. N, i.e. without header, count and checksum.
inline Bytes bodyOf(const Bytes& frame) { return Bytes(frame.begin() + 3, frame.end() - 2); }

inline Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Table rows print as their name in test listings (`using prototest::PrintTo;`).
template <typename Row>
requires requires(const Row& r) { r.name; }
void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

// Test name for a parameterised table whose rows have a `name`.
struct RowName {
  template <typename Row>
  std::string operator()(const ::testing::TestParamInfo<Row>& row) const {
    return row.param.name;
  }
};

}  // namespace prototest

namespace proto {

// Readable failure messages for the library's value types.
inline void PrintTo(const StatusPacket& s, std::ostream* os) {
  const auto opt = [os](const char* name, const auto& v) {
    *os << ' ' << name << '=';
    if (v) {
      *os << static_cast<int>(*v);
    } else {
      *os << '-';
    }
  };
  *os << "{type=" << int(s.type) << " x=" << s.xPos << " y=" << s.yPos << " th=" << s.thPos
      << " l=" << s.leftVel << " r=" << s.rightVel << " batt=" << int(s.battery)
      << " stall=" << s.stallAndBumpers << " control=" << s.control << " flags=" << s.flags
      << " compass=" << int(s.compass) << " sonar=[";
  for (const SonarReading& r : s.sonar) *os << ' ' << int(r.number) << ':' << r.range;
  *os << " ] io=" << int(s.gripState) << ',' << int(s.anPort) << ',' << int(s.analog) << ','
      << int(s.digIn) << ',' << int(s.digOut);
  opt("battX10", s.batteryX10);
  opt("charge", s.chargeState);
  opt("rotVel", s.rotVel);
  opt("faults", s.faultFlags);
  *os << '}';
}

}  // namespace proto
