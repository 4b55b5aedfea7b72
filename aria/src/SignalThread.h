// The signal thread of Aria::init(SIGHANDLE_THREAD).
#pragma once

namespace aria_detail {

// Blocks SIGINT, SIGTERM and SIGHUP in the calling thread (and so in threads it starts later)
// and takes them on a thread of their own: every connected robot is sent CLOSE, one line goes
// to standard error and the process ends with status 128 + the signal number.
void startSignalThread();

// Called by Aria::shutdown. A signal that arrived before it is still the way the process ends,
// even when the signal thread has not run yet: if one is pending it is handled here, on the
// caller's thread, and if the signal thread is handling one this waits for it to end the
// process. Returns at once when the signal thread was never started or nothing is pending.
void endOnPendingSignal();

// Test hook: runs on the signal thread before each wait for a signal.
inline void (*beforeSignalWait)() = nullptr;

}  // namespace aria_detail
