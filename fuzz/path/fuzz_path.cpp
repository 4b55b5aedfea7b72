// Fuzzes the path reader: for any file content, read whole and in small
// pieces, the output must be exactly what a plain reference reading of the
// same bytes predicts: a complete result, or the echo so far followed by one
// error line. Crashes, hangs and sanitizer reports are findings too.

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "PathReader.h"
#include "WorldState.h"

namespace {

constexpr const char* kName = "datos.txt";

struct Outcome {
  std::string out;
  bool ok;
};

// A fixed set of six characters, independent of the locale.
bool white(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}
bool digit(char c) { return c >= '0' && c <= '9'; }

// Accepts an optional sign, decimal digits with an optional point, and an optional exponent. The
// test is needed before strtof, which would also take inf, nan and hexadecimal numbers.
bool numberText(const std::string& s) {
  std::size_t i = 0;
  auto digits = [&] {
    const std::size_t from = i;
    while (i < s.size() && digit(s[i])) ++i;
    return i - from;
  };
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  // Digits on both sides of the point are added up, so 5. and .5 pass while a lone point fails.
  std::size_t mantissa = digits();
  if (i < s.size() && s[i] == '.') {
    ++i;
    mantissa += digits();
  }
  if (mantissa == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (digits() == 0) return false;
  }
  // Anything left over refuses the token: 12abc is no number, although strtof would read 12 from
  // it.
  return i == s.size();
}

std::string shown(double v) {
  // Catches negative zero too, which %f would print with a minus sign.
  if (v == 0) return "0.000000";
  // Printed without a sign, since printf may write -nan.
  if (std::isnan(v)) return "nan";
  // The largest double needs 309 digits before the point, so with sign, point and six decimals it
  // still fits.
  char buf[400];
  std::snprintf(buf, sizeof buf, "%f", v);
  return buf;
}

std::string quoted(const std::string& token) {
  std::string q;
  // At most 20 bytes of the token are shown, counted before escaping: a byte 0x07 becomes the four
  // characters \x07.
  for (std::size_t i = 0; i < token.size() && i < 20; ++i) {
    const auto c = static_cast<unsigned char>(token[i]);
    char buf[8];
    if (c > 0x20 && c < 0x7f)
      q += static_cast<char>(c);
    else {
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      q += buf;
    }
  }
  return q;
}

// What loading the bytes must print, worked out the plain way.
Outcome reference(const std::uint8_t* data, std::size_t size) {
  struct Token {
    std::string text;
    long long line;
  };
  std::vector<Token> tokens;
  long long line = 1;
  for (std::size_t i = 0; i < size;) {
    if (white(data[i])) {
      if (data[i] == '\n') ++line;
      ++i;
      continue;
    }
    const std::size_t from = i;
    while (i < size && !white(data[i])) ++i;
    // A token holds no newline, so line is the one it starts on. At the end of the input it is the
    // last line reached, which the empty-file error reports.
    tokens.push_back({std::string(reinterpret_cast<const char*>(data) + from, i - from), line});
  }
  auto at = [](long long l) { return std::string(kName) + ":" + std::to_string(l) + ": "; };
  if (tokens.empty())
    return {at(line) + "expected the section length, found the end of the file\n", false};
  if (!numberText(tokens[0].text)) {
    return {at(tokens[0].line) + "expected the section length, found '" + quoted(tokens[0].text) +
                "'\n",
            false};
  }
  std::string out =
      "\nSeccion de desplazamiento = " + shown(std::strtof(tokens[0].text.c_str(), nullptr)) +
      " [m]\n\n";
  std::vector<float> xs;
  std::vector<float> ys;
  // Tokens after the first go in pairs. The x value is checked before its partner is looked for,
  // so a bad last token is reported as no number and not as a missing y.
  for (std::size_t k = 1; k < tokens.size(); k += 2) {
    if (!numberText(tokens[k].text)) {
      return {
          out + at(tokens[k].line) + "expected a number, found '" + quoted(tokens[k].text) + "'\n",
          false};
    }
    if (k + 1 == tokens.size()) {
      return {out + at(tokens[k].line) + "way-point " + std::to_string(xs.size() + 1) +
                  " has an x value but no y value\n",
              false};
    }
    if (!numberText(tokens[k + 1].text)) {
      return {out + at(tokens[k + 1].line) + "expected a number, found '" +
                  quoted(tokens[k + 1].text) + "'\n",
              false};
    }
    xs.push_back(std::strtof(tokens[k].text.c_str(), nullptr));
    ys.push_back(std::strtof(tokens[k + 1].text.c_str(), nullptr));
    // Added pair by pair, so an error further on still follows the echo of the pairs before it.
    out += shown(xs.back()) + " " + shown(ys.back()) + " \n";
  }
  out += "\n\n";
  // One heading for each pair of neighbours; writing i + 1 on the left avoids an unsigned wrap
  // when there are no points.
  for (std::size_t i = 0; i + 1 < xs.size(); ++i) {
    const double dx = static_cast<double>(xs[i + 1]) - xs[i];
    const double dy = static_cast<double>(ys[i + 1]) - ys[i];
    // Equal x values give infinity, whose arctangent is a quarter turn; two equal points give nan.
    const double m = std::fabs(dy / dx);
    // The quadrant comes from the signs: dx = -1, dy = 1 has m = 1 and gives 3.14159265 - 0.785398
    // = 2.356194. The tests are written as !(dx > 0), so zero and nan take the same branch as
    // negative values.
    double h = 0;
    if (dx > 0 && dy > 0)
      h = std::atan(m);
    else if (!(dx > 0) && dy > 0)
      h = 3.14159265 - std::atan(m);
    else if (!(dx > 0))
      h = std::atan(m) - 3.14159265;
    else
      h = -std::atan(m);
    out += "theta = " + shown(h) + " \n";
  }
  return {out, true};
}

// The reader under test, given the bytes in pieces of `piece` bytes.
Outcome read(const std::uint8_t* data, std::size_t size, std::size_t piece) {
  char* buf = nullptr;
  std::size_t length = 0;
  std::FILE* out = open_memstream(&buf, &length);
  if (out == nullptr) std::abort();
  WorldState world;
  bool ok = false;
  {
    // The inner scope ends the reader and the writer while the stream they write to is still open.
    world::LineWriter writer(out);
    world::PathReader reader(world, kName, writer);
    ok = !reader.failed();
    for (std::size_t at = 0; ok && at < size; at += piece) {
      const std::size_t n = size - at < piece ? size - at : piece;
      ok = reader.feed(reinterpret_cast<const char*>(data) + at, n);
    }
    if (ok) ok = reader.finish();
  }
  // Closing comes before buf is read, as open_memstream brings the pointer and length up to date
  // only on a flush or close.
  std::fclose(out);
  Outcome result{std::string(buf, length), ok};
  std::free(buf);
  // These arrays belong to this function once the reader is gone, and free accepts a null pointer
  // when nothing was loaded.
  std::free(world.xs);
  std::free(world.ys);
  std::free(world.headings);
  return result;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Outcome expected = reference(data, size);
  // The input chooses its own piece size from 1 to 16: a first byte of 35 gives 4. It is never 0,
  // which would keep the feeding loop from advancing.
  const std::size_t small = size == 0 ? 1 : 1 + std::size_t{data[0]} % 16;
  const std::size_t pieces[] = {size == 0 ? 1 : size, small};
  for (std::size_t piece : pieces) {
    const Outcome got = read(data, size, piece);
    // Both piece sizes must match the same expected result, so a token or line break cut between
    // two pieces may not change the output. The abort makes the fuzzer keep the input.
    if (got.ok != expected.ok || got.out != expected.out) {
      std::fprintf(stderr, "pieces of %zu bytes\n--- expected (%s):\n%s\n--- got (%s):\n%s\n",
                   piece, expected.ok ? "ok" : "fault", expected.out.c_str(),
                   got.ok ? "ok" : "fault", got.out.c_str());
      std::abort();
    }
  }
  return 0;
}
