// Status packets (types 0x30..0x3F): decoding on the client, encoding in the emulator.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "arproto/Packet.h"

namespace proto {

struct SonarReading {
  std::uint8_t number = 0;
  std::uint16_t range = 0;  // mm
  bool operator==(const SonarReading&) const = default;
};

struct StatusPacket {
  std::uint8_t type = kTypeStatusStopped;
  std::uint16_t xPos = 0;  // mm, 15 low bits
  std::uint16_t yPos = 0;
  std::int16_t thPos = 0;     // 4096 per revolution
  std::int16_t leftVel = 0;   // mm/s
  std::int16_t rightVel = 0;  // mm/s
  std::uint8_t battery = 0;   // 0.1 V
  std::uint16_t stallAndBumpers = 0;
  std::int16_t control = 0;
  std::uint16_t flags = 0;
  std::uint8_t compass = 0;
  std::vector<SonarReading> sonar;
  std::uint8_t gripState = 0, anPort = 0, analog = 0, digIn = 0, digOut = 0;
  // Appended by newer firmware; absent when the packet ends earlier.
  std::optional<std::int16_t> batteryX10;
  std::optional<std::int8_t> chargeState;
  std::optional<std::int16_t> rotVel;
  std::optional<std::uint16_t> faultFlags;

  bool operator==(const StatusPacket&) const = default;
};

inline constexpr std::uint16_t kFlagMotorsEnabled = 0x0001;
inline constexpr std::uint16_t kFlagSonarMask = 0x001E;

// Body starts with the type byte. Fields are read in order and end where the body ends;
// a body that ends before DIGOUT, inside the sonar list or inside an optional field is not
// a status packet. Bytes past the newest known field are ignored.
std::optional<StatusPacket> decodeStatus(std::span<const std::uint8_t> body);

// Body of a status packet with every field present in `s` (optional ones only if set, and
// only in order: a later optional field is written only when all earlier ones are).
Bytes encodeStatusBody(const StatusPacket& s);

// Difference between two 15-bit odometry readings, taking the shorter way around the wrap
// (-0x4000 for exactly half of it).
int odometryDelta(std::uint16_t previous, std::uint16_t current);

}  // namespace proto
