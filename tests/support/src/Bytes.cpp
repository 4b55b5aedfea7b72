/*
 * Converts between hex text and bytes, and joins or trims byte sequences, throwing
 * std::invalid_argument on malformed input.
 */
#include "testsupport/Bytes.h"

#include <cctype>
#include <stdexcept>

namespace testsupport {

using proto::Bytes;

Bytes fromHex(std::string_view text) {
  Bytes out;
  // First digit of a pair, or -1 between pairs. Spaces leave it alone, so "F A" also gives 15 << 4
  // | 10 = 0xFA.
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

std::string toHex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (std::uint8_t b : bytes) {
    if (!out.empty()) out += ' ';
    out += kDigits[b >> 4];
    out += kDigits[b & 0xF];
  }
  return out;
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes bodyOf(const Bytes& frame) {
  // Three bytes go in front and two behind, so a five-byte frame is the shortest accepted and has
  // an empty body.
  if (frame.size() < 5) throw std::invalid_argument("not a whole frame");
  return Bytes(frame.begin() + 3, frame.end() - 2);
}

}  // namespace testsupport
