// Console text of the world model: the rule for printing real values and a
// buffered writer that only ever hands complete lines to the output stream.
#pragma once

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string_view>

namespace world {

// Longest text formatReal produces: "%f" of -DBL_MAX is 317 characters.
inline constexpr std::size_t kMaxRealChars = 320;

// Writes v as "%f" prints it (six decimals), except that an exact zero of
// either sign prints "0.000000" and every NaN prints "nan". Returns the number
// of characters written; buf must hold kMaxRealChars.
std::size_t formatReal(char* buf, double v);

// Collects output lines and writes them to the stream in large pieces. A
// piece always ends at a line boundary, so another thread writing to the same
// stream (and possibly ending the process) never sees a half-written line.
class LineWriter {
 public:
  // Room every line built through line() may use.
  static constexpr std::size_t kMaxLine = 1024;

  explicit LineWriter(std::FILE* out, std::size_t capacity = 16 * 1024);
  ~LineWriter();
  LineWriter(const LineWriter&) = delete;
  LineWriter& operator=(const LineWriter&) = delete;

  // Returns where the next line (at most kMaxLine characters) goes; commit()
  // then records how far it was written.
  char* line();
  void commit(char* end) { used_ = static_cast<std::size_t>(end - buf_.get()); }

  // Writes text of any length, which must consist of complete lines, in one
  // call to the stream (after whatever is buffered).
  void writeLines(std::string_view text);

  void flush();
  // A write failed (see writeError); nothing more reaches the stream.
  bool failed() const { return failed_; }

 private:
  std::FILE* out_;
  std::unique_ptr<char[]> buf_;
  std::size_t capacity_;
  std::size_t used_ = 0;
  bool failed_ = false;
};

// Writes to a stream that stop at the first failure: every output of the program goes through
// these, so that a full disk, a closed descriptor or a reader that went away ends the run
// instead of passing for a complete one.
//
// Writes text to out unless an earlier write to out failed. False when it or an earlier
// write failed; the first failure's errno is kept for writeError.
bool writeText(std::FILE* out, std::string_view text);
// Flushes out the same way.
bool flushText(std::FILE* out);
// errno of the first failed write or flush to out through these functions; 0 if none.
int writeError(std::FILE* out);
// Closes out and forgets its error (a later stream may get the same address).
void closeText(std::FILE* out);

// Helpers for building lines in place.
inline char* put(char* p, std::string_view s) {
  std::memcpy(p, s.data(), s.size());
  return p + s.size();
}

inline char* putReal(char* p, double v) { return p + formatReal(p, v); }

}  // namespace world
