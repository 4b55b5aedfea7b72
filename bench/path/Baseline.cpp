/*
 * Loads a path file in two independent ways and prints the same report from each: the section
 * value, the way-points, then one heading per pair of neighbouring points. floorLoadPath slurps
 * the file through readWhole, parses every number before it prints anything and builds its output
 * in a buffer of its own. baselineLoadPath streams instead, printing each point as fscanf delivers
 * it, so a faulty file can leave partial output behind. The heading arithmetic exists twice, in
 * heading and inline in the baseline, and both copies must give the same digits.
 */
#include "Baseline.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "NumberScanner.h"
#include "TextOutput.h"

namespace {

// printf prints a negative zero as "-0.000000" and a NaN with its sign bit
// set as "-nan"; the program prints neither.
double shown(double v) {
  if (v == 0) return 0.0;
  if (std::isnan(v)) return std::fabs(v);
  return v;
}

// Takes the arctangent of the absolute slope and places it in a quadrant by the signs of dx and
// dy. From (0,0) to (-1,1) the slope -1 becomes 1, and 3.14159265 - 0.785398 gives 2.356194. A
// repeated point divides 0 by 0, and the NaN passes through to the result.
double heading(float x0, float y0, float x1, float y1) {
  const double dx = static_cast<double>(x1) - static_cast<double>(x0);
  const double dy = static_cast<double>(y1) - static_cast<double>(y0);
  double m = dy / dx;
  if (m < 0) m = -m;
  if (std::isnan(m)) m = std::fabs(m);
  if (dx > 0 && dy > 0) return std::atan(m);
  if (!(dx > 0) && dy > 0) return 3.14159265 - std::atan(m);
  if (!(dx > 0) && !(dy > 0)) return std::atan(m) - 3.14159265;
  return -std::atan(m);
}

bool readWhole(const char* fileName, std::string& text) {
  const int fd = open(fileName, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    close(fd);
    return false;
  }
  // The reported size is only a starting guess: short reads continue at got, and the final resize
  // trims the text to the bytes that arrived.
  text.resize(static_cast<std::size_t>(st.st_size));
  std::size_t got = 0;
  while (got < text.size()) {
    const ssize_t n = read(fd, text.data() + got, text.size() - got);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  close(fd);
  text.resize(got);
  return true;
}

}  // namespace

int floorLoadPath(const char* fileName) {
  std::string text;
  if (!readWhole(fileName, text)) return 1;
  const char* p = text.data();
  const char* end = p + text.size();
  std::vector<float> values;
  while (p < end) {
    while (p < end && world::isWhiteSpace(static_cast<unsigned char>(*p))) ++p;
    if (p == end) break;
    float v = 0;
    // from_chars does not skip leading white space, hence the loop above, and r.ptr is where the
    // next token search resumes.
    const auto r = std::from_chars(p, end, v);
    if (r.ec != std::errc()) return 1;
    values.push_back(v);
    p = r.ptr;
  }
  // One section value plus x y pairs makes an odd count: five values are two points and one
  // heading, while four mean a coordinate is missing.
  if (values.empty() || values.size() % 2 == 0) return 1;
  const std::size_t points = (values.size() - 1) / 2;
  // Written in large pieces, each with room for the longest line.
  std::vector<char> out(std::size_t{1} << 20);
  char* o = out.data();
  // Must run before each line in the loops, since the put functions get no end of buffer to check
  // against.
  const auto room = [&] {
    if (static_cast<std::size_t>(out.data() + out.size() - o) < 1024) {
      std::fwrite(out.data(), 1, static_cast<std::size_t>(o - out.data()), stdout);
      o = out.data();
    }
  };
  o = world::put(o, "\nSeccion de desplazamiento = ");
  o = world::putReal(o, values[0]);
  o = world::put(o, " [m]\n\n");
  for (std::size_t i = 0; i < points; ++i) {
    room();
    o = world::putReal(o, values[1 + 2 * i]);
    *o++ = ' ';
    o = world::putReal(o, values[2 + 2 * i]);
    o = world::put(o, " \n");
  }
  o = world::put(o, "\n\n");
  // Without the guard, a file holding just the section value would wrap points - 1 around to a
  // huge size.
  std::vector<double> headings(points > 0 ? points - 1 : 0);
  for (std::size_t i = 0; i + 1 < points; ++i) {
    room();
    headings[i] =
        heading(values[1 + 2 * i], values[2 + 2 * i], values[3 + 2 * i], values[4 + 2 * i]);
    o = world::put(o, "theta = ");
    o = world::putReal(o, headings[i]);
    o = world::put(o, " \n");
  }
  std::fwrite(out.data(), 1, static_cast<std::size_t>(o - out.data()), stdout);
  return 0;
}

int baselineLoadPath(const char* fileName) {
  std::FILE* file = std::fopen(fileName, "r");
  if (file == nullptr) {
    std::printf("Cannot read path file %s: %s\n", fileName, std::strerror(errno));
    return 1;
  }
  float section = 0;
  if (std::fscanf(file, "%f", &section) != 1) {
    std::fclose(file);
    return 1;
  }
  std::printf("\nSeccion de desplazamiento = %f [m]\n\n", shown(section));
  std::vector<float> xs;
  std::vector<float> ys;
  float x = 0;
  float y = 0;
  int got = 0;
  // The result tells how reading ended: EOF after the last full pair, 1 for a lone x, 0 for text
  // that is no number. Only EOF counts as success below.
  while ((got = std::fscanf(file, "%f %f", &x, &y)) == 2) {
    std::printf("%f %f \n", shown(x), shown(y));
    xs.push_back(x);
    ys.push_back(y);
  }
  std::fclose(file);
  if (got != EOF) return 1;
  std::vector<double> headings(xs.empty() ? 0 : xs.size() - 1);
  std::printf("\n\n");
  for (std::size_t i = 0; i + 1 < xs.size(); ++i) {
    const double dx = static_cast<double>(xs[i + 1]) - static_cast<double>(xs[i]);
    const double dy = static_cast<double>(ys[i + 1]) - static_cast<double>(ys[i]);
    double m = dy / dx;
    if (m < 0) m = -m;
    if (std::isnan(m)) m = std::fabs(m);
    double h = 0;
    if (dx > 0 && dy > 0)
      h = std::atan(m);
    else if (!(dx > 0) && dy > 0)
      h = 3.14159265 - std::atan(m);
    else if (!(dx > 0) && !(dy > 0))
      h = std::atan(m) - 3.14159265;
    else
      h = -std::atan(m);
    headings[i] = h;
    std::printf("theta = %f \n", shown(h));
  }
  return 0;
}
