// Opening the emulator's and the recorder's output files (logs, recordings) so that a wrong
// path can never destroy an input or a file elsewhere: the last component is never followed
// as a symbolic link, an output that is one of the program's inputs (the same file, a hard
// link, a symlink to it) is refused, and a file is emptied only after those checks.
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

namespace robotsim {

// A file the program reads, named by the option that gave it ("--world").
struct InputFile {
  std::string option;
  std::string path;
};

// An output file that must not be written: what() says which and why in one line.
class OutputRefused : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Why `path` cannot be the output of `option`, or empty when it can: a symbolic link, a
// directory, a regular file with other hard links, or one of `inputs` (the same file, or
// another node of the same device). For checking options before anything is opened.
std::string outputProblem(const std::string& option, const std::string& path,
                          const std::vector<InputFile>& inputs);

// Opens `path` for writing (created 0644 if absent) and returns the descriptor (O_CLOEXEC).
// An existing regular file is emptied, other files (a device, a pipe) are written as they
// are. Throws OutputRefused for the cases of outputProblem (checked again on the open file,
// so a swap in between changes nothing), std::runtime_error when it cannot be opened.
int openOutput(const std::string& option, const std::string& path,
               const std::vector<InputFile>& inputs);

}  // namespace robotsim
