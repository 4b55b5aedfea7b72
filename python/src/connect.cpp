// Connecting: runs an attempt, waits for it with Ctrl-C in between, raises its failure.
#include "connect.h"

#include <pybind11/pybind11.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "Aria.h"
#include "internal.h"
#include "robot.h"

namespace ariapy {

// Runs on a pool thread without the GIL. The result fields are written before `done` is set under
// mu, so a waiter that has seen `done` under that lock may read them without holding it.
void runConnect(const std::shared_ptr<ConnectJob>& job) {
  // From here the lines the library logs on this thread land in job->lines through logFunction,
  // which then needs no GIL for them.
  tCapture = &job->lines;
  job->robot = std::make_unique<ArRobot>(job->name.c_str());
  if (job->kind == Kind::Tcp) {
    auto tcp = std::make_unique<ArTcpConnection>();
    job->openStatus = tcp->open(job->target.c_str(), job->number);
    if (job->openStatus != ArTcpConnection::OPEN_OK)
      job->openMessage = tcp->getOpenMessage(job->openStatus);
    job->connection = std::move(tcp);
  } else {
    auto serial = std::make_unique<ArSerialConnection>();
    job->openStatus = serial->open(job->target.c_str(), job->number);
    if (job->openStatus != ArSerialConnection::OPEN_OK) {
      job->openMessage = serial->getOpenMessage(job->openStatus);
    }
    job->connection = std::move(serial);
  }
  // Compared with 0 because the status may come from either connection class. After a failed open
  // the handshake is skipped and `connected` stays false, but the connection object is still kept
  // in the job.
  if (job->openStatus == 0) {
    job->robot->setDeviceConnection(job->connection.get());
    job->robot->setMotionTimeout(job->motionTimeoutMs);
    job->connected = job->robot->blockingConnect();
    if (job->connected) job->robot->runAsync(true);
  }
  // Cleared before `done` is published: the thread goes on to other jobs, and a pointer left
  // behind would outlive this job's lines.
  tCapture = nullptr;
  bool abandoned = false;
  {
    // Setting `done` and reading `abandoned` under one lock mirrors giveUp in connect(), which
    // sets `abandoned` and reads `done`. Whichever side comes second sees the other's flag, so
    // exactly one of them closes the robot.
    std::lock_guard lock(job->mu);
    job->done = true;
    abandoned = job->abandoned;
  }
  job->cv.notify_all();
  if (abandoned) {
    // Nobody will use this robot: leave its session closed, and say what happened.
    for (const auto& l : job->lines) toLogging(l.level, l.line);
    // The robot goes first, because it was handed a bare pointer to the connection.
    job->robot.reset();
    job->connection.reset();
  }
}

ConnectPool* gPool = new ConnectPool;

ConnectPool& connectPool() { return *gPool; }

namespace {

// What a failed attempt raises: the library's one line, as the exception's text.
[[noreturn]] void raiseFailure(ConnectJob& job) {
  if (job.openStatus != 0) {
    const char* type = "ConnectError";
    if (job.kind == Kind::Tcp) {
      switch (job.openStatus) {
        case ArTcpConnection::OPEN_CON_REFUSED: type = "ConnectionRefused"; break;
        case ArTcpConnection::OPEN_TIMED_OUT: type = "ConnectTimeout"; break;
        case ArTcpConnection::OPEN_BAD_HOST: type = "HostNotFound"; break;
        default: break;
      }
    } else {
      type = "SerialError";
    }
    raise(type, job.openMessage);
  }
  std::string why = "connecting to " + job.target + " failed";
  // Each error line overwrites the one before, so the last one wins; without any, the general text
  // stands. For a robot named r1, "aria: r1: no answer" becomes "no answer".
  for (const auto& l : job.lines) {
    if (l.level == Aria::LOG_ERROR) why = reasonOf(l.line, job.name);
  }
  raise("HandshakeError", why);
}

}  // namespace

// Seconds to the library's milliseconds: 0 is off, anything above it at least 1 ms.
int motionTimeoutMs(double seconds) {
  // Written as a negation so that NaN is refused too. The upper limit of 2e6 s is 2e9 ms, which
  // still fits an int.
  if (!(seconds >= 0) || seconds > 2e6) {
    throw py::value_error("motion timeout must be 0 (off) or a number of seconds up to 2e6");
  }
  const int ms = static_cast<int>(std::lround(seconds * 1000.0));
  // 0.0004 s rounds to 0 ms, which would mean off, so it becomes 1.
  return seconds > 0 && ms == 0 ? 1 : ms;
}

py::object connect(Kind kind, const std::string& target, int number, std::optional<double> timeout,
                   const std::string& name, double motionTimeout) {
  if (gShuttingDown.load()) throw py::value_error("the interpreter is exiting: not connecting");
  if (timeout && !(*timeout > 0)) throw py::value_error("timeout must be a number > 0 or None");
  // The library takes C strings: a NUL would cut the name silently.
  for (const auto& [text, what] :
       {std::pair{&target, kind == Kind::Tcp ? "host" : "device"}, std::pair{&name, "name"}}) {
    if (text->find('\0') != std::string::npos) {
      throw py::value_error(std::string(what) + " holds a NUL character");
    }
  }
  auto job = std::make_shared<ConnectJob>();
  job->kind = kind;
  job->target = target;
  job->number = number;
  job->name = name;
  job->motionTimeoutMs = motionTimeoutMs(motionTimeout);
  // The cap of 1e9 s is 1e18 ns, which a 64-bit nanosecond clock can hold; a larger timeout could
  // overflow the conversion.
  const auto deadline =
      timeout ? Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                   std::chrono::duration<double>(std::min(*timeout, 1e9)))
              : Clock::time_point::max();
  connectPool().submit(job);

  // Stops waiting for the attempt; it finishes on its own and closes what it opened.
  const auto giveUp = [&] {
    if (connectPool().cancel(job)) return;
    bool done = false;
    {
      std::lock_guard lock(job->mu);
      job->abandoned = true;
      done = job->done;
    }
    // The worker finished before it could see `abandoned`, so closing falls to this thread,
    // without the GIL since it may block.
    if (done) {
      py::gil_scoped_release unlocked;
      job->robot.reset();
      job->connection.reset();
    }
  };

  for (;;) {
    bool done = false;
    {
      // Declared before the lock, so mu is let go before the GIL is taken back and the worker
      // never waits on a thread waiting for the GIL.
      py::gil_scoped_release unlocked;
      std::unique_lock lock(job->mu);
      done = job->cv.wait_until(lock, std::min(deadline, Clock::now() + kSignalSlice),
                                [&] { return job->done; });
    }
    if (done) break;
    if (PyErr_CheckSignals() != 0) {
      // Takes the pending exception out of the interpreter before giveUp runs, so that closing the
      // robot cannot disturb it.
      py::error_already_set interrupted;
      giveUp();
      throw interrupted;
    }
    if (Clock::now() >= deadline) {
      giveUp();
      raise("ConnectTimeout", "no connection to " + target +
                                  (kind == Kind::Tcp ? " port " + std::to_string(number) : "") +
                                  " within " + py::str(py::float_(*timeout)).cast<std::string>() +
                                  " s");
    }
  }
  if (!job->connected) {
    // The exception carries the failure, so the lines are logged at debug whatever their own
    // level, and an error while logging must not replace it.
    for (const auto& l : job->lines) {
      try {
        py::module_::import("logging").attr("getLogger")("aria").attr("debug")("%s", text(l.line));
      } catch (py::error_already_set& e) {
        e.discard_as_unraisable("aria: logging a failed connect");
      }
    }
    {
      py::gil_scoped_release unlocked;
      job->robot.reset();
      job->connection.reset();
    }
    raiseFailure(*job);
  }
  for (const auto& l : job->lines) toLogging(l.level, l.line);
  const std::string where = kind == Kind::Tcp ? target + " port " + std::to_string(number) : target;
  return py::cast(
      std::make_unique<Robot>(std::move(job->connection), std::move(job->robot), where));
}

}  // namespace ariapy
