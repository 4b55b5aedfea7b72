// The signal thread of Aria::init(SIGHANDLE_THREAD).
#pragma once

namespace aria_detail {

// Blocks SIGINT, SIGTERM and SIGHUP in the calling thread (and so in threads it starts later)
// and takes them on a thread of their own: every connected robot is sent CLOSE, one line goes
// to standard error and the process ends with status 128 + the signal number.
void startSignalThread();

}  // namespace aria_detail
