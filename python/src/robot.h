// The Python Robot: one connected ArRobot, its status callbacks and its lifetime under the GIL.
#pragma once

#include <pybind11/pybind11.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Aria.h"
#include "ThreadState.h"
#include "internal.h"
#include "status.h"

namespace ariapy {

class Robot;
// In the static TLS block (initial-exec): read twice per packet, where a module's own TLS takes
// a call to find.
extern __attribute__((tls_model("initial-exec"))) thread_local const Robot* tInCallbackOf;

// One Python status callback. `fn` is emptied (with the GIL) before the library lets go of
// the slot, so the slot itself may be freed on any thread.
struct Slot {
  py::object fn;
  const Robot* owner;
  int id = 0;
};
std::set<Robot*>& liveRobots();  // under the GIL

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
    const auto deadline = deadlineAfter(timeout, "");
    if (closed_) raise("ConnectionLost", notConnected("no status"));
    ArRobotStatus status{};
    bool got = false;
    bool connected = true;
    const bool done = waitInSlices(
        deadline,
        [&](int ms) {
          got = robot_->waitForStatus(ms, status);
          if (!got) connected = robot_->isConnected();
        },
        [&] {
          if (!got && !connected) raise("ConnectionLost", notConnected("no status"));
          return got;
        });
    return done ? toPython(status) : py::none();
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
  // On the cycle thread, without the GIL. The thread's kept state and one vectorcall: every
  // step here is paid per packet, on caches gone cold since the last one.
  static void deliver(Slot& slot, const ArRobotStatus& status) {
    // Not pythonUsable(): its calls into the interpreter cost microseconds on cold caches. The
    // exit hook sets the flag before the interpreter starts finalizing.
    if (gShuttingDown.load(std::memory_order_acquire)) return;
    PyEval_RestoreThread(aria_python::keptThreadState());
    struct Unlock {
      Unlock() = default;
      Unlock(const Unlock&) = delete;
      Unlock& operator=(const Unlock&) = delete;
      ~Unlock() { (void)PyEval_SaveThread(); }
    } unlock;
    if (!slot.fn || gShuttingDown.load(std::memory_order_acquire)) return;
    // Our own reference: the callback may remove itself or drop the robot.
    py::object fn = slot.fn;
    const Robot* previous = tInCallbackOf;
    tInCallbackOf = slot.owner;
    try {
      const py::object arg = toPython(status);
      // Room before the argument: the callee may use it (PY_VECTORCALL_ARGUMENTS_OFFSET).
      std::array<PyObject*, 2> args{nullptr, arg.ptr()};
      PyObject* result = PyObject_Vectorcall(fn.ptr(), args.data() + 1,
                                             1 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
      if (result == nullptr) throw py::error_already_set();
      Py_DECREF(result);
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

// The Robot class's bindings (its commands and properties), for PYBIND11_MODULE.
py::class_<Robot> bindRobot(py::module_& m);

// Binds the motion waits, go_to, follow_path and the obstacle stop's settings onto cls.
void bindMotion(py::class_<Robot>& cls);

// Waits in slices (Ctrl-C between them) for the motion under way; returns normally when it
// reached its target (or there was none), raises for every other end.
void waitForMotion(Robot& r, std::optional<double> timeout, const char* what);

}  // namespace ariapy
