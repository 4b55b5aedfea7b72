// Running code with its standard output captured.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include "TempDir.h"  // the scratch directories these tests use

namespace world_test {

struct Captured {
  std::string out;  // everything written to standard output
  int result;       // the function's result (a child's exit status)
};

// Runs fn in this process with file descriptor 1 sent to a temporary file.
Captured captureStdout(const std::function<int()>& fn);

// Runs fn in a forked child working in dir, with standard output captured; the
// child ends with fn's result as its exit status, without running exit
// handlers (-1 when it does not exit normally).
Captured runInChild(const std::filesystem::path& dir, const std::function<int()>& fn);

}  // namespace world_test
