// Running code with its standard output captured, and scratch directories.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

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

// A fresh directory, removed with everything in it at destruction.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    // Writes a file in the directory and returns its path.
    std::string write(const std::string& name, const std::string& content) const;

private:
    std::filesystem::path path_;
};

}  // namespace world_test
