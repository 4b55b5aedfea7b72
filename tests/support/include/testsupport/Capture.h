// testsupport: what code writes on standard output or standard error, captured.
//
//   OutputCapture(fd)                 sends file descriptor fd (1 or 2) to a scratch file until
//                                     restore() or destruction; throws if it cannot
//     text()                          everything written so far (stdio buffers flushed first)
//     restore()                       gives the descriptor back; text() still works
//   captureStdout(fn)                 runs fn in this process with standard output captured:
//                                     {out, result}
//   runInChild(dir, fn)               runs fn in a forked child working in dir, standard output
//                                     captured; the child ends with fn's result as its exit
//                                     status, without running exit handlers (result -1 when it
//                                     does not exit normally)
#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include "testsupport/TempDir.h"

namespace testsupport {

class OutputCapture {
 public:
  explicit OutputCapture(int fd);
  ~OutputCapture();
  OutputCapture(const OutputCapture&) = delete;
  OutputCapture& operator=(const OutputCapture&) = delete;

  std::string text() const;
  void restore();

 private:
  TempDir dir_;
  std::string path_;
  int fd_;
  int saved_ = -1;
};

struct Captured {
  std::string out;  // everything written to standard output
  int result;       // the function's result (a child's exit status)
};

Captured captureStdout(const std::function<int()>& fn);
Captured runInChild(const std::filesystem::path& dir, const std::function<int()>& fn);

}  // namespace testsupport
