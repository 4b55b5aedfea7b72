// SIGINT, SIGTERM and SIGHUP under Aria::init(SIGHANDLE_THREAD), without a thread of their own
// while the program installs no code of its own that a library thread runs. A handler only
// records the first signal and makes a wake-up descriptor readable; the library's blocking waits
// poll that descriptor, so whichever library thread is waiting (the caller's during connect, the
// cycle thread while it runs, Aria::shutdown) ends the process. The handler is installed without
// SA_RESTART, so a program call blocked outside the library (a write to a full pipe) returns
// EINTR and the program reaches its next library wait or Aria::shutdown.
//
// A log function or a callback may hold the cycle thread, the one that waits, for as long as it
// likes. From the first time one is installed, a watcher thread ("aria-signals", started then,
// so that a program without any pays no thread) polls the descriptor too and ends the process
// at once: CLOSE to every robot does not wait for the program's code to return.
#pragma once

namespace aria_detail {

// Ends the process for `sig` (sends CLOSE, reports, exits); never returns.
using SignalEnd = void (*)(int sig);

// Installs the handlers and the exit rule; `end` runs on the thread that takes the signal.
void installSignalHandling(SignalEnd end);

// Code of the program's may now run on a library thread (a log function, a callback): the
// watcher runs from now on, once handling is installed. Returns 0, or, once, the errno of a
// failed start (signals are then taken by the library's waits alone).
int programCodeInstalled();

// Starts the watcher if it is due and not started yet: after installSignalHandling (code
// installed before it), and where the library starts a thread (a forked child has no watcher
// of its parent's). Returns as programCodeInstalled.
int startWatcherIfDue();

// The descriptor every blocking wait of the library polls besides its own: readable once a
// signal was caught. -1 when handling is not installed or the end is already decided.
int signalFd();

// A wait saw signalFd() readable, or is about to wait: when a signal was caught and the
// process's end is not decided yet, this thread ends it. Returns otherwise.
void takeCaughtSignal();

// Called by Aria::shutdown. A caught signal is still the way the process ends: it is taken
// here, or, when another thread is ending the process for it, this waits for that.
void endOnPendingSignal();

// Tests only: runs on the thread that took a signal, before it ends the process.
inline void (*afterSignalTaken)() = nullptr;

}  // namespace aria_detail
