// A child process with its standard output and error captured, for end-to-end tests.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace testsupport {

struct ExitStatus {
  bool exited = false;    // ended by exit()/return
  int code = -1;          // exit status when exited
  int signal = 0;         // terminating signal otherwise
  bool timedOut = false;  // killed by wait() at its deadline
};

class Child {
 public:
  // argv[0] is the program path. An empty cwd keeps the test's working directory.
  explicit Child(const std::vector<std::string>& argv, const std::string& cwd = "");
  ~Child();  // kills and reaps a child still running
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  void sendSignal(int sig);

  // Reads output until the child exits (then collects the rest), or kills it at the deadline.
  ExitStatus wait(std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // Reads output until standard output (or error) contains `text`; false at the deadline or
  // when the child closed it without writing the text.
  bool waitForOutput(const std::string& text,
                     std::chrono::milliseconds timeout = std::chrono::seconds(10));
  bool waitForError(const std::string& text,
                    std::chrono::milliseconds timeout = std::chrono::seconds(10));

  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }

 private:
  bool pump(int timeoutMs);  // false once both pipes are at end of stream
  bool waitFor(const std::string& stream, const std::string& text,
               std::chrono::milliseconds timeout);

  pid_t pid_ = -1;
  int outFd_ = -1, errFd_ = -1;
  std::string out_, err_;
  bool reaped_ = false;
  ExitStatus status_;
};

}  // namespace testsupport
