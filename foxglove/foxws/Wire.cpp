/*
 * Builds and reads the small protocol pieces the server needs, as plain functions that share no
 * state. The two append functions add raw bytes to a string the caller owns, so a header and its
 * fields can be put together in one buffer.
 */
#include "foxws/Wire.h"

#include <cstdio>
#include <nlohmann/json.hpp>
#include <random>

#include "foxws/Text.h"

namespace foxws::detail {

using Json = nlohmann::ordered_json;

std::string originKey(std::string_view s) {
  std::string out = lower(s);
  while (!out.empty() && (out.back() == ' ' || out.back() == '/')) out.pop_back();
  while (!out.empty() && out.front() == ' ') out.erase(out.begin());
  return out;
}

std::string newSessionId() {
  std::random_device rd;
  char buf[33];
  // Four 32-bit values of 8 hex digits fill 32 characters, and the last byte holds the terminator.
  std::snprintf(buf, sizeof buf, "%08x%08x%08x%08x", rd(), rd(), rd(), rd());
  return buf;
}

bool listsSubprotocol(std::string_view field) {
  while (!field.empty()) {
    const auto comma = field.find(',');
    // Without a comma, substr takes the whole rest.
    std::string_view item = field.substr(0, comma);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
    if (item == kSubprotocol) return true;
    if (comma == std::string_view::npos) break;
    field.remove_prefix(comma + 1);
  }
  return false;
}

std::string statusJson(int level, const std::string& message, std::string_view id) {
  Json r{{"op", "status"}, {"level", level}, {"message", message}};
  if (!id.empty()) r["id"] = id;
  // Invalid UTF-8 in the message is replaced, where the default handler would throw.
  return r.dump(-1, ' ', false, Json::error_handler_t::replace);
}

void appendFrameHeader(std::string& out, std::uint8_t opcode, std::size_t size) {
  out += static_cast<char>(0x80 | opcode);
  if (size < 126) {
    out += static_cast<char>(size);
  } else if (size <= 0xFFFF) {
    // The length follows in two bytes, high first: 300 gives 126, 1, 44.
    out += static_cast<char>(126);
    out += static_cast<char>(size >> 8);
    out += static_cast<char>(size & 0xFF);
  } else {
    out += static_cast<char>(127);
    for (int shift = 56; shift >= 0; shift -= 8) {
      out += static_cast<char>((static_cast<std::uint64_t>(size) >> shift) & 0xFF);
    }
  }
}

void appendLittle(std::string& out, std::uint64_t v, int bytes) {
  // Low byte first: 0x0102 in two bytes gives 02 01.
  for (int i = 0; i < bytes; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

}  // namespace foxws::detail
