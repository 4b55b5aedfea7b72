/*
 * Turns the text of a path file into a section length, way-points and segment headings in the
 * WorldState, echoing each value through a LineWriter. loadPathFile reads the bytes piece by piece
 * into feed, which cuts them into tokens with the scanner, and takeToken stores each value in the
 * place expect_ names. Once the input ends, finish takes a last pending token, checks that the
 * path is complete and derives the headings. Faults and failed output both set failed_, which is
 * never cleared and makes feed and finish return false at once.
 */
#include "PathReader.h"

#include <fcntl.h>
#include <unistd.h>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>

#include "WorldState.h"

namespace world {

namespace {

// The program's value of pi, deliberately not the full-precision one.
constexpr double kPi = 3.14159265;

// Folds the slope to a non-negative one, so atan gives an angle from 0 to pi/2, then uses the
// signs of dx and dy to pick the quadrant. From (0,0) to (-1,1), m is 1 and the result is kPi -
// pi/4, about 2.356. Two equal points divide 0 by 0 and yield NaN.
double segmentHeading(float x0, float y0, float x1, float y1) {
  const double dx = static_cast<double>(x1) - static_cast<double>(x0);
  const double dy = static_cast<double>(y1) - static_cast<double>(y0);
  double m = dy / dx;
  if (m < 0) m = -m;
  if (std::isnan(m)) m = std::fabs(m);
  // A zero (or NaN) difference counts as negative.
  const bool right = dx > 0;
  const bool up = dy > 0;
  if (right && up) return std::atan(m);
  if (!right && up) return kPi - std::atan(m);
  if (!right && !up) return std::atan(m) - kPi;
  return -std::atan(m);
}

std::string decimal(std::int64_t v) { return std::to_string(v); }

}  // namespace

PathReader::PathReader(WorldState& world, const char* fileName, LineWriter& out)
    : world_(world), fileName_(fileName), out_(out) {
  world_.count = 0;
  world_.headings = nullptr;
  if (world_.capacity < 1) world_.capacity = 1000;  // a cleared record starts from the usual size
  const auto bytes = static_cast<std::size_t>(world_.capacity) * sizeof(float);
  world_.xs = static_cast<float*>(std::malloc(bytes));
  world_.ys = static_cast<float*>(std::malloc(bytes));
  if (world_.xs == nullptr || world_.ys == nullptr) {
    fail(std::string(fileName_) + ": not enough memory for the way-points\n");
  }
}

std::string PathReader::where(std::int64_t line) const {
  return std::string(fileName_) + ":" + decimal(line) + ": ";
}

bool PathReader::fail(const std::string& message) {
  out_.writeLines(message);
  failed_ = true;
  return false;
}

bool PathReader::outputFailed() {
  // Nothing more can be printed: stop reading, the caller reports the failed output.
  if (out_.failed()) failed_ = true;
  return failed_;
}

void PathReader::readFailed(int error) {
  fail(std::string("Cannot read path file ") + fileName_ + ": " + std::strerror(error) + "\n");
}

// inToken_ and the scanner carry a token across calls: "1.5 2" followed by "3 " yields 1.5 and 23.
bool PathReader::feed(const char* data, std::size_t size) {
  if (failed_ || outputFailed()) return false;
  const char* p = data;
  const char* end = data + size;
  while (p < end) {
    if (!inToken_) {
      while (p < end && isWhiteSpace(static_cast<unsigned char>(*p))) {
        if (*p == '\n') ++line_;
        ++p;
      }
      if (p == end) break;
      scanner_.reset();
      tokenLine_ = line_;
      inToken_ = true;
    }
    p = scanner_.feed(p, end);
    // Reaching the end without white space leaves the token open, even if it looks complete. A
    // settled one is reported now, however long it runs on.
    if (p == end && !scanner_.settled()) break;  // the token may go on in the next piece
    inToken_ = false;
    if (!takeToken() || outputFailed()) return false;
  }
  return true;
}

bool PathReader::takeToken() {
  if (!scanner_.isNumber()) {
    const char* what =
        expect_ == Expect::Section ? "expected the section length" : "expected a number";
    return fail(where(tokenLine_) + what + ", found '" + scanner_.quote() + "'\n");
  }
  const float v = scanner_.value();
  switch (expect_) {
    case Expect::Section: {
      world_.section = v;
      char* p = out_.line();
      p = put(p, "\nSeccion de desplazamiento = ");
      p = putReal(p, v);
      p = put(p, " [m]\n\n");
      out_.commit(p);
      expect_ = Expect::X;
      return true;
    }
    case Expect::X:
      x_ = v;
      xLine_ = tokenLine_;
      expect_ = Expect::Y;
      return true;
    case Expect::Y: expect_ = Expect::X; return addWayPoint(x_, v);
  }
  return true;
}

bool PathReader::grow() {
  constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
  if (world_.capacity == kMax) return false;
  // Comparing with half the maximum first keeps the doubling from overflowing int32.
  const std::int32_t wanted = world_.capacity > kMax / 2 ? kMax : world_.capacity * 2;
  const auto bytes = static_cast<std::size_t>(wanted) * sizeof(float);
  // capacity only grows once both arrays hold the new size, so it never
  // claims more than either holds.
  auto* xs = static_cast<float*>(std::realloc(world_.xs, bytes));
  if (xs == nullptr) return false;
  // Stored at once, because realloc has already released the old block; if the ys call then fails,
  // the record must not hold a dangling pointer.
  world_.xs = xs;
  auto* ys = static_cast<float*>(std::realloc(world_.ys, bytes));
  if (ys == nullptr) return false;
  world_.ys = ys;
  world_.capacity = wanted;
  return true;
}

bool PathReader::addWayPoint(float x, float y) {
  if (world_.count == world_.capacity && !grow()) {
    // 1LL makes the sum 64-bit, as count may be the largest int32 here.
    return fail(std::string(fileName_) + ": not enough memory for way-point " +
                decimal(world_.count + 1LL) + "\n");
  }
  world_.xs[world_.count] = x;
  world_.ys[world_.count] = y;
  ++world_.count;
  char* p = out_.line();
  p = putReal(p, x);
  *p++ = ' ';
  p = putReal(p, y);
  p = put(p, " \n");
  out_.commit(p);
  return true;
}

bool PathReader::finish() {
  if (failed_ || outputFailed()) return false;
  // A file may end without white space after its last token. That token may be the missing y, so
  // it is taken before expect_ is judged.
  if (inToken_) {
    inToken_ = false;
    if (!takeToken()) return false;
  }
  switch (expect_) {
    case Expect::Section:
      return fail(where(line_) + "expected the section length, found the end of the file\n");
    case Expect::Y:
      return fail(where(xLine_) + "way-point " + decimal(world_.count + 1LL) +
                  " has an x value but no y value\n");
    case Expect::X: break;
  }
  // n way-points give n - 1 headings; with none or one, headings stays null and the load still
  // succeeds.
  const std::int32_t segments = world_.count > 1 ? world_.count - 1 : 0;
  if (segments > 0) {
    world_.headings =
        static_cast<double*>(std::malloc(static_cast<std::size_t>(segments) * sizeof(double)));
    if (world_.headings == nullptr) {
      return fail(std::string(fileName_) + ": not enough memory for the headings\n");
    }
  }
  out_.writeLines("\n\n");
  for (std::int32_t i = 0; i < segments; ++i) {
    const double h = segmentHeading(world_.xs[i], world_.ys[i], world_.xs[i + 1], world_.ys[i + 1]);
    world_.headings[i] = h;
    char* p = out_.line();
    p = put(p, "theta = ");
    p = putReal(p, h);
    p = put(p, " \n");
    out_.commit(p);
    if (outputFailed()) return false;
  }
  return true;
}

int loadPathFile(WorldState& world, const char* fileName, std::FILE* out, std::size_t chunkSize) {
  LineWriter writer(out);
  PathReader reader(world, fileName, writer);
  if (reader.failed()) return 1;
  const int fd = ::open(fileName, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    reader.readFailed(errno);
    return 1;
  }
  // With a size of zero, read would return 0 and look like the end of the file.
  if (chunkSize == 0) chunkSize = kReadChunk;
  const std::unique_ptr<char[]> chunk(new char[chunkSize]);
  bool ok = true;
  for (;;) {
    const ssize_t n = ::read(fd, chunk.get(), chunkSize);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      reader.readFailed(errno);
      ok = false;
      break;
    }
    if (n == 0) break;
    if (!reader.feed(chunk.get(), static_cast<std::size_t>(n))) {
      ok = false;
      break;
    }
  }
  ::close(fd);
  if (ok) ok = reader.finish();
  // Flushing comes before the failed() check, since an error in writing the last buffered lines
  // shows only here.
  writer.flush();
  return ok && !writer.failed() ? 0 : 1;
}

}  // namespace world
