// Recognises the numbers of a path file, one white-space separated token at a
// time, and gives each the value strtof would give it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace world {

// Space, tab, line feed, vertical tab, form feed, carriage return.
inline bool isWhiteSpace(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// A number is: an optional sign, digits with an optional decimal point (at
// least one digit in all), an optional exponent (e or E, an optional sign, at
// least one digit). Anything else (inf, nan, hexadecimal, "1e", "0,5") is not.
//
// Tokens may arrive in pieces of any size, and the scanner's memory does not
// grow with the token's length: past the digits that can decide the rounding
// of a float it keeps only whether any further digit is non-zero.
class NumberScanner {
 public:
  // How many bytes of a token the error messages quote.
  static constexpr std::size_t kQuoteBytes = 20;

  // Starts a new token.
  void reset();

  // Consumes bytes of the current token from [p, end) and returns where it
  // stopped: at the first white space, or at end when the token may go on.
  const char* feed(const char* p, const char* end);

  // The token is known not to be a number and its quote is complete, so the
  // rest of it need not be read.
  bool settled() const { return state_ == State::Bad && rawLength_ == kQuoteBytes; }

  // Whether the bytes fed so far form a number.
  bool isNumber() const;

  // The number's value; only when isNumber().
  float value() const;

  // The token's first kQuoteBytes bytes, unprintable ones written as \xNN.
  std::string quote() const;

 private:
  enum class State : std::uint8_t {
    Start,
    Sign,
    Int,
    LeadingDot,
    Frac,
    ExpStart,
    ExpSign,
    Exp,
    Bad,
    Whole  // taken at once by the fast path; fast_ holds the value
  };

  // Every float rounding boundary (a midpoint between neighbours) has at most
  // 113 significant decimal digits, so digits beyond these cannot change the
  // result except through being non-zero, which `sticky_` remembers.
  static constexpr int kKeptDigits = 120;
  // How many of them leading_ accumulates.
  static constexpr int kLeadingDigits = 19;
  // Exponents beyond this overflow or underflow whatever the kept digits are.
  static constexpr std::int64_t kExponentLimit = 100000;

  // Longest token the fast path takes; longer ones are rare and go the general way.
  static constexpr std::size_t kFastBytes = 32;

  const char* scanWhole(const char* p, const char* end);
  void clearDigits();
  const char* scan(const char* p, const char* end);
  float slowValue(std::int64_t exponent) const;
  void addDigit(char d);

  State state_ = State::Start;
  float fast_ = 0;
  bool negative_ = false;
  bool sticky_ = false;
  bool exponentNegative_ = false;
  int kept_ = 0;
  // The first kept digits as an integer, while they fit.
  std::uint64_t leading_ = 0;
  // value = (kept digits, as an integer) * 10^(scale_ +/- exponent_)
  std::int64_t scale_ = 0;
  std::int64_t exponent_ = 0;
  char digits_[kKeptDigits];
  std::size_t rawLength_ = 0;
  unsigned char raw_[kQuoteBytes];
};

// The value of a whole token, or nothing when it is not a number.
std::optional<float> parseNumber(std::string_view text);

}  // namespace world
