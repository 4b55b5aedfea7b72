// Little-endian plain CDR (XCDR1), the bytes ROS 2 messages travel and are recorded in: the
// encapsulation header 00 01 00 00, then each primitive aligned to its own size, counted from
// the end of that header. Strings carry their length with the terminating NUL; sequences a
// 32-bit count; fixed arrays nothing.
#pragma once

#include <bit>
#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>

namespace record {

class CdrWriter {
 public:
  CdrWriter() : out_("\x00\x01\x00\x00", 4) {}

  // Zero bytes up to the next multiple of `n` after the header.
  void align(std::size_t n) {
    while ((out_.size() - 4) % n != 0) out_ += '\0';
  }
  template <typename T>
  requires std::integral<T> || std::floating_point<T>
  void put(T value) {
    if constexpr (std::same_as<T, bool>) {
      out_ += value ? '\1' : '\0';
    } else {
      align(sizeof(T));
      using Bits = std::conditional_t<
          sizeof(T) == 8, std::uint64_t,
          std::conditional_t<sizeof(T) == 4, std::uint32_t,
                             std::conditional_t<sizeof(T) == 2, std::uint16_t, std::uint8_t>>>;
      const auto bits = std::bit_cast<Bits>(value);
      for (std::size_t i = 0; i < sizeof(T); ++i) {
        out_ += static_cast<char>(bits >> (8 * i) & 0xFF);
      }
    }
  }
  void putString(std::string_view s) {
    put(static_cast<std::uint32_t>(s.size() + 1));
    out_ += s;
    out_ += '\0';
  }
  // The count in front of a sequence's elements.
  void putLength(std::size_t n) { put(static_cast<std::uint32_t>(n)); }

  const std::string& bytes() const { return out_; }

 private:
  std::string out_;
};

}  // namespace record
