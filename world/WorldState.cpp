/*
 * Builds a planar motion record, formats it as a text report and hands path reading to
 * world::loadPathFile. runWorld drives the sequence: construct, print repeatedly, write a banner,
 * then load. Nothing updates the motion fields between prints.
 */
#include "WorldState.h"

#include <cstdio>

#include "PathReader.h"
#include "TextOutput.h"

WorldState::WorldState()
    : posX(0),
      posY(0),
      velX(3.25F),
      velY(0),
      accX(0),
      accY(0),
      theta(0),
      w(0),
      alpha(0),
      capacity(1000) {}

void WorldState::printState() const {
  using world::put;
  using world::putReal;
  // Eight lines, written in one piece.
  char buf[16 * world::kMaxRealChars];
  // No end pointer is passed, so the size must suffice: nine numbers take up to nine of the
  // sixteen slots, leaving seven for 145 characters of fixed text.
  char* p = buf;
  p = put(p, "posicion    [ ");
  p = putReal(p, posX);
  p = put(p, " , ");
  p = putReal(p, posY);
  p = put(p, " ] m        \nvelocidad   [ ");
  p = putReal(p, velX);
  p = put(p, " , ");
  p = putReal(p, velY);
  p = put(p, " ] m/s      \naceleracion [ ");
  p = putReal(p, accX);
  p = put(p, " , ");
  p = putReal(p, accY);
  p = put(p, " ] m/s^2    \n\n\ntheta [ ");
  p = putReal(p, theta);
  p = put(p, " ] rad\nw     [ ");
  p = putReal(p, w);
  p = put(p, " ] rad/s\nalpha [ ");
  p = putReal(p, alpha);
  p = put(p, " ] rad/s^2\n\n\n");
  world::writeText(stdout, std::string_view(buf, static_cast<std::size_t>(p - buf)));
}

int WorldState::loadPath(const char* fileName) {
  return world::loadPathFile(*this, fileName, stdout);
}

int runWorld() {
  // Kept reachable for the life of the process; it is never released.
  static WorldState* record = nullptr;
  record = new WorldState();
  for (int i = 1; i < 20; ++i) record->printState();
  // printState discards its write result, so this is the first output check; failure here skips
  // loading.
  if (!world::writeText(stdout, "estado world \n")) return 1;
  return record->loadPath("datos.txt");
}
