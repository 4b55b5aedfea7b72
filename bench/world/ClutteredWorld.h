// A world as full as the world file allows, for the benchmarks: short walls and small boxes
// strewn over a square, with a clear pocket round every start pose.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "robotsim/World.h"

namespace bench {

struct Clutter {
  std::vector<robotsim::Segment> walls;
  std::vector<robotsim::Rect> obstacles;
  std::vector<robotsim::Pose> starts;

  // The same world as a world file.
  std::string json() const {
    std::ostringstream out;
    out.precision(10);
    out << "{\"walls\": [";
    for (std::size_t i = 0; i < walls.size(); ++i) {
      out << (i ? ",\n" : "") << "{\"from\": [" << walls[i].from.x << ", " << walls[i].from.y
          << "], \"to\": [" << walls[i].to.x << ", " << walls[i].to.y << "]}";
    }
    out << "],\n\"obstacles\": [";
    for (std::size_t i = 0; i < obstacles.size(); ++i) {
      out << (i ? ",\n" : "") << "{\"min\": [" << obstacles[i].min.x << ", " << obstacles[i].min.y
          << "], \"max\": [" << obstacles[i].max.x << ", " << obstacles[i].max.y << "]}";
    }
    out << "],\n\"starts\": [";
    for (std::size_t i = 0; i < starts.size(); ++i) {
      out << (i ? ", " : "") << "{\"x\": " << starts[i].x << ", \"y\": " << starts[i].y << "}";
    }
    out << "]}\n";
    return out.str();
  }
};

// About one wall and one box per 9 square metres whatever the count, so that a sonar ray
// (5 m) always has some in reach; starts on a 20 m grid in the middle with 2 m clear round.
inline Clutter clutter(std::size_t walls, std::size_t obstacles, std::size_t starts,
                       unsigned seed = 1) {
  Clutter c;
  const double side = std::max(60'000.0, 3000.0 * std::sqrt(double(std::max(walls, obstacles))));
  const auto across = static_cast<std::size_t>(std::ceil(std::sqrt(double(starts))));
  for (std::size_t k = 0; k < starts; ++k) {
    const std::size_t column = k % across, row = k / across;
    c.starts.push_back({(double(column) - double(across) / 2) * 20'000,
                        (double(row) - double(across) / 2) * 20'000, 0});
  }
  const auto clear = [&](double x0, double y0, double x1, double y1) {
    for (const robotsim::Pose& p : c.starts) {
      if (x1 > p.x - 2000 && x0 < p.x + 2000 && y1 > p.y - 2000 && y0 < p.y + 2000) return false;
    }
    return true;
  };
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> where(-side / 2, side / 2);
  std::uniform_real_distribution<double> length(300, 3000);
  std::uniform_real_distribution<double> size(200, 1000);
  std::uniform_real_distribution<double> turn(-3.14159, 3.14159);
  while (c.walls.size() < walls) {
    const double x = where(rng), y = where(rng), a = turn(rng), l = length(rng);
    const robotsim::Segment s{{x, y}, {x + l * std::cos(a), y + l * std::sin(a)}};
    if (clear(std::min(s.from.x, s.to.x), std::min(s.from.y, s.to.y), std::max(s.from.x, s.to.x),
              std::max(s.from.y, s.to.y))) {
      c.walls.push_back(s);
    }
  }
  while (c.obstacles.size() < obstacles) {
    const double x = where(rng), y = where(rng);
    const robotsim::Rect r{{x, y}, {x + size(rng), y + size(rng)}};
    if (clear(r.min.x, r.min.y, r.max.x, r.max.y)) c.obstacles.push_back(r);
  }
  return c;
}

}  // namespace bench
