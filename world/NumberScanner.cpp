#include "NumberScanner.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <system_error>

namespace world {

namespace {

bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }

// Exponent digits stop counting here; far beyond kExponentLimit, far from
// overflowing.
constexpr std::int64_t kExponentSaturation = 1'000'000'000'000;

// Integers up to 2^53 are exact doubles, and so are 10^0 to 10^22.
constexpr std::uint64_t kExactInDouble = std::uint64_t{1} << 53;
constexpr double kPowersOfTen[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                   1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                   1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// Rounds a double that is the correctly rounded value of the text to the
// float of that text, when that is certain: rounding twice gives the same
// result as rounding once unless the double lies exactly halfway between two
// floats. (Float midpoints and the overflow threshold are doubles, so
// rounding to a double never carries a value across one.) Subnormal results
// are left to the slow way.
bool roundToFloat(double d, float& out) {
  const double magnitude = std::fabs(d);
  if (!(magnitude >= 0x1p-126 && magnitude < 0x1p127)) return false;
  // A normal float keeps 24 of a double's 53 significant bits; the dropped
  // 29 read exactly 1000...0 at a midpoint.
  constexpr std::uint64_t kDropped = (std::uint64_t{1} << 29) - 1;
  if ((std::bit_cast<std::uint64_t>(d) & kDropped) == std::uint64_t{1} << 28) return false;
  out = static_cast<float>(d);
  return true;
}

}  // namespace

void NumberScanner::reset() {
  // The rest is cleared only for a token that takes the general path (see feed).
  state_ = State::Start;
  rawLength_ = 0;
}

void NumberScanner::clearDigits() {
  negative_ = false;
  sticky_ = false;
  exponentNegative_ = false;
  kept_ = 0;
  leading_ = 0;
  scale_ = 0;
  exponent_ = 0;
}

void NumberScanner::addDigit(char d) {
  if (kept_ == 0 && d == '0') return;  // leading zeros carry no value
  if (kept_ < kKeptDigits) {
    if (kept_ < kLeadingDigits) leading_ = leading_ * 10 + static_cast<std::uint64_t>(d - '0');
    digits_[kept_++] = d;
  } else {
    ++scale_;
    if (d != '0') sticky_ = true;
  }
}

// The common token, a short decimal lying whole in the piece, read by std::from_chars. Only
// what starts like a number of our grammar is offered (so no inf, nan or '+'), and only an
// exact, in-range result of the whole token is taken: from_chars reads the same grammar from
// there, correctly rounded as the general path is. Returns null to leave the token to it.
const char* NumberScanner::scanWhole(const char* p, const char* end) {
  const char* first = *p == '-' ? p + 1 : p;
  if (first == end || !(isDigit(static_cast<unsigned char>(*first)) || *first == '.')) {
    return nullptr;
  }
  const char* limit = end - p > static_cast<std::ptrdiff_t>(kFastBytes) ? p + kFastBytes : end;
  // Most tokens are plain fixed-point decimals of a few digits: as integers below 2^53 over an
  // exact power of ten they give the correctly rounded double in one division (Clinger's fast
  // path, as value() takes), and roundToFloat says when that is the float too.
  std::uint64_t digits = 0;
  int count = 0;
  int after = 0;
  const char* q = first;
  for (; q < limit && isDigit(static_cast<unsigned char>(*q)); ++q, ++count) {
    digits = digits * 10 + static_cast<std::uint64_t>(*q - '0');
  }
  if (q < limit && *q == '.') {
    for (++q; q < limit && isDigit(static_cast<unsigned char>(*q)); ++q, ++count, ++after) {
      digits = digits * 10 + static_cast<std::uint64_t>(*q - '0');
    }
  }
  float v = 0;
  if (q < end && isWhiteSpace(static_cast<unsigned char>(*q)) && count > 0 &&
      count <= kLeadingDigits && digits <= kExactInDouble &&
      roundToFloat(static_cast<double>(digits) / kPowersOfTen[after], v)) {
    fast_ = first == p ? v : -v;
    state_ = State::Whole;
    return q;
  }
  const auto r = std::from_chars(p, limit, fast_);
  // The token must end right there, before the piece does: otherwise it goes on (in this
  // piece or the next) and may be anything.
  if (r.ec != std::errc() || r.ptr == end || !isWhiteSpace(static_cast<unsigned char>(*r.ptr))) {
    return nullptr;
  }
  state_ = State::Whole;
  return r.ptr;
}

const char* NumberScanner::feed(const char* p, const char* end) {
  if (state_ == State::Start) {
    if (const char* stop = scanWhole(p, end)) return stop;
    clearDigits();
  }
  const char* stop = scan(p, end);
  // The quote is only ever needed for a token that is not a number; a part
  // that may be followed by more in the next piece is kept in case.
  if ((stop == end || !isNumber()) && rawLength_ < kQuoteBytes) {
    const std::size_t n = std::min(kQuoteBytes - rawLength_, static_cast<std::size_t>(stop - p));
    std::memcpy(raw_ + rawLength_, p, n);
    rawLength_ += n;
  }
  return stop;
}

// Runs the grammar from p up to the first white space or end, and returns
// where it stopped.
const char* NumberScanner::scan(const char* p, const char* end) {
  auto digit = [](char c) { return isDigit(static_cast<unsigned char>(c)); };
  while (p < end) {
    const char c = *p;
    if (isWhiteSpace(static_cast<unsigned char>(c))) return p;
    switch (state_) {
      case State::Start:
        if (c == '+' || c == '-') {
          negative_ = c == '-';
          state_ = State::Sign;
          ++p;
          break;
        }
        [[fallthrough]];
      case State::Sign:
        if (digit(c)) {
          state_ = State::Int;
        } else if (c == '.') {
          state_ = State::LeadingDot;
          ++p;
        } else {
          state_ = State::Bad;
        }
        break;
      case State::Int:
        if (digit(c)) {
          do addDigit(*p++);
          while (p < end && digit(*p));
        } else {
          state_ = c == '.' ? State::Frac : c == 'e' || c == 'E' ? State::ExpStart : State::Bad;
          ++p;
        }
        break;
      case State::LeadingDot: state_ = digit(c) ? State::Frac : State::Bad; break;
      case State::Frac:
        if (digit(c)) {
          do {
            --scale_;
            addDigit(*p++);
          } while (p < end && digit(*p));
        } else {
          state_ = c == 'e' || c == 'E' ? State::ExpStart : State::Bad;
          ++p;
        }
        break;
      case State::ExpStart:
        if (c == '+' || c == '-') {
          exponentNegative_ = c == '-';
          state_ = State::ExpSign;
          ++p;
          break;
        }
        [[fallthrough]];
      case State::ExpSign: state_ = digit(c) ? State::Exp : State::Bad; break;
      case State::Exp:
        if (digit(c)) {
          do {
            if (exponent_ < kExponentSaturation) exponent_ = exponent_ * 10 + (*p - '0');
            ++p;
          } while (p < end && digit(*p));
        } else {
          state_ = State::Bad;
        }
        break;
      case State::Whole:  // never fed again before reset()
      case State::Bad:
        while (p < end && !isWhiteSpace(static_cast<unsigned char>(*p))) ++p;
        return p;
    }
  }
  return p;
}

bool NumberScanner::isNumber() const {
  return state_ == State::Int || state_ == State::Frac || state_ == State::Exp ||
         state_ == State::Whole;
}

float NumberScanner::value() const {
  if (state_ == State::Whole) return fast_;
  if (kept_ == 0) return negative_ ? -0.0F : 0.0F;
  const std::int64_t e = scale_ + (exponentNegative_ ? -exponent_ : exponent_);
  if (!sticky_ && kept_ <= kLeadingDigits && leading_ <= kExactInDouble && e >= -22 && e <= 22) {
    // Both factors are exact doubles, so one correctly rounded operation
    // gives the correctly rounded double (Clinger's fast path).
    const auto digits = static_cast<double>(leading_);
    const double d = e >= 0 ? digits * kPowersOfTen[e] : digits / kPowersOfTen[-e];
    float v = 0;
    if (roundToFloat(d, v)) return negative_ ? -v : v;
  }
  return slowValue(e);
}

float NumberScanner::slowValue(std::int64_t e) const {
  // Rewrite the number as "[-]DIGITS[eEXP]" with at most kKeptDigits + 1
  // digits; it rounds to the same float as the text read.
  char text[kKeptDigits + 32];
  char* p = text;
  if (negative_) *p++ = '-';
  std::memcpy(p, digits_, static_cast<std::size_t>(kept_));
  p += kept_;
  if (sticky_) {
    // Any digit between the kept ones and the next keeps the value
    // strictly between the same two rounding boundaries.
    *p++ = '1';
    --e;
  }
  if (e > kExponentLimit) e = kExponentLimit;
  if (e < -kExponentLimit) e = -kExponentLimit;
  if (e != 0) {
    *p++ = 'e';
    p = std::to_chars(p, text + sizeof text - 1, e).ptr;
  }
  float v = 0;
  if (std::from_chars(text, p, v).ec == std::errc()) return v;
  // from_chars reports overflow and underflow to zero without a value;
  // strtof gives them as an infinity or a zero of the number's sign.
  *p = '\0';
  return std::strtof(text, nullptr);
}

std::string NumberScanner::quote() const {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < rawLength_; ++i) {
    const unsigned char c = raw_[i];
    if (c > ' ' && c < 0x7f) {
      out += static_cast<char>(c);
    } else {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
    }
  }
  return out;
}

std::optional<float> parseNumber(std::string_view text) {
  NumberScanner scanner;
  scanner.reset();
  const char* end = text.data() + text.size();
  if (scanner.feed(text.data(), end) != end || !scanner.isNumber()) return std::nullopt;
  return scanner.value();
}

}  // namespace world
