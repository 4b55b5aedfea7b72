// GoogleTest printers shared by the packet tests: table rows by name, status packets by field.
// The byte helpers (fromHex, toHex, ...) are in testsupport/Bytes.h.
#pragma once

#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "arproto/Packet.h"
#include "arproto/Status.h"

namespace prototest {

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
