/*
 * Turns a world argument into a file path, with the first match in search order winning. The
 * directory list is rebuilt on each lookup that needs it, from the environment and the location of
 * the running binary.
 */
#include "robotsim/WorldPath.h"

#include <unistd.h>

#include <filesystem>
#include <system_error>

#include "robotsim/World.h"

namespace robotsim {

namespace fs = std::filesystem;

std::vector<std::string> worldSearchPath() {
  std::vector<std::string> dirs;
  if (const char* env = std::getenv("ROBOT_SIM_WORLDS"); env != nullptr) {
    const std::string list = env;
    // Empty entries are skipped: "a::b" gives a and b. The last entry sets pos to size + 1, which
    // ends the loop.
    for (std::size_t pos = 0; pos <= list.size();) {
      const std::size_t colon = std::min(list.find(':', pos), list.size());
      if (colon > pos) dirs.push_back(list.substr(pos, colon - pos));
      pos = colon + 1;
    }
  }
  std::error_code ec;
  // If the link cannot be read, this directory is left out. For /opt/bin/robot-sim it is
  // /opt/share/robot-sim/worlds.
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) dirs.push_back((exe.parent_path().parent_path() / "share/robot-sim/worlds").string());
  return dirs;
}

std::string resolveWorld(const std::string& arg) {
  std::error_code ec;
  if (arg.find('/') != std::string::npos || fs::is_regular_file(arg, ec)) return arg;
  // A bare ".json" has no name before the suffix, so it becomes ".json.json".
  const bool json = arg.size() > 5 && arg.ends_with(".json");
  const std::string file = json ? arg : arg + ".json";
  const std::vector<std::string> dirs = worldSearchPath();
  for (const std::string& dir : dirs) {
    const fs::path candidate = fs::path(dir) / file;
    if (fs::is_regular_file(candidate, ec)) return candidate.string();
  }
  std::string where;
  for (const std::string& dir : dirs) where += (where.empty() ? "" : ", ") + dir;
  throw WorldError("no world " + arg + ": not a file, and no " + file + " in " +
                   (where.empty() ? "any directory" : where));
}

}  // namespace robotsim
