// Robot server packets: framing, checksum, command and reply encoding.
// Shared by the client library and the emulator so both speak one definition.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace proto {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::uint8_t kHeader0 = 0xFA;
inline constexpr std::uint8_t kHeader1 = 0xFB;
inline constexpr std::size_t kMinCount = 3;          // command byte + checksum
inline constexpr std::size_t kMaxCount = 255;        // what a receiver accepts
inline constexpr std::size_t kMaxSendTotal = 200;    // what a sender keeps a whole packet to
inline constexpr std::size_t kServerMaxCount = 204;  // the emulator ignores larger client packets

// Command numbers. 0, 1 and 2 are SYNC0..2 before a session and PULSE/OPEN/CLOSE during one.
namespace cmd {
inline constexpr std::uint8_t SYNC0 = 0, SYNC1 = 1, SYNC2 = 2;
inline constexpr std::uint8_t PULSE = 0, OPEN = 1, CLOSE = 2;
inline constexpr std::uint8_t ENABLE = 4, SETA = 5, SETV = 6, SETO = 7, MOVE = 8, SETRV = 10,
                              VEL = 11, HEAD = 12, DHEAD = 13, SAY = 15, CONFIG = 18, RVEL = 21,
                              SONAR = 28, STOP = 29, VEL2 = 32, ESTOP = 55, SOUNDTOG = 92;
}  // namespace cmd

// Argument type bytes.
inline constexpr std::uint8_t kArgInt = 0x3B;
inline constexpr std::uint8_t kArgNegInt = 0x1B;
inline constexpr std::uint8_t kArgString = 0x2B;

// Server packet types.
inline constexpr std::uint8_t kTypeSync2Reply = 0x02;
inline constexpr std::uint8_t kTypeStatusStopped = 0x32;
inline constexpr std::uint8_t kTypeStatusMoving = 0x33;
inline constexpr bool isStatusType(std::uint8_t t) { return t >= 0x30 && t <= 0x3F; }

// Sum of big-endian 16-bit words modulo 2^16; an odd last byte is XORed into the low byte.
std::uint16_t checksum(std::span<const std::uint8_t> body);

// Whole frame for a body (type/command byte first). The body must be 1..253 bytes.
Bytes frame(std::span<const std::uint8_t> body);

Bytes encodeCommand(std::uint8_t command);
// Sign-and-magnitude argument: 0x3B for v >= 0, 0x1B with |v| otherwise.
Bytes encodeIntCommand(std::uint8_t command, std::int16_t argument);
Bytes encodeBytesCommand(std::uint8_t command, std::uint8_t low, std::uint8_t high);
// Text longer than fits a 200-byte packet is cut.
Bytes encodeStringCommand(std::uint8_t command, std::string_view text);

struct RobotIdentity {
  std::string name;
  std::string robotClass;
  std::string subclass;
};

// Each string is cut to 19 bytes so that it stays shorter than 20 with its NUL.
Bytes encodeSync2Reply(const RobotIdentity& id);
// Body of a SYNC2 reply (type byte first); missing trailing strings come back empty.
std::optional<RobotIdentity> decodeSync2Reply(std::span<const std::uint8_t> body);

// A client command as the server sees it.
struct Command {
  enum class Arg { None, Int, String, Raw };
  std::uint8_t number = 0;
  Arg arg = Arg::None;
  int intValue = 0;  // Int: the signed value (-65535..65535)
  std::string text;  // String
  Bytes raw;         // Raw: argument bytes that fit no other form
};

// Body is the command byte and its arguments. A string argument without its length byte
// (sent by some clients) is taken as the rest of the body.
Command decodeCommand(std::span<const std::uint8_t> body);

}  // namespace proto
