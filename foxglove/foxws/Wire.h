// The protocol's bytes and texts, with no I/O: WebSocket frame headers (RFC 6455), the
// little-endian fields of binary messages, status messages, the subprotocol offered and the
// session id. The server's internals only; not for programs.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace foxws::detail {

constexpr std::string_view kSubprotocol = "foxglove.websocket.v1";
constexpr int kWarning = 1, kError = 2;  // the status levels used

// WebSocket opcodes (RFC 6455).
constexpr std::uint8_t kContinuation = 0x0, kText = 0x1, kBinary = 0x2, kClose = 0x8, kPing = 0x9,
                       kPong = 0xA;
constexpr std::uint16_t kGoingAway = 1001, kProtocolError = 1002, kTooBig = 1009;

// Lower case, without surrounding blanks and trailing slashes (an Origin as compared).
std::string originKey(std::string_view s);
std::string newSessionId();
// Whether a Sec-WebSocket-Protocol field lists kSubprotocol.
bool listsSubprotocol(std::string_view field);
std::string statusJson(int level, const std::string& message, std::string_view id = {});
// The header of an unmasked frame (a server's) of `size` payload bytes.
void appendFrameHeader(std::string& out, std::uint8_t opcode, std::size_t size);
void appendLittle(std::string& out, std::uint64_t v, int bytes);

}  // namespace foxws::detail
