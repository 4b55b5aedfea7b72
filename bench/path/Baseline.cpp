#include "Baseline.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

// printf prints a negative zero as "-0.000000" and a NaN with its sign bit
// set as "-nan"; the program prints neither.
double shown(double v) {
  if (v == 0) return 0.0;
  if (std::isnan(v)) return std::fabs(v);
  return v;
}

}  // namespace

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
