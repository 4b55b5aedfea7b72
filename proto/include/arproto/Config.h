// The configuration packet (type 0x20), the server's one reply to CONFIG (command 18).
// The emulator encodes it; clients may decode it or skip it like any other packet type.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "arproto/Packet.h"

namespace proto {

inline constexpr std::uint8_t kTypeConfig = 0x20;

// Data after the type byte, in this order: robotClass, subclass, serial (NUL-terminated
// strings, each cut to 19 bytes); rotVelTop, transVelTop, transAccTop (uint); name
// (NUL-terminated); periodMs, watchdogMs, transVelMax, rotVelMax, transAcc, transDecel
// (uint); sonarCount (byte). Integers little-endian.
struct RobotConfig {
  std::string robotClass, subclass, serial;
  std::uint16_t rotVelTop = 0;    // deg/s the hardware can do
  std::uint16_t transVelTop = 0;  // mm/s
  std::uint16_t transAccTop = 0;  // mm/s^2
  std::string name;
  std::uint16_t periodMs = 0;     // between status packets
  std::uint16_t watchdogMs = 0;   // without client packets until the wheels stop
  std::uint16_t transVelMax = 0;  // current settings (SETV, SETRV, SETA); 0 acceleration:
  std::uint16_t rotVelMax = 0;    // speeds change at once
  std::uint16_t transAcc = 0;
  std::uint16_t transDecel = 0;
  std::uint8_t sonarCount = 0;

  bool operator==(const RobotConfig&) const = default;
};

Bytes encodeConfigReply(const RobotConfig& config);
// Body with the type byte first; none when it is not a configuration packet or ends
// before sonarCount. Bytes after it are ignored.
std::optional<RobotConfig> decodeConfig(std::span<const std::uint8_t> body);

}  // namespace proto
