// Number texts of a path file: which are numbers, and the float each gives.

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>
#include <random>
#include <string>

#include "NumberScanner.h"

namespace {

using world::parseNumber;

constexpr float kInf = std::numeric_limits<float>::infinity();
// The smallest positive float, about 1.4e-45; below half of it a text rounds to zero.
constexpr float kMin = std::numeric_limits<float>::denorm_min();

// A text and the float it must give, compared by bit pattern.
struct NumberCase {
  std::string text;
  float value;
};

// Lets googletest name the failing text instead of dumping the bytes of the struct.
std::ostream& operator<<(std::ostream& os, const NumberCase& c) {
  return os << '"' << c.text << '"';
}

// head, then `zeros` zeros, then tail. Appended rather than "1" + std::string(...): inlined
// into a parameter table, that insert gives GCC 12 a false -Wrestrict in Release builds.
std::string withZeros(const char* head, std::size_t zeros, const char* tail = "") {
  return std::string(head).append(zeros, '0').append(tail);
}

// Bit patterns, so that the sign of a zero counts.
std::uint32_t bits(float f) { return std::bit_cast<std::uint32_t>(f); }

// The token followed by white space and more, as most tokens of a file arrive: whole in the
// piece, where the scanner may take it at once. Nothing when it is not a number.
std::optional<float> parseInPiece(const std::string& text) {
  // The "\n7" gives the scanner something to run into. It must stop at the line break, so the
  // returned pointer lies text.size() bytes in, which is 0 for the empty text; a scanner that read
  // on would return a later position.
  const std::string piece = text + "\n7";
  world::NumberScanner scanner;
  scanner.reset();
  const char* stop = scanner.feed(piece.data(), piece.data() + piece.size());
  EXPECT_EQ(stop - piece.data(), static_cast<std::ptrdiff_t>(text.size())) << text;
  if (!scanner.isNumber()) return std::nullopt;
  return scanner.value();
}

// Each table below runs through both tests of this fixture, so a text is checked through
// parseNumber and through a scanner fed a larger piece.
class NumberValue : public ::testing::TestWithParam<NumberCase> {};

// The comparison is on bits because 0.0F == -0.0F holds, and a lost sign would go unnoticed.
TEST_P(NumberValue, GivesTheFloatOfTheText) {
  const auto got = parseNumber(GetParam().text);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(bits(*got), bits(GetParam().value)) << *got << " instead of " << GetParam().value;
}

// Repeats the table on the path where the end of the token is already visible, so that a shortcut
// taken there cannot give another float.
TEST_P(NumberValue, GivesTheSameFloatWholeInAPiece) {
  const auto got = parseInPiece(GetParam().text);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(bits(*got), bits(GetParam().value)) << *got << " instead of " << GetParam().value;
}

// Digits may be absent on one side of the point, as in ".5" and "5.". The last case has an
// exponent with a long run of leading zeros: its value is 10, so counting its digits must not be
// mistaken for its size.
INSTANTIATE_TEST_SUITE_P(
    Forms, NumberValue,
    ::testing::Values(NumberCase{"0", 0.0F}, NumberCase{"-0", -0.0F}, NumberCase{"-0.0e5", -0.0F},
                      NumberCase{"+1.5", 1.5F}, NumberCase{"-2.25", -2.25F}, NumberCase{".5", 0.5F},
                      NumberCase{"-.5", -0.5F}, NumberCase{"5.", 5.0F},
                      NumberCase{"000123", 123.0F}, NumberCase{"0.1", 0.1F},
                      NumberCase{"1e3", 1000.0F}, NumberCase{"1E+3", 1000.0F},
                      NumberCase{"2.5e-3", 2.5e-3F}, NumberCase{"-7.25E2", -725.0F},
                      NumberCase{"5.e1", 50.0F}, NumberCase{"1e0000000000000000000000010", 1e10F}));

// 16777217 is 2^24 + 1, halfway between the floats 16777216 and 16777218, and goes to the one with
// the even significand; 16777219 goes up to 16777220 for the same reason. With 150 zeros and a
// final 1 behind it, the value lies just above the tie and must give 16777218, so digits that are
// dropped still have to be remembered as non-zero. The last two cases show that a long run of
// zeros and a large exponent must cancel exactly.
INSTANTIATE_TEST_SUITE_P(
    Rounding, NumberValue,
    ::testing::Values(NumberCase{"16777217", 16777216.0F},  // a tie goes to the even neighbour
                      NumberCase{"16777219", 16777220.0F}, NumberCase{"0.3", 0.3F},
                      NumberCase{"123456789012345678901234567890", 1.2345679e29F},
                      // A tie decided by a digit far beyond those that are kept.
                      NumberCase{withZeros("16777217", 150, "e-150"), 16777216.0F},
                      NumberCase{withZeros("16777217", 150, "1e-151"), 16777218.0F},
                      NumberCase{withZeros("0.", 300, "1e301"), 1.0F},
                      NumberCase{withZeros("1", 200, "e-200"), 1.0F}));

// Both ends of the range are approached from either side. 3.4028235e38 still rounds to the largest
// float, 3.4028236e38 to infinity. Half the smallest denormal is about 7.006e-46, so 7.1e-46
// rounds up to it and 7e-46 down to zero. A value that vanishes keeps its sign, and exponents of
// twenty digits, too big for a 64-bit integer, must saturate and not wrap round.
INSTANTIATE_TEST_SUITE_P(
    OutOfRange, NumberValue,
    ::testing::Values(NumberCase{"3.4028235e38", std::numeric_limits<float>::max()},
                      NumberCase{"3.4028236e38", kInf}, NumberCase{"1e39", kInf},
                      NumberCase{"-1e39", -kInf}, NumberCase{"1e99999999999999999999", kInf},
                      NumberCase{withZeros("1", 50), kInf},
                      NumberCase{"1.17549435e-38", std::numeric_limits<float>::min()},
                      NumberCase{"1e-40", 1e-40F}, NumberCase{"-1e-40", -1e-40F},
                      NumberCase{"1.4e-45", kMin},
                      NumberCase{"0.000000000000000000000000000000000000000000001", kMin},
                      NumberCase{"7.1e-46", kMin}, NumberCase{"7e-46", 0.0F},
                      NumberCase{"-1e-50", -0.0F}, NumberCase{"1e-99999999999999999999", 0.0F}));

// Texts that must be refused both alone and inside a larger piece.
class NotANumber : public ::testing::TestWithParam<std::string> {};

TEST_P(NotANumber, IsRejected) { EXPECT_FALSE(parseNumber(GetParam()).has_value()); }

TEST_P(NotANumber, IsRejectedWholeInAPiece) { EXPECT_FALSE(parseInPiece(GetParam()).has_value()); }

// The C library's strtof would take "inf", "nan" and "0x10", so the scanner's grammar is narrower
// than that function's. The last text is given its length of 2 explicitly, since the string would
// otherwise end before the NUL, and "1" alone is a number.
INSTANTIATE_TEST_SUITE_P(Texts, NotANumber,
                         ::testing::Values("inf", "-inf", "nan", "NAN", "infinity", "0x10", "1e",
                                           "1e+", "1.5abc", "0,5", "+", "-", ".", "e5", ".e5", "-.",
                                           "--1", "+-1", "1..2", "1.2.3", "1e5.5", "1e--5", "5e",
                                           "1f", "-nan", "+inf", "0x1p3", "-0x1", "",
                                           std::string("1\0", 2)));

// The scanner against the C library on texts of every shape the grammar has.
TEST(NumberAgainstStrtof, RandomTextsGiveTheSameFloat) {
  // The seed is fixed, so a failing text turns up again on the next run.
  std::mt19937 random(12345);
  // Gives a number from 0 to n - 1; n must be above 0.
  auto pick = [&random](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
  for (int i = 0; i < 20000; ++i) {
    std::string text;
    if (pick(3) == 0) text += pick(2) == 0 ? '-' : '+';
    // One text in four or so may have up to 59 digits, far more than a float can hold, to exercise
    // rounding on long input; the others stay at 9 or fewer.
    const int intDigits = pick(4) == 0 ? pick(60) : pick(10);
    for (int d = 0; d < intDigits; ++d) text += static_cast<char>('0' + pick(10));
    // Without integer digits the point is required, and at least one digit must follow it: a lone
    // "." or a bare exponent is not a number, and every text made here has to be one.
    if (pick(2) == 0 || intDigits == 0) {
      text += '.';
      int fracDigits = pick(4) == 0 ? pick(60) : pick(10);
      if (intDigits == 0 && fracDigits == 0) fracDigits = 1;
      for (int d = 0; d < fracDigits; ++d) text += static_cast<char>('0' + pick(10));
    }
    if (pick(2) == 0) {
      text += pick(2) == 0 ? 'e' : 'E';
      if (pick(2) == 0) text += pick(2) == 0 ? '-' : '+';
      // Exponents up to 99 go past the float range in both directions, so infinities, denormals
      // and zeros are compared too.
      text += std::to_string(pick(4) == 0 ? pick(100) : pick(50));
    }
    const auto got = parseNumber(text);
    ASSERT_TRUE(got.has_value()) << text;
    ASSERT_EQ(bits(*got), bits(std::strtof(text.c_str(), nullptr))) << text;
    const auto inPiece = parseInPiece(text);
    ASSERT_TRUE(inPiece.has_value()) << text;
    ASSERT_EQ(bits(*inPiece), bits(*got)) << text;
  }
}

// A token may arrive in pieces; the pieces must not change what it is.
TEST(NumberInPieces, SplitAnywhereGivesTheSameResult) {
  // "0.5x" is the one text that is not a number: the refusal must hold wherever the cut falls,
  // also when the x arrives alone.
  const std::string texts[] = {"-12.5e-3", "1e39", "0.5x", withZeros("16777217", 150, "1e-151")};
  for (const std::string& text : texts) {
    const auto whole = parseNumber(text);
    // The cut runs from 1 to size - 1, so neither piece is empty.
    for (std::size_t cut = 1; cut < text.size(); ++cut) {
      world::NumberScanner scanner;
      scanner.reset();
      const char* mid = text.data() + cut;
      const char* end = text.data() + text.size();
      // No piece holds white space, so feed must consume it to the end and leave the token open.
      // The result is asked for without any terminator having been seen.
      ASSERT_EQ(scanner.feed(text.data(), mid), mid);
      ASSERT_EQ(scanner.feed(mid, end), end);
      ASSERT_EQ(scanner.isNumber(), whole.has_value()) << text << " cut at " << cut;
      if (whole) {
        EXPECT_EQ(bits(scanner.value()), bits(*whole)) << text << " cut at " << cut;
      }
    }
  }
}

// The limit of twenty counts bytes of the token, not characters of the quote: the six bytes of the
// third case become 21 characters. The alphabet is cut after its twentieth letter, t. Quote marks
// and backslashes are printable and pass unchanged.
TEST(NumberQuote, KeepsTwentyBytesAndEscapesUnprintableOnes) {
  struct QuoteCase {
    std::string token;
    std::string quote;
  };
  const QuoteCase cases[] = {
      {"abc", "abc"},
      {"abcdefghijklmnopqrstuvwxyz", "abcdefghijklmnopqrst"},
      {std::string("\x01\x7f\xc3\xa9z\0", 6), "\\x01\\x7f\\xc3\\xa9z\\x00"},
      {"1.5'\\", "1.5'\\"},
  };
  for (const QuoteCase& c : cases) {
    world::NumberScanner scanner;
    scanner.reset();
    scanner.feed(c.token.data(), c.token.data() + c.token.size());
    EXPECT_EQ(scanner.quote(), c.quote);
  }
}

}  // namespace
