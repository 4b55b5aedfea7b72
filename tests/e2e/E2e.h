// Running the real robot-path binary in a scratch directory against robot-sim on 8101.
#pragma once

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "testsupport/Process.h"
#include "testsupport/Sim.h"
#include "testsupport/TempDir.h"

namespace e2e {

inline constexpr int kPort = 8101;

// The sample path of the examples directory: three way-points.
inline const std::string kExamplePath = "2.5\n0 0\n1 1\n2 1\n";

// The start-up trace that precedes everything else.
inline const std::string kTrace = "1\n0\n1\n2\n3\n4\n5\n";

// A path file of `n` way-points whose echo and headings are long enough to fill a pipe.
std::string longPath(int n);

// robot-path with `args`, in `dir`.
std::vector<std::string> robotPathCommand(const std::vector<std::string>& args = {});

// Splits text into lines (without their newlines).
std::vector<std::string> lines(const std::string& text);

// How many of `all` are heading lines ("theta = ...").
inline long countHeadings(const std::vector<std::string>& all) {
  return std::count_if(all.begin(), all.end(),
                       [](const std::string& l) { return l.rfind("theta = ", 0) == 0; });
}

// The commands of a session's log without the keep-alive PULSEs between them.
std::vector<std::string> withoutPulses(const std::vector<std::string>& commands);

// A scratch directory holding `path` as datos.txt, or no path file at all.
struct PathDir {
  testsupport::TempDir dir;
  explicit PathDir(const std::optional<std::string>& path) {
    if (path) dir.write("datos.txt", *path);
  }
};

// robot-path started with `args` in a directory of its own holding `path`.
class RobotPath : private PathDir, public testsupport::Process {
 public:
  explicit RobotPath(const std::optional<std::string>& path,
                     const std::vector<std::string>& args = {})
      : PathDir(path), Process(robotPathCommand(args), dir.path()) {}
};

}  // namespace e2e
