// aria._aria: the robot library's public API (Aria.h) for Python.
//
// Threads: every call that may block or take a lock of the library releases the GIL first, so
// that the cycle thread, which takes the GIL for a status callback or a log line, never waits
// for a thread that waits for it. Waits run in slices and check for signals between them, so
// Ctrl-C raises KeyboardInterrupt as in any Python program; Aria::init's signal thread is never
// started (it would take SIGINT from Python). At interpreter exit (atexit, before the
// interpreter is torn down) every robot still open is closed and the log function removed;
// after that nothing of this module enters Python again.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Aria.h"
#include "ThreadState.h"

namespace py = pybind11;

namespace {

using Clock = std::chrono::steady_clock;

// How often a blocking call looks for a signal (Ctrl-C): well under what a person notices.
constexpr auto kSignalSlice = std::chrono::milliseconds(50);

// Set by the exit hook: from then on nothing enters Python from a library thread.
std::atomic<bool> gShuttingDown{false};

bool pythonUsable() {
  return !gShuttingDown.load(std::memory_order_acquire) && Py_IsInitialized() != 0 &&
         _Py_IsFinalizing() == 0;
}

// Text from the library or a peer (a robot's name) may be anything: never fail on it.
py::str text(const std::string& s) {
  PyObject* o = PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "replace");
  if (o == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(o);
}

int pythonLevel(int level) {
  switch (level) {
    case Aria::LOG_ERROR: return 40;
    case Aria::LOG_WARNING: return 30;
    default: return 20;
  }
}

// ---- the library's messages ----

struct LogLine {
  int level;
  std::string line;
};

// The lines of a connect attempt belong to the attempt: its failure becomes the exception's
// text, not a log record besides it. Set on the thread running the attempt.
thread_local std::vector<LogLine>* tCapture = nullptr;

void toLogging(int level, const std::string& line) {
  if (!pythonUsable()) {
    std::fprintf(stderr, "%s\n", line.c_str());
    return;
  }
  py::gil_scoped_acquire gil;
  try {
    py::module_::import("logging").attr("getLogger")("aria").attr("log")(pythonLevel(level), "%s",
                                                                         text(line));
  } catch (py::error_already_set& e) {
    e.discard_as_unraisable("aria: delivering a log line");
  }
}

void logFunction(Aria::LogLevel level, const char* line) {
  if (tCapture != nullptr) {
    tCapture->push_back({level, line});
    return;
  }
  toLogging(level, line);
}

// "aria: NAME: reason" -> "reason".
std::string reasonOf(const std::string& line, const std::string& name) {
  const std::string prefix = "aria: " + name + ": ";
  return line.rfind(prefix, 0) == 0 ? line.substr(prefix.size()) : line;
}

[[noreturn]] void raise(const char* type, const std::string& message) {
  py::object cls = py::module_::import("aria").attr(type);
  PyErr_SetObject(cls.ptr(), text(message).ptr());
  throw py::error_already_set();
}

// ---- threads that outlive what started them ----

// Robots destroyed on their own cycle thread are destroyed by a thread of their own; the exit
// hook joins them.
std::mutex gOrphansMu;
std::vector<std::thread> gOrphans;

void adoptOrphan(std::thread t) {
  std::lock_guard lock(gOrphansMu);
  gOrphans.push_back(std::move(t));
}

void joinOrphans() {
  for (;;) {
    std::vector<std::thread> batch;
    {
      std::lock_guard lock(gOrphansMu);
      batch.swap(gOrphans);
    }
    if (batch.empty()) return;
    for (auto& t : batch) t.join();
  }
}

// ---- Robot ----

class Robot;
thread_local const Robot* tInCallbackOf = nullptr;

// One Python status callback. `fn` is emptied (with the GIL) before the library lets go of
// the slot, so the slot itself may be freed on any thread.
struct Slot {
  py::object fn;
  const Robot* owner;
  int id = 0;
};

std::set<Robot*>& liveRobots() {  // under the GIL
  static auto* s = new std::set<Robot*>;
  return *s;
}

class Robot {
 public:
  Robot(std::unique_ptr<ArDeviceConnection> connection, std::unique_ptr<ArRobot> robot,
        std::string where)
      : connection_(std::move(connection)), robot_(std::move(robot)), where_(std::move(where)) {
    name_ = robot_->getRobotName();
    class_ = robot_->getRobotClass();
    subclass_ = robot_->getRobotSubclass();
    liveRobots().insert(this);
  }

  ~Robot() {
    liveRobots().erase(this);
    try {
      close();
      if (tInCallbackOf == this) {
        // Dropped from inside its own callback: the cycle thread cannot join itself.
        adoptOrphan(std::thread([robot = std::move(robot_), connection = std::move(connection_),
                                 slots = std::move(slots_)]() mutable {
          robot.reset();
          connection.reset();
          slots.clear();
        }));
        return;
      }
      py::gil_scoped_release unlocked;
      robot_.reset();
      connection_.reset();
    } catch (...) {
      // No thread to hand it to: better never destroyed than destroyed under its own cycle.
      (void)robot_.release();
      (void)connection_.release();
    }
  }
  Robot(const Robot&) = delete;
  Robot& operator=(const Robot&) = delete;

  void close() {
    if (closed_) return;
    closed_ = true;
    std::vector<int> ids;
    for (auto& [id, slot] : slots_) {
      slot->fn = py::object();
      ids.push_back(id);
    }
    {
      py::gil_scoped_release unlocked;
      robot_->stopRunning(true);
      for (int id : ids) robot_->removeStatusCB(id);
    }
    slots_.clear();
  }

  bool closed() const { return closed_; }

  // For the garbage collector: a callback that refers to its robot makes a cycle through the
  // slots, which only the collector can break (tp_clear drops the callbacks, the robot is then
  // freed and closed as when dropped).
  int traverse(visitproc visit, void* arg) const {
    for (const auto& [id, slot] : slots_) Py_VISIT(slot->fn.ptr());
    return 0;
  }
  void clearCallbacks() {
    for (auto& [id, slot] : slots_) slot->fn = py::object();
  }

  bool connected() const {
    if (!robot_) return false;
    py::gil_scoped_release unlocked;
    return robot_->isConnected();
  }

  // In the child of a fork: the robot is the parent's. Its threads are not in this process and
  // their locks may have been held at the fork, so it is left as it is: no CLOSE on the
  // parent's session, nothing freed; every use raises ConnectionLost.
  void forget() {
    (void)robot_.release();
    (void)connection_.release();
    for (auto& [id, slot] : slots_) slot->fn = py::object();
    slots_.clear();
    closed_ = true;
    inherited_ = true;
  }
  const std::string& where() const { return where_; }
  const std::string& name() const { return name_; }
  const std::string& robotClass() const { return class_; }
  const std::string& subclass() const { return subclass_; }

  ArRobotStatus status() const {
    if (!robot_) raise("ConnectionLost", notConnected("no status"));
    py::gil_scoped_release unlocked;
    return robot_->getStatus();
  }

  py::object waitForStatus(std::optional<double> timeout) {
    if (timeout && !(*timeout >= 0)) throw py::value_error("timeout must be a number >= 0 or None");
    if (closed_) raise("ConnectionLost", notConnected("no status"));
    const auto start = Clock::now();
    const auto deadline = timeout
                              ? start + std::chrono::duration_cast<Clock::duration>(
                                            std::chrono::duration<double>(std::min(*timeout, 1e9)))
                              : Clock::time_point::max();
    ArRobotStatus status{};
    for (;;) {
      const auto left = deadline - Clock::now();
      const auto slice = std::max(std::min<Clock::duration>(left, kSignalSlice), Clock::duration{});
      // Rounded up, so that a short timeout still waits.
      const auto ms = std::chrono::ceil<std::chrono::milliseconds>(slice);
      bool got = false;
      bool connected = true;
      {
        py::gil_scoped_release unlocked;
        got = robot_->waitForStatus(static_cast<int>(ms.count()), status);
        if (!got) connected = robot_->isConnected();
      }
      if (got) return py::cast(status);
      if (!connected) raise("ConnectionLost", notConnected("no status"));
      if (PyErr_CheckSignals() != 0) throw py::error_already_set();
      if (Clock::now() >= deadline) return py::none();
    }
  }

  py::object onStatus(py::object callback, const py::object& self) {
    if (!PyCallable_Check(callback.ptr())) throw py::type_error("on_status needs a callable");
    if (closed_) raise("ConnectionLost", notConnected("no status callback"));
    auto slot = std::make_shared<Slot>();
    slot->fn = std::move(callback);
    slot->owner = this;
    int id = 0;
    {
      py::gil_scoped_release unlocked;
      id = robot_->addStatusCB([slot](const ArRobotStatus& status) { deliver(*slot, status); });
    }
    slot->id = id;
    slots_[id] = slot;
    return py::module_::import("aria").attr("StatusCallback")(self, id);
  }

  bool removeStatusCallback(int id) {
    auto it = slots_.find(id);
    if (it == slots_.end()) return false;
    std::shared_ptr<Slot> slot = it->second;
    slots_.erase(it);
    slot->fn = py::object();
    py::gil_scoped_release unlocked;
    robot_->removeStatusCB(id);
    return true;
  }

  // A named command: `ok` is what the library returned.
  void sent(bool ok, const char* what) const {
    if (ok) return;
    if (closed_ || !connected()) raise("ConnectionLost", notConnected(what));
    raise("ConnectionLost", std::string(what) + ": sending to " + where_ + " failed");
  }

  template <class F>
  void send(const char* what, F&& f) {
    if (!robot_) raise("ConnectionLost", notConnected(what));
    bool ok = false;
    {
      py::gil_scoped_release unlocked;
      ok = f(*robot_);
    }
    sent(ok, what);
  }

  void setMotionTimeout(double seconds);
  double motionTimeout() const {
    if (!robot_) raise("ConnectionLost", notConnected("no motion timeout"));
    py::gil_scoped_release unlocked;
    return robot_->getMotionTimeout() / 1000.0;
  }

  // The robot for the motion calls (their block below); ConnectionLost when there is none.
  ArRobot& robot(const char* what) const {
    if (!robot_ || closed_) raise("ConnectionLost", notConnected(what));
    return *robot_;
  }

  std::string notConnected(const std::string& what) const {
    return what + ": the robot at " + where_ +
           (inherited_ ? " belongs to the process this one was forked from"
            : closed_  ? " was closed"
                       : " is not connected (the link was lost)");
  }

 private:
  // On the cycle thread, without the GIL.
  static void deliver(Slot& slot, const ArRobotStatus& status) {
    if (!pythonUsable()) return;
    aria_python::keepThreadState();
    py::gil_scoped_acquire gil;
    if (!slot.fn || !pythonUsable()) return;
    // Our own reference: the callback may remove itself or drop the robot.
    py::object fn = slot.fn;
    const Robot* previous = tInCallbackOf;
    tInCallbackOf = slot.owner;
    try {
      fn(status);
    } catch (py::error_already_set& e) {
      try {
        py::module_::import("logging").attr("getLogger")("aria").attr("error")(
            "status callback %r raised %s", fn, text(e.what()));
      } catch (py::error_already_set& again) {
        again.discard_as_unraisable("aria: logging a status callback's exception");
      }
      e.discard_as_unraisable(fn);
    }
    tInCallbackOf = previous;
  }

  std::unique_ptr<ArDeviceConnection> connection_;
  std::unique_ptr<ArRobot> robot_;
  std::string where_;
  std::string name_, class_, subclass_;
  bool closed_ = false;                         // under the GIL
  bool inherited_ = false;                      // under the GIL: forget() ran
  std::map<int, std::shared_ptr<Slot>> slots_;  // under the GIL
};

// ---- connecting ----

enum class Kind { Tcp, Serial };

struct ConnectJob {
  Kind kind;
  std::string target;  // host or device
  int number;          // port or baud
  std::string name;
  int motionTimeoutMs = 0;  // the dead-man's, set before the robot's thread starts

  std::mutex mu;
  std::condition_variable cv;
  bool done = false;       // under mu
  bool abandoned = false;  // under mu

  // Written by the worker before `done`.
  int openStatus = 0;
  std::string openMessage;
  bool connected = false;
  std::vector<LogLine> lines;
  std::unique_ptr<ArDeviceConnection> connection;
  std::unique_ptr<ArRobot> robot;
};

void runConnect(const std::shared_ptr<ConnectJob>& job) {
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
  if (job->openStatus == 0) {
    job->robot->setDeviceConnection(job->connection.get());
    job->robot->setMotionTimeout(job->motionTimeoutMs);
    job->connected = job->robot->blockingConnect();
    if (job->connected) job->robot->runAsync(true);
  }
  tCapture = nullptr;
  bool abandoned = false;
  {
    std::lock_guard lock(job->mu);
    job->done = true;
    abandoned = job->abandoned;
  }
  job->cv.notify_all();
  if (abandoned) {
    // Nobody will use this robot: leave its session closed, and say what happened.
    for (const auto& l : job->lines) toLogging(l.level, l.line);
    job->robot.reset();
    job->connection.reset();
  }
}

// The threads connects run on, kept for the next connect: starting a thread for each would
// cost a good part of a connect to robot-sim on loopback. A connect finds an idle one or
// starts one, so a connect waiting on a silent robot never holds up another.
//
// Bounded: at most kMaxThreads connects run at once (each holds a thread, a socket and a
// wake-up descriptor until its handshake ends, up to about 10 s against a silent robot); more
// wait in the queue, and a queued connect given up before it started is dropped unrun. A
// thread idle for kIdleEnd ends.
class ConnectPool {
 public:
  static constexpr std::size_t kMaxThreads = 16;
  static constexpr auto kIdleEnd = std::chrono::seconds(5);

  void submit(std::shared_ptr<ConnectJob> job) {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(job));
    reap();
    if (idle_ >= queue_.size()) {
      cv_.notify_one();
    } else if (threads_.size() < kMaxThreads) {
      threads_.emplace_back([this] { work(); });
    }
  }

  // A connect given up while still queued leaves the queue at once; false once it started.
  bool cancel(const std::shared_ptr<ConnectJob>& job) {
    std::lock_guard lock(mu_);
    const auto it = std::find(queue_.begin(), queue_.end(), job);
    if (it == queue_.end()) return false;
    queue_.erase(it);
    return true;
  }

  // At exit, once no connect is under way any more (Aria::shutdown).
  void stop() {
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      threads.swap(threads_);
    }
    cv_.notify_all();
    for (auto& t : threads) t.join();
  }

 private:
  void work() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (queue_.empty()) {
        if (stopping_) return finish();
        ++idle_;
        const bool woken =
            cv_.wait_for(lock, kIdleEnd, [&] { return stopping_ || !queue_.empty(); });
        --idle_;
        if (!woken || queue_.empty()) return finish();
      }
      auto job = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      if (!startedAbandoned(*job)) runConnect(job);
      job.reset();
      lock.lock();
    }
  }

  // A connect given up while still queued: nothing was opened, nothing to do.
  static bool startedAbandoned(ConnectJob& job) {
    std::lock_guard lock(job.mu);
    if (!job.abandoned) return false;
    job.done = true;
    return true;
  }

  // Under mu_: this thread is done; whoever submits next joins it.
  void finish() { ended_.push_back(std::this_thread::get_id()); }

  // Under mu_: joins the threads that ended. Each has let go of mu_ and only returns, so
  // the join is brief.
  void reap() {
    for (const auto id : ended_) {
      const auto it = std::find_if(threads_.begin(), threads_.end(),
                                   [&](const std::thread& t) { return t.get_id() == id; });
      if (it == threads_.end()) continue;
      it->join();
      threads_.erase(it);
    }
    ended_.clear();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::shared_ptr<ConnectJob>> queue_;
  std::size_t idle_ = 0;  // threads waiting for a job
  bool stopping_ = false;
  std::vector<std::thread> threads_;
  std::vector<std::thread::id> ended_;  // threads that returned, not joined yet
};

// Never destroyed: its threads end at exit, in stop(). Replaced in a forked child, which has
// none of the parent's threads.
ConnectPool* gPool = new ConnectPool;

ConnectPool& connectPool() { return *gPool; }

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
  for (const auto& l : job.lines) {
    if (l.level == Aria::LOG_ERROR) why = reasonOf(l.line, job.name);
  }
  raise("HandshakeError", why);
}

// Seconds to the library's milliseconds: 0 is off, anything above it at least 1 ms.
int motionTimeoutMs(double seconds) {
  if (!(seconds >= 0) || seconds > 2e6) {
    throw py::value_error("motion timeout must be 0 (off) or a number of seconds up to 2e6");
  }
  const int ms = static_cast<int>(std::lround(seconds * 1000.0));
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
    if (done) {
      py::gil_scoped_release unlocked;
      job->robot.reset();
      job->connection.reset();
    }
  };

  for (;;) {
    bool done = false;
    {
      py::gil_scoped_release unlocked;
      std::unique_lock lock(job->mu);
      done = job->cv.wait_until(lock, std::min(deadline, Clock::now() + kSignalSlice),
                                [&] { return job->done; });
    }
    if (done) break;
    if (PyErr_CheckSignals() != 0) {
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

void Robot::setMotionTimeout(double seconds) {
  const int ms = motionTimeoutMs(seconds);
  if (!robot_) raise("ConnectionLost", notConnected("no motion timeout"));
  py::gil_scoped_release unlocked;
  robot_->setMotionTimeout(ms);
}

// atexit: close every robot still open (CLOSE to each), end every thread of ours, and make
// sure no library thread calls into Python after this.
void atExit() {
  const auto robots = liveRobots();
  for (Robot* r : robots) r->close();
  gShuttingDown.store(true, std::memory_order_release);
  aria_python::stopDroppingThreadStates();
  py::gil_scoped_release unlocked;
  joinOrphans();
  Aria::shutdown();  // ends the connects given up on
  connectPool().stop();
  joinOrphans();
  Aria::setLogFunction({});
}

// os.register_at_fork(after_in_child=...), with the GIL, on the only thread of the child: it
// forgets what belongs to the parent's threads (robots, connect threads, orphans), so that
// its close() and exit neither send CLOSE on the parent's sessions nor join threads that are
// not there. The library's own registry forgets them too (Registry.cpp).
void afterForkInChild() {
  for (Robot* r : liveRobots()) r->forget();
  liveRobots().clear();
  gPool = new ConnectPool;
  // Joinable std::threads of the parent: never joined, never destroyed.
  (void)new std::vector<std::thread>(std::move(gOrphans));
  gOrphans.clear();
}

double seconds(Clock::time_point t) {
  return std::chrono::duration<double>(t.time_since_epoch()).count();
}

double finite(double v, const char* what) {
  if (!std::isfinite(v)) {
    throw py::value_error(std::string(what) + " must be a finite number, not " +
                          py::repr(py::float_(v)).cast<std::string>());
  }
  return v;
}

// A number argument as Python converts it (int, float, anything with __float__ or
// __index__); one too large for a float is a bad value (ValueError), not a bad type.
double finite(const py::handle& v, const char* what) {
  const double d = PyFloat_AsDouble(v.ptr());
  if (d == -1.0 && PyErr_Occurred() != nullptr) {
    if (PyErr_ExceptionMatches(PyExc_OverflowError) != 0) {
      PyErr_Clear();
      throw py::value_error(std::string(what) +
                            " is too large: " + py::repr(v).cast<std::string>().substr(0, 40));
    }
    throw py::error_already_set();
  }
  return finite(d, what);
}

// ---- motions that finish: waits, goTo, followPath ----

// Seconds (None: no limit) to a deadline.
Clock::time_point deadlineAfter(std::optional<double> timeout, const char* what) {
  if (timeout && !(*timeout >= 0)) {
    throw py::value_error(std::string(what) + ": timeout must be a number >= 0 or None");
  }
  return timeout ? Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                      std::chrono::duration<double>(std::min(*timeout, 1e9)))
                 : Clock::time_point::max();
}

// Waits in slices (Ctrl-C between them) for the motion under way; returns normally when it
// reached its target (or there was none), raises for every other end.
void waitForMotion(Robot& r, std::optional<double> timeout, const char* what) {
  const auto deadline = deadlineAfter(timeout, what);
  ArRobot& robot = r.robot(what);
  for (;;) {
    const auto left = deadline - Clock::now();
    const auto slice = std::max(std::min<Clock::duration>(left, kSignalSlice), Clock::duration{});
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(slice);
    ArMotionResult result;
    {
      py::gil_scoped_release unlocked;
      result = robot.waitForMotion(static_cast<int>(ms.count()));
    }
    const std::string why = std::string(what) + ": " + ArRobot::motionResultName(result);
    switch (result) {
      case ArMotionResult::Reached:
      case ArMotionResult::NoMotion: return;
      case ArMotionResult::Stalled: raise("Stalled", why + " (the wheels stalled)");
      case ArMotionResult::Obstacle:
        raise("ObstacleStop", why + " (a sonar ahead read closer than the stop distance)");
      case ArMotionResult::Cancelled: raise("Cancelled", why);
      case ArMotionResult::Superseded: raise("Superseded", why + " by another motion command");
      case ArMotionResult::LinkLost: raise("ConnectionLost", r.notConnected(what));
      case ArMotionResult::TimedOut: break;
    }
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
    if (Clock::now() >= deadline) {
      PyErr_SetString(PyExc_TimeoutError, (std::string(what) + ": the motion did not end within " +
                                           py::str(py::float_(*timeout)).cast<std::string>() + " s")
                                              .c_str());
      throw py::error_already_set();
    }
  }
}

// The next status newer than the call for which predicate(status) is true.
py::object waitUntil(Robot& r, const py::object& predicate, std::optional<double> timeout) {
  if (!PyCallable_Check(predicate.ptr())) throw py::type_error("wait_until needs a callable");
  const auto deadline = deadlineAfter(timeout, "wait_until");
  ArRobot& robot = r.robot("wait_until");
  {
    py::gil_scoped_release unlocked;
    (void)robot.getStatus();  // this thread has seen it: only newer packets count
  }
  ArRobotStatus status{};
  for (;;) {
    const auto left = deadline - Clock::now();
    const auto slice = std::max(std::min<Clock::duration>(left, kSignalSlice), Clock::duration{});
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(slice);
    bool got = false;
    bool connected = true;
    {
      py::gil_scoped_release unlocked;
      got = robot.waitForStatus(static_cast<int>(ms.count()), status);
      if (!got) connected = robot.isConnected();
    }
    if (got) {
      py::object s = py::cast(status);
      if (predicate(s).cast<bool>()) return s;
    } else if (!connected) {
      raise("ConnectionLost", r.notConnected("wait_until"));
    }
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
    if (Clock::now() >= deadline) {
      PyErr_SetString(PyExc_TimeoutError, ("wait_until: the condition did not hold within " +
                                           py::str(py::float_(*timeout)).cast<std::string>() + " s")
                                              .c_str());
      throw py::error_already_set();
    }
  }
}

ArPathOptions pathOptions(double maxVelocity, double maxRotVelocity, double goalTolerance,
                          std::optional<double> stopDistance, double clearWait) {
  for (double v : {maxVelocity, maxRotVelocity, goalTolerance, clearWait}) {
    if (!std::isfinite(v) || v < 0) {
      throw py::value_error("speeds, tolerance and clear_wait must be finite numbers >= 0");
    }
  }
  if (stopDistance && (!std::isfinite(*stopDistance) || *stopDistance < 0)) {
    throw py::value_error("stop_distance must be a number >= 0 (0: no obstacle stop) or None");
  }
  ArPathOptions o;
  o.maxVelocity = maxVelocity;
  o.maxRotVelocity = maxRotVelocity;
  o.goalTolerance = goalTolerance;
  o.stopDistance = stopDistance ? *stopDistance : -1;
  o.clearWaitMs = static_cast<int>(std::lround(std::min(clearWait, 2e6) * 1000));
  return o;
}

void followPath(Robot& r, std::vector<ArPathPoint> points, std::optional<double> heading,
                const ArPathOptions& options, bool wait, std::optional<double> timeout,
                const char* what) {
  if (points.empty()) throw py::value_error(std::string(what) + ": no way-points");
  for (const ArPathPoint& p : points) {
    finite(p.x, "x");
    finite(p.y, "y");
  }
  if (heading) finite(*heading, "heading");
  ArRobot& robot = r.robot(what);
  bool ok = false;
  {
    py::gil_scoped_release unlocked;
    ok = heading ? robot.goTo(points[0].x, points[0].y, *heading, options)
                 : robot.followPath(points, options);
  }
  r.sent(ok, what);
  if (wait) waitForMotion(r, timeout, what);
}

void bindMotion(py::class_<Robot>& cls) {
  cls.def(
         "wait_for_motion",
         [](Robot& r, std::optional<double> timeout) {
           waitForMotion(r, timeout, "wait_for_motion");
         },
         py::arg("timeout") = py::none(),
         "Waits up to `timeout` s (None: no limit) for the latest move, turn, go_to or "
         "follow_path to end. Returns when it reached its target (or none was commanded); "
         "raises Stalled, ObstacleStop, Cancelled, Superseded, ConnectionLost, or "
         "TimeoutError (the motion goes on).")
      .def_property_readonly(
          "move_done",
          [](Robot& r) {
            ArRobot& a = r.robot("move_done");
            py::gil_scoped_release unlocked;
            return a.isMoveDone();
          },
          "True unless a move, go_to or follow_path is under way.")
      .def_property_readonly(
          "heading_done",
          [](Robot& r) {
            ArRobot& a = r.robot("heading_done");
            py::gil_scoped_release unlocked;
            return a.isHeadingDone();
          },
          "True unless a set_heading or turn_by (or go_to's final turn) is under way.")
      .def(
          "cancel_motion",
          [](Robot& r) { r.send("cancel_motion", [](ArRobot& a) { return a.cancelMotion(); }); },
          "STOP: the motion under way ends (its waits raise Cancelled).")
      .def("wait_until", &waitUntil, py::arg("predicate"), py::arg("timeout") = py::none(),
           "The first status newer than the call for which predicate(status) is true; "
           "TimeoutError after `timeout` s (None: no limit), ConnectionLost on a lost link.")
      .def(
          "go_to",
          [](Robot& r, double x, double y, std::optional<double> heading, bool wait,
             std::optional<double> timeout, double maxVelocity, double maxRotVelocity,
             double goalTolerance, std::optional<double> stopDistance, double clearWait) {
            followPath(
                r, {{x, y}}, heading,
                pathOptions(maxVelocity, maxRotVelocity, goalTolerance, stopDistance, clearWait),
                wait, timeout, "go_to");
          },
          py::arg("x"), py::arg("y"), py::arg("heading") = py::none(), py::kw_only(),
          py::arg("wait") = false, py::arg("timeout") = py::none(), py::arg("max_velocity") = 300.0,
          py::arg("max_rotational_velocity") = 60.0, py::arg("goal_tolerance") = 50.0,
          py::arg("stop_distance") = py::none(), py::arg("clear_wait") = 0.0,
          "Drives to x, y (mm, odometric frame), then turns to `heading` (degrees) if given; "
          "see follow_path.")
      .def(
          "follow_path",
          [](Robot& r, const std::vector<std::pair<double, double>>& points, bool wait,
             std::optional<double> timeout, double maxVelocity, double maxRotVelocity,
             double goalTolerance, std::optional<double> stopDistance, double clearWait) {
            std::vector<ArPathPoint> path;
            for (const auto& [x, y] : points) path.push_back({x, y});
            followPath(
                r, std::move(path), std::nullopt,
                pathOptions(maxVelocity, maxRotVelocity, goalTolerance, stopDistance, clearWait),
                wait, timeout, "follow_path");
          },
          py::arg("points"), py::kw_only(), py::arg("wait") = false,
          py::arg("timeout") = py::none(), py::arg("max_velocity") = 300.0,
          py::arg("max_rotational_velocity") = 60.0, py::arg("goal_tolerance") = 50.0,
          py::arg("stop_distance") = py::none(), py::arg("clear_wait") = 0.0,
          "Follows [(x, y), ...] (mm, odometric frame) from where the robot stands, on the "
          "robot's thread (pure pursuit, VEL and RVEL up to max_velocity mm/s and "
          "max_rotational_velocity deg/s), ending within goal_tolerance mm of the last point. "
          "A sonar ahead closer than stop_distance mm (None: the robot's "
          "obstacle_stop_distance; 0: no stop) stops it: ObstacleStop, after waiting up to "
          "clear_wait s for the way to clear. wait=True waits as wait_for_motion(timeout).")
      .def_property(
          "obstacle_stop_distance",
          [](Robot& r) {
            ArRobot& a = r.robot("obstacle_stop_distance");
            py::gil_scoped_release unlocked;
            return a.getObstacleStopDistance();
          },
          [](Robot& r, double mm) {
            if (!std::isfinite(mm) || mm < 0) {
              throw py::value_error("obstacle_stop_distance must be a number of mm >= 0");
            }
            ArRobot& a = r.robot("obstacle_stop_distance");
            py::gil_scoped_release unlocked;
            a.setObstacleStopDistance(mm);
          },
          "mm (default 300) for go_to and follow_path; 0: no obstacle stop.")
      .def_property(
          "sonar_ring",
          [](Robot& r) {
            std::vector<ArSonarMount> ring;
            {
              ArRobot& a = r.robot("sonar_ring");
              py::gil_scoped_release unlocked;
              ring = a.getSonarRing();
            }
            py::list out;
            for (const ArSonarMount& m : ring) out.append(py::make_tuple(m.x, m.y, m.angle));
            return out;
          },
          [](Robot& r, const std::vector<std::tuple<double, double, double>>& mounts) {
            if (mounts.size() > 32) throw py::value_error("at most 32 sonars");
            std::vector<ArSonarMount> ring;
            for (const auto& [x, y, angle] : mounts) {
              ring.push_back({finite(x, "x"), finite(y, "y"), finite(angle, "angle")});
            }
            ArRobot& a = r.robot("sonar_ring");
            py::gil_scoped_release unlocked;
            a.setSonarRing(ring);
          },
          "[(x mm, y mm, angle deg), ...] in the robot's frame: the sonars the obstacle stop "
          "uses (default: robot-sim's ring of 16).");
}

}  // namespace

// NOLINTNEXTLINE(readability-identifier-naming): the name Python looks for.
PYBIND11_MODULE(_aria, m) {
  m.doc() = "The robot library's public API (Aria.h); use the package `aria`, not this module.";
  m.attr("version") = ARIA_VERSION_STRING;

  py::dict commands;
  for (auto [name, value] : std::initializer_list<std::pair<const char*, int>>{
           {"PULSE", ArCommands::PULSE}, {"OPEN", ArCommands::OPEN},
           {"CLOSE", ArCommands::CLOSE}, {"ENABLE", ArCommands::ENABLE},
           {"SETA", ArCommands::SETA},   {"SETV", ArCommands::SETV},
           {"SETO", ArCommands::SETO},   {"MOVE", ArCommands::MOVE},
           {"SETRV", ArCommands::SETRV}, {"VEL", ArCommands::VEL},
           {"HEAD", ArCommands::HEAD},   {"DHEAD", ArCommands::DHEAD},
           {"SAY", ArCommands::SAY},     {"CONFIG", ArCommands::CONFIG},
           {"RVEL", ArCommands::RVEL},   {"SONAR", ArCommands::SONAR},
           {"STOP", ArCommands::STOP},   {"VEL2", ArCommands::VEL2},
           {"ESTOP", ArCommands::ESTOP}, {"SOUNDTOG", ArCommands::SOUNDTOG}}) {
    commands[name] = value;
  }
  m.attr("commands") = commands;

  py::class_<ArRobotStatus>(m, "Status", "One status packet of the robot, immutable.")
      .def_property_readonly(
          "x", [](const ArRobotStatus& s) { return s.x; }, "mm, odometric position")
      .def_property_readonly(
          "y", [](const ArRobotStatus& s) { return s.y; }, "mm, odometric position")
      .def_property_readonly(
          "heading", [](const ArRobotStatus& s) { return s.heading; }, "rad, in (-pi, pi]")
      .def_property_readonly(
          "left_velocity", [](const ArRobotStatus& s) { return s.leftVelocity; }, "mm/s")
      .def_property_readonly(
          "right_velocity", [](const ArRobotStatus& s) { return s.rightVelocity; }, "mm/s")
      .def_property_readonly(
          "rotational_velocity", [](const ArRobotStatus& s) { return s.rotationalVelocity; },
          "deg/s, counter-clockwise positive; NaN when the robot does not report it")
      .def_property_readonly(
          "heading_setpoint", [](const ArRobotStatus& s) { return s.headingSetpoint; },
          "rad, in (-pi, pi]: the heading the robot steers to")
      .def_property_readonly(
          "heading_deg", [](const ArRobotStatus& s) { return s.headingDeg; },
          "degrees, in (-180, 180]: heading in the unit of the commands")
      .def_property_readonly(
          "heading_setpoint_deg", [](const ArRobotStatus& s) { return s.headingSetpointDeg; },
          "degrees, in (-180, 180]: heading_setpoint in the unit of the commands")
      .def_property_readonly(
          "battery_volts", [](const ArRobotStatus& s) { return s.batteryVolts; }, "V")
      .def_property_readonly(
          "motors_enabled", [](const ArRobotStatus& s) { return s.motorsEnabled; },
          "the motors are enabled")
      .def_property_readonly(
          "sonar_enabled", [](const ArRobotStatus& s) { return s.sonarEnabled; },
          "any sonar switched on")
      .def_property_readonly(
          "moving", [](const ArRobotStatus& s) { return s.moving; }, "the wheels turn")
      .def_property_readonly(
          "sonar",
          [](const ArRobotStatus& s) {
            const int n = std::clamp(s.sonarCount, 0, 32);
            py::tuple t(static_cast<std::size_t>(n));
            for (int i = 0; i < n; ++i) t[static_cast<std::size_t>(i)] = s.sonarRange[i];
            return t;
          },
          "mm, the latest reading of each sonar (-1: none yet)")
      .def_property_readonly(
          "status_packets", [](const ArRobotStatus& s) { return s.statusPackets; },
          "status packets since the connection, this one included")
      .def_property_readonly(
          "stall_left", [](const ArRobotStatus& s) { return s.stallLeft; },
          "the left wheel is stalled")
      .def_property_readonly(
          "stall_right", [](const ArRobotStatus& s) { return s.stallRight; },
          "the right wheel is stalled")
      .def_property_readonly(
          "front_bumpers", [](const ArRobotStatus& s) { return s.frontBumpers; },
          "7-bit mask of the front bumpers touching something")
      .def_property_readonly(
          "rear_bumpers", [](const ArRobotStatus& s) { return s.rearBumpers; },
          "7-bit mask of the rear bumpers touching something")
      .def_property_readonly(
          "stop_button", [](const ArRobotStatus& s) { return s.stopButton; },
          "the stop button is pressed")
      .def_property_readonly(
          "charge_state", [](const ArRobotStatus& s) { return s.chargeState; },
          "-1 unknown, 0 not charging, 1..4 charging stages")
      .def_property_readonly(
          "received", [](const ArRobotStatus& s) { return seconds(s.received); },
          "s, when the packet arrived, on the clock of time.monotonic()")
      .def_property_readonly(
          "connected", [](const ArRobotStatus& s) { return s.connected; },
          "the robot was connected when this status was taken")
      .def("__repr__", [](const ArRobotStatus& s) {
        return py::str(
                   "<aria.Status #{} x={:.0f} y={:.0f} heading={:.3f} v=({:.0f}, {:.0f}) "
                   "stall=({}, {}) connected={}>")
            .format(s.statusPackets, s.x, s.y, s.heading, s.leftVelocity, s.rightVelocity,
                    s.stallLeft, s.stallRight, s.connected);
      });

  py::class_<Robot> robotClass(
      m, "Robot", "A connected robot; made by aria.connect or aria.connect_serial.",
      py::custom_type_setup([](PyHeapTypeObject* heapType) {
        auto* type = &heapType->ht_type;
        type->tp_flags |= Py_TPFLAGS_HAVE_GC;
        type->tp_traverse = [](PyObject* self, visitproc visit, void* arg) {
          Py_VISIT(Py_TYPE(self));
          auto* inst = reinterpret_cast<py::detail::instance*>(self);
          if (!inst->get_value_and_holder().holder_constructed()) return 0;
          return py::cast<Robot&>(py::handle(self)).traverse(visit, arg);
        };
        type->tp_clear = [](PyObject* self) {
          auto* inst = reinterpret_cast<py::detail::instance*>(self);
          if (inst->get_value_and_holder().holder_constructed()) {
            py::cast<Robot&>(py::handle(self)).clearCallbacks();
          }
          return 0;
        };
      }));
  robotClass
      .def("close", &Robot::close,
           "Sends CLOSE and stops the robot's thread; idempotent. Callbacks are removed; one "
           "still running is waited for 3 s at most.")
      .def("__enter__", [](const py::object& self) { return self; })
      .def("__exit__",
           [](Robot& r, const py::object&, const py::object&, const py::object&) {
             r.close();
             return false;
           })
      .def_property_readonly("connected", &Robot::connected,
                             "True from connect until close() or a lost link (2 s of silence)")
      .def_property_readonly("closed", &Robot::closed)
      .def_property_readonly("where", &Robot::where, "host and port, or the serial device")
      .def_property_readonly(
          "name", [](const Robot& r) { return text(r.name()); }, "from the robot's SYNC2 answer")
      .def_property_readonly(
          "robot_class", [](const Robot& r) { return text(r.robotClass()); },
          "from the robot's SYNC2 answer")
      .def_property_readonly(
          "subclass", [](const Robot& r) { return text(r.subclass()); },
          "from the robot's SYNC2 answer")
      .def_property_readonly("status", &Robot::status, "The latest status (a new copy each time).")
      .def("wait_for_status", &Robot::waitForStatus, py::arg("timeout") = py::none(),
           "The next status newer than the last this thread got, waiting up to `timeout` s "
           "(None: no limit); None on timeout. Raises ConnectionLost once the robot is not "
           "connected.")
      .def(
          "on_status",
          [](const py::object& self, py::object callback) {
            return self.cast<Robot&>().onStatus(std::move(callback), self);
          },
          py::arg("callback"),
          "Calls callback(status) on the robot's thread for every status packet, in order; "
          "returns a StatusCallback whose remove() ends it.")
      .def("_remove_status_callback", &Robot::removeStatusCallback)
      .def(
          "enable_motors",
          [](Robot& r, bool on) {
            r.send("enable_motors", [on](ArRobot& a) { return a.enableMotors(on); });
          },
          py::arg("on") = true, "ENABLE 1 / 0: motors on or off.")
      .def(
          "set_velocity",
          [](Robot& r, const py::object& arg) {
            const double v = finite(arg, "mm_per_s");
            r.send("set_velocity", [v](ArRobot& a) { return a.setVelocity(v); });
          },
          py::arg("mm_per_s"), "VEL: translate at mm/s (negative: backwards).")
      .def(
          "set_rotational_velocity",
          [](Robot& r, const py::object& arg) {
            const double v = finite(arg, "deg_per_s");
            r.send("set_rotational_velocity",
                   [v](ArRobot& a) { return a.setRotationalVelocity(v); });
          },
          py::arg("deg_per_s"), "RVEL: rotate at deg/s, counter-clockwise positive.")
      .def(
          "set_wheel_velocities",
          [](Robot& r, const py::object& leftArg, const py::object& rightArg) {
            const double left = finite(leftArg, "left_mm_per_s");
            const double right = finite(rightArg, "right_mm_per_s");
            r.send("set_wheel_velocities",
                   [left, right](ArRobot& a) { return a.setWheelVelocities(left, right); });
          },
          py::arg("left_mm_per_s"), py::arg("right_mm_per_s"),
          "VEL2: each wheel's speed in mm/s, sent in steps of 20 mm/s (rounded).")
      .def(
          "move",
          [](Robot& r, const py::object& arg, bool wait, std::optional<double> timeout) {
            const double mm = finite(arg, "mm");
            r.send("move", [mm](ArRobot& a) { return a.move(mm); });
            if (wait) waitForMotion(r, timeout, "move");
          },
          py::arg("mm"), py::arg("wait") = false, py::arg("timeout") = py::none(),
          "MOVE: translate by mm along the heading (negative: backwards); wait=True waits as "
          "wait_for_motion(timeout).")
      .def(
          "set_heading",
          [](Robot& r, const py::object& arg, bool wait, std::optional<double> timeout) {
            const double deg = finite(arg, "deg");
            r.send("set_heading", [deg](ArRobot& a) { return a.setHeading(deg); });
            if (wait) waitForMotion(r, timeout, "set_heading");
          },
          py::arg("deg"), py::arg("wait") = false, py::arg("timeout") = py::none(),
          "HEAD: turn to the absolute heading deg (degrees); wait as for move.")
      .def(
          "turn_by",
          [](Robot& r, const py::object& arg, bool wait, std::optional<double> timeout) {
            const double deg = finite(arg, "deg");
            r.send("turn_by", [deg](ArRobot& a) { return a.turnBy(deg); });
            if (wait) waitForMotion(r, timeout, "turn_by");
          },
          py::arg("deg"), py::arg("wait") = false, py::arg("timeout") = py::none(),
          "DHEAD: turn by deg degrees, counter-clockwise positive; wait as for move.")
      .def(
          "set_max_velocity",
          [](Robot& r, const py::object& arg) {
            const double v = finite(arg, "mm_per_s");
            r.send("set_max_velocity", [v](ArRobot& a) { return a.setMaxVelocity(v); });
          },
          py::arg("mm_per_s"), "SETV: maximum translational speed, mm/s.")
      .def(
          "set_max_rotational_velocity",
          [](Robot& r, const py::object& arg) {
            const double v = finite(arg, "deg_per_s");
            r.send("set_max_rotational_velocity",
                   [v](ArRobot& a) { return a.setMaxRotationalVelocity(v); });
          },
          py::arg("deg_per_s"), "SETRV: maximum rotational speed, deg/s.")
      .def(
          "set_acceleration",
          [](Robot& r, const py::object& arg) {
            const double v = finite(arg, "mm_per_s2");
            r.send("set_acceleration", [v](ArRobot& a) { return a.setAcceleration(v); });
          },
          py::arg("mm_per_s2"), "SETA: acceleration in mm/s^2 (negative: the deceleration).")
      .def(
          "stop", [](Robot& r) { r.send("stop", [](ArRobot& a) { return a.stop(); }); },
          "STOP: both wheels to 0 at the set deceleration; the motors stay enabled.")
      .def(
          "emergency_stop",
          [](Robot& r) { r.send("emergency_stop", [](ArRobot& a) { return a.emergencyStop(); }); },
          "ESTOP: both wheels to 0 at once.")
      .def(
          "say",
          [](Robot& r, const py::bytes& tones) {
            std::string t = tones;
            if (t.find('\0') != std::string::npos) throw py::value_error("tones hold a 0 byte");
            r.send("say", [&t](ArRobot& a) { return a.say(t.c_str()); });
          },
          py::arg("tones"),
          "SAY: tones for the buzzer, pairs of bytes (duration in 20 ms units, tone).")
      .def(
          "reset_odometry",
          [](Robot& r) { r.send("reset_odometry", [](ArRobot& a) { return a.resetOdometry(); }); },
          "SETO: the odometry reads 0, 0, 0 where the robot stands.")
      .def(
          "command",
          [](Robot& r, int command, std::optional<int> argument) {
            if (command < 0 || command > 255) throw py::value_error("command must be 0..255");
            // CLOSE behind the library's back would end the session with the robot still
            // counted as connected.
            if (command == ArCommands::CLOSE) {
              throw py::value_error("command(Command.CLOSE) is refused: use close()");
            }
            if (argument && (*argument < -32768 || *argument > 32767)) {
              throw py::value_error("argument must be -32768..32767");
            }
            const auto c = static_cast<std::uint8_t>(command);
            r.send("command", [c, argument](ArRobot& a) {
              return argument ? a.comInt(c, static_cast<std::int16_t>(*argument)) : a.com(c);
            });
          },
          py::arg("command"), py::arg("argument") = py::none(),
          "Any command by number (aria.Command), with an optional int argument.")
      .def_property("motion_timeout", &Robot::motionTimeout, &Robot::setMotionTimeout,
                    "s; 0 is off; connect's motion_timeout (1 s by default) sets it first. See "
                    "set_motion_timeout.")
      .def("set_motion_timeout", &Robot::setMotionTimeout, py::arg("seconds"),
           "Motion dead-man: while a motion command is in force and none is sent for `seconds`, "
           "the library sends STOP (0: off).")
      .def("__repr__", [](const Robot& r) {
        return py::str("<aria.Robot {} {}>")
            .format(text(r.where()),
                    r.closed() ? "closed" : (r.connected() ? "connected" : "lost"));
      });

  bindMotion(robotClass);

  m.def(
      "connect_tcp",
      [](const std::string& host, int port, std::optional<double> timeout, const std::string& name,
         double motionTimeout) {
        return connect(Kind::Tcp, host, port, timeout, name, motionTimeout);
      },
      py::arg("host"), py::arg("port"), py::arg("timeout"), py::arg("name"),
      py::arg("motion_timeout"));
  m.def(
      "connect_serial",
      [](const std::string& device, int baud, std::optional<double> timeout,
         const std::string& name, double motionTimeout) {
        return connect(Kind::Serial, device, baud, timeout, name, motionTimeout);
      },
      py::arg("device"), py::arg("baud"), py::arg("timeout"), py::arg("name"),
      py::arg("motion_timeout"));

  Aria::setLogFunction(&logFunction);
  py::module_::import("atexit").attr("register")(py::cpp_function(&atExit));
  m.def("_after_fork_in_child", &afterForkInChild);
}
