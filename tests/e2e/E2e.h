// Running the real robot-path binary in a scratch directory against robot-sim on 8101.
#pragma once

#include <string>
#include <vector>

#include "Process.h"
#include "Sim.h"
#include "TempDir.h"

namespace e2e {

inline constexpr int kPort = 8101;

// The start-up trace that precedes everything else.
inline const std::string kTrace = "1\n0\n1\n2\n3\n4\n5\n";

// A path file of `n` way-points whose echo and headings are long enough to fill a pipe.
std::string longPath(int n);

// robot-path with `args`, in `dir`.
std::vector<std::string> robotPathCommand(const std::vector<std::string>& args = {});

// Splits text into lines (without their newlines).
std::vector<std::string> lines(const std::string& text);

}  // namespace e2e
