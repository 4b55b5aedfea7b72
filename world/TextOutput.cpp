#include "TextOutput.h"

#include <array>
#include <bit>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

namespace world {

namespace {

// product / 2^shift rounded to the nearest integer, ties to even.
template <typename Uint>
std::uint64_t roundedShift(Uint product, int shift) {
  const Uint quotient = product >> shift;
  const Uint remainder = product - (quotient << shift);
  const Uint half = Uint{1} << (shift - 1);
  auto rounded = static_cast<std::uint64_t>(quotient);
  if (remainder > half || (remainder == half && (rounded & 1) != 0)) ++rounded;
  return rounded;
}

// |v| * 10^6 rounded to the nearest integer, ties to even, as printf rounds;
// for 0 < |v| < 2^43, where the result fits 63 bits.
std::uint64_t scaledMillionths(double v) {
  const auto bits = std::bit_cast<std::uint64_t>(v);
  const int biased = static_cast<int>((bits >> 52) & 0x7ff);
  std::uint64_t mantissa = bits & ((std::uint64_t{1} << 52) - 1);
  int exponent = 1 - 1075;  // subnormal
  if (biased != 0) {
    mantissa |= std::uint64_t{1} << 52;
    exponent = biased - 1075;
  }
  // |v| * 10^6 = mantissa * 5^6 * 2^(exponent + 6), and exponent <= -10 here.
  constexpr std::uint64_t kFloatTail = (std::uint64_t{1} << 29) - 1;
  if ((mantissa & kFloatTail) == 0) {
    // At most 24 significant bits, as every float has: 64 bits suffice.
    const std::uint64_t product = (mantissa >> 29) * 15625;  // < 2^38
    const int shift = -(exponent + 29 + 6);
    if (shift > 40) return 0;
    return shift <= 0 ? product << -shift : roundedShift(product, shift);
  }
  const int shift = -(exponent + 6);
  if (shift > 100) return 0;  // below 2^-53: rounds to zero
  __extension__ typedef unsigned __int128 Uint128;
  return roundedShift(static_cast<Uint128>(mantissa) * 15625, shift);
}

constexpr auto kDigitPairs = [] {
  std::array<char, 200> pairs{};
  for (int i = 0; i < 100; ++i) {
    pairs[2 * i] = static_cast<char>('0' + i / 10);
    pairs[2 * i + 1] = static_cast<char>('0' + i % 10);
  }
  return pairs;
}();

// Two decimal digits of n < 100.
char* putPair(char* p, std::uint32_t n) {
  std::memcpy(p, &kDigitPairs[2 * n], 2);
  return p + 2;
}

}  // namespace

std::size_t formatReal(char* buf, double v) {
  // printf would print "-0.000000" for a negative zero and "-nan" for a NaN
  // with its sign bit set; neither may appear.
  if (v == 0) return static_cast<std::size_t>(put(buf, "0.000000") - buf);
  if (std::isnan(v)) return static_cast<std::size_t>(put(buf, "nan") - buf);
  if (!(std::fabs(v) < 0x1p43)) {
    // Exact like printf's "%f", "inf" and "-inf" included.
    auto res = std::to_chars(buf, buf + kMaxRealChars, v, std::chars_format::fixed, 6);
    return static_cast<std::size_t>(res.ptr - buf);
  }
  // The general conversion is several times slower than this exact integer
  // one, and coordinates and headings nearly always take this way.
  const std::uint64_t scaled = scaledMillionths(v);
  char* p = buf;
  *p = '-';
  p += std::signbit(v) ? 1 : 0;  // also when it rounds to zero, like printf
  const std::uint64_t whole = scaled / 1000000;
  if (whole < 10) {
    *p++ = static_cast<char>('0' + whole);
  } else if (whole < 100) {
    p = putPair(p, static_cast<std::uint32_t>(whole));
  } else {
    p = std::to_chars(p, p + 24, whole).ptr;
  }
  *p++ = '.';
  const auto fraction = static_cast<std::uint32_t>(scaled % 1000000);
  p = putPair(p, fraction / 10000);
  p = putPair(p, fraction / 100 % 100);
  p = putPair(p, fraction % 100);
  return static_cast<std::size_t>(p - buf);
}

LineWriter::LineWriter(std::FILE* out, std::size_t capacity)
    : out_(out),
      buf_(new char[capacity < kMaxLine ? kMaxLine : capacity]),
      capacity_(capacity < kMaxLine ? kMaxLine : capacity) {}

LineWriter::~LineWriter() { flush(); }

char* LineWriter::line() {
  if (capacity_ - used_ < kMaxLine) flush();
  return buf_.get() + used_;
}

void LineWriter::writeLines(std::string_view text) {
  if (capacity_ - used_ >= text.size()) {
    std::memcpy(buf_.get() + used_, text.data(), text.size());
    used_ += text.size();
    return;
  }
  flush();
  if (!writeText(out_, text)) failed_ = true;
}

void LineWriter::flush() {
  if (used_ == 0) return;
  if (!writeText(out_, std::string_view(buf_.get(), used_))) failed_ = true;
  used_ = 0;
}

namespace {

// First errors by stream; a program has one or two streams, tests a few.
std::mutex errorsMutex;
std::vector<std::pair<std::FILE*, int>> errors;

int* findError(std::FILE* out) {
  for (auto& [stream, error] : errors) {
    if (stream == out) return &error;
  }
  return nullptr;
}

// Records the failure of the call that just returned (errno is still its own).
bool recordFailure(std::FILE* out) {
  const int err = errno != 0 ? errno : EIO;
  std::lock_guard lock(errorsMutex);
  if (findError(out) == nullptr) errors.emplace_back(out, err);
  return false;
}

bool alreadyFailed(std::FILE* out) {
  std::lock_guard lock(errorsMutex);
  return findError(out) != nullptr;
}

}  // namespace

bool writeText(std::FILE* out, std::string_view text) {
  if (alreadyFailed(out)) return false;
  errno = 0;
  if (std::fwrite(text.data(), 1, text.size(), out) != text.size() || std::ferror(out)) {
    return recordFailure(out);
  }
  return true;
}

bool flushText(std::FILE* out) {
  if (alreadyFailed(out)) return false;
  errno = 0;
  if (std::fflush(out) != 0 || std::ferror(out)) return recordFailure(out);
  return true;
}

void closeText(std::FILE* out) {
  {
    std::lock_guard lock(errorsMutex);
    std::erase_if(errors, [&](const auto& e) { return e.first == out; });
  }
  std::fclose(out);
}

int writeError(std::FILE* out) {
  std::lock_guard lock(errorsMutex);
  const int* error = findError(out);
  return error != nullptr ? *error : 0;
}

}  // namespace world
