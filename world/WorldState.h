// The world model: the robot's planar kinematic state, a planned path and the
// headings of its segments.
#pragma once

#include <cstdint>

class WorldState {
 public:
  // Sets the kinematic fields and the capacity; the path fields stay unset
  // until loadPath.
  WorldState();

  // Prints the kinematic report on standard output.
  void printState() const;

  // Reads the section length and the way-points from the file, echoes them
  // and prints the heading of every segment. Returns 0, or 1 after printing
  // why the file could not be used. The arrays are allocated with malloc
  // (and grown with realloc) and are never released here.
  int loadPath(const char* fileName);

  float* xs;              // way-point x coordinates, m
  float* ys;              // way-point y coordinates, m
  double* headings;       // heading of each segment, rad
  float posX, posY;       // position, m
  float velX, velY;       // velocity, m/s
  float accX, accY;       // acceleration, m/s^2
  float theta;            // heading, rad
  float w;                // angular velocity, rad/s
  float alpha;            // angular acceleration, rad/s^2
  std::int32_t capacity;  // entries that xs and ys hold
  std::int32_t count;     // way-points read
  float section;          // displacement section length, m
};

// The world routine: prints the report of a fresh record 19 times and the
// banner, then loads "datos.txt" from the working directory. Returns 0 when the
// path was loaded and 1 when it could not be or standard output failed (then
// world::writeError(stdout) is set). The record is never released.
int runWorld();
