// Where a --world argument is: a file as given, or a world's name (`office`, `office.json`)
// looked up in the directories of $ROBOT_SIM_WORLDS (separated by ':'), then in the worlds
// installed beside the binary (<bindir>/../share/robot-sim/worlds; the build tree has a copy
// at the same place).
#pragma once

#include <string>
#include <vector>

namespace robotsim {

// The directories a name is looked up in, in order.
std::vector<std::string> worldSearchPath();
// The file to load; throws WorldError naming every place looked in when a name is found
// nowhere. A path (anything with a '/') or an existing file is returned as it is.
std::string resolveWorld(const std::string& arg);

}  // namespace robotsim
