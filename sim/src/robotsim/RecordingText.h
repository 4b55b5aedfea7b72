// A recording for people: one line per packet, raw chunk or event, with its time, direction,
// name and fields (commands with their arguments and units, status packets decoded), for
// robot-record show.
#pragma once

#include <ostream>
#include <set>
#include <string>

#include "robotsim/Recording.h"

namespace robotsim {

// What to show; an empty set of kinds shows every kind.
struct ShowFilter {
  bool clientToRobot = true;
  bool robotToClient = true;
  // "command" (the client's packets), "status", "reply" (the robot's other packets),
  // "raw" (bytes that are not one packet), "event".
  std::set<std::string> kinds;
};

inline const std::set<std::string> kShowKinds = {"command", "status", "reply", "raw", "event"};

// Writes the lines; returns how many.
std::size_t showRecording(const Recording& recording, const ShowFilter& filter, std::ostream& out);

}  // namespace robotsim
