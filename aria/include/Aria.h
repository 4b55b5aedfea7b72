/// @file
/// Robot interface library: the calls a client program needs to reach a robot server over TCP
/// or a serial line, connect the robot, keep its session alive on a thread of its own and send
/// it commands. Include it as `<aria/Aria.h>` (or, as in 1.0, `<Aria.h>`); link `aria::aria`
/// (CMake) or `pkg-config --cflags --libs aria`.
///
/// Threads: blockingConnect runs on the caller's thread and invokes the connect and
/// failed-connect callbacks there. After runAsync, the robot's cycle thread invokes the status
/// and disconnect-on-error callbacks. stopRunning(true) invokes the disconnect-normally
/// callbacks on the calling thread. Callbacks run with no lock of the library held, so they may
/// call comInt, stopRunning and Aria::shutdown. Once Aria::shutdown has returned, no callback runs.
/// None of the objects here depends on Aria::init having been called first.
///
/// ABI: the shared library's SONAME is its major version (libaria.so.2). Releases of one major
/// keep every program built against an earlier one working; the test command compares the
/// library with the baseline of the last release (abidiff).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "ArBase.h"
#include "ArCommands.h"
#include "ArConnect.h"
#include "ArConnections.h"
#include "ArMotion.h"
#include "ArRobot.h"
#include "ArRobotStatus.h"
#include "AriaVersion.h"

/// The process-wide part of the library: signal handling, shutdown, where messages go.
class ARIA_API Aria {
 public:
  /// How init() handles signals.
  enum SigHandleMethod {
    SIGHANDLE_SINGLE = 0,  ///< installs nothing (accepted for compatibility)
    SIGHANDLE_THREAD = 1,  ///< SIGINT, SIGTERM and SIGHUP close every robot and end the process
    SIGHANDLE_NONE = 2     ///< installs nothing
  };

  /// With SIGHANDLE_THREAD, SIGINT, SIGTERM and SIGHUP end the process: every connected robot
  /// is sent CLOSE, one line goes through the log function (standard error by default) and the
  /// process ends with status 128 + the signal number. A handler records the signal; the
  /// library thread waiting at that moment (a connect, a robot's cycle) does the rest, or else
  /// the next library wait or Aria::shutdown, which then does not return. The handler does not
  /// restart interrupted calls, so a program blocked outside the library (a write to a full
  /// pipe) gets EINTR and goes on to one of those. Once a log function or a status callback is
  /// set, or a callback first runs on a robot's cycle thread (a lost link's), a thread of the
  /// library's ("aria-signals", started then; a program without any has none) takes the signal
  /// too, so that CLOSE goes out at once while such code holds the cycle. A signal caught before
  /// exit() also decides the status there; one after exit() has begun changes nothing: the status
  /// always matches the line. Call it from the main thread before starting threads of one's own.
  /// Other methods install nothing; the two booleans change nothing. Later calls do nothing.
  static void init(SigHandleMethod method = SIGHANDLE_THREAD, bool initSockets = true,
                   bool sigHandleExitNotShutdown = true);

  /// Stops every robot's cycle and closes every session (sending CLOSE) without invoking any
  /// callback. Idempotent; callable from a callback on any thread. When it returns, no
  /// callback runs any more and no connect attempt is left under way, except one that
  /// overran the 3 s each robot waits for it after its CLOSE (logged; none starts after).
  static void shutdown();

  /// How serious a message of the library is.
  enum LogLevel {
    LOG_ERROR = 0,    ///< something failed (a connection, a send)
    LOG_WARNING = 1,  ///< the library acted on its own (a lost link, the motion dead-man)
    LOG_INFO = 2      ///< for the record
  };
  /// Receives each of the library's diagnostic lines (without a newline), e.g. LOG_ERROR and
  /// "aria: robot: no answer to SYNC0 from 127.0.0.1 port 8101 within 1 s".
  using LogFunction = std::function<void(LogLevel level, const char* line)>;
  /// Routes the library's messages to `function`; an empty one restores the default, one
  /// line each on standard error for LOG_ERROR and LOG_WARNING (LOG_INFO lines, one when a
  /// robot connects and one when its connection is closed, reach only a log function). Any thread,
  /// any time. Calls are one at a time, on whichever thread the library reports from; once this
  /// returns, the previous function is not called again (unless this is called from inside it,
  /// which is allowed). The function must not block for long: a caught signal waits at most 1 s for
  /// it before writing to standard error itself.
  static void setLogFunction(LogFunction function);
};
