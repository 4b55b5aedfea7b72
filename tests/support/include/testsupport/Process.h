// testsupport: running real binaries (robot-path, robot-sim) from tests and benchmarks.
// Nothing here uses GoogleTest. Every wait takes a Deadline and gives up when it passes;
// nothing sleeps for a fixed time.
//
//   after(ms = 10 s)                  a deadline `ms` from now
//   ExitStatus                        {exited, code, signal, timedOut}; exitedWith(code)
//   Process(argv, cwd = "")           argv[0] is the program; stdin /dev/null, stdout and
//                                     stderr captured; the destructor SIGKILLs and reaps it
//     waitForOutput(text, deadline)   reads until stdout (or stderr: waitForError) contains
//                                     text; false at the deadline or the end of that stream
//     waitUntil(done, deadline)       reads until done() holds (it may look at out()/err())
//     readLine(deadline)              next stdout line without '\n' (nullopt: end/deadline)
//     out(), err()                    everything captured so far
//     signal(sig), pid()
//     wait(deadline = 30 s)           reads both streams to their end and reaps the child;
//                                     at the deadline kills it and reports timedOut
//   run(argv, deadline)               runs to completion: {status, out, err}; nullopt when
//                                     it had to be killed at the deadline
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace testsupport {

using Deadline = std::chrono::steady_clock::time_point;

// Generous by default: sanitizer builds on a loaded machine are slow, but never hang.
Deadline after(std::chrono::milliseconds ms = std::chrono::seconds(10));

namespace detail {
// Milliseconds left for poll(), never negative.
int msUntil(Deadline deadline);
// Waits for `events` on fd; false at the deadline or on an error.
bool waitFd(int fd, short events, Deadline deadline);
}  // namespace detail

struct ExitStatus {
  bool exited = false;    // ended by exit()/return
  int code = -1;          // exit status when exited
  int signal = 0;         // terminating signal otherwise
  bool timedOut = false;  // killed by wait() at its deadline

  static ExitStatus exitedWith(int code) { return {true, code, 0, false}; }
  bool operator==(const ExitStatus&) const = default;
};
std::ostream& operator<<(std::ostream& os, const ExitStatus& s);

class Process {
 public:
  explicit Process(const std::vector<std::string>& argv, const std::string& cwd = "");
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  bool signal(int sig);

  ExitStatus wait(Deadline deadline = after(std::chrono::seconds(30)));
  bool waitUntil(const std::function<bool()>& done, Deadline deadline = after());
  bool waitForOutput(const std::string& text, Deadline deadline = after());
  bool waitForError(const std::string& text, Deadline deadline = after());
  std::optional<std::string> readLine(Deadline deadline = after());

  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }

 private:
  bool pump(Deadline deadline);  // false once both pipes are at end of stream

  pid_t pid_ = -1;
  int outFd_ = -1, errFd_ = -1;
  std::string out_, err_;
  std::size_t lineStart_ = 0;  // readLine's position in out_
  bool reaped_ = false;
  ExitStatus status_;
};

struct Result {
  ExitStatus status;
  std::string out;
  std::string err;
};
std::optional<Result> run(const std::vector<std::string>& argv, Deadline deadline = after());

}  // namespace testsupport
