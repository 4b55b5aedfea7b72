// The Python Robot's bindings and the robots alive.
#include "robot.h"

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Aria.h"
#include "internal.h"

namespace ariapy {

// Binds the Python Robot class and keeps the process-wide state its lifetime depends on: threads
// that finish destroying robots, the set of live robots, and a per-thread mark of the callback
// being run. Most commands check their Python arguments while the GIL is held, then pass a small
// lambda to Robot::send, which runs it on the ArRobot with the GIL released and turns a false
// result into ConnectionLost. wait_for_status takes a shorter path: a raw C method, attached to
// the class last, that does its own argument parsing and exception translation.
std::mutex gOrphansMu;
std::vector<std::thread> gOrphans;

// Takes over a thread that ~Robot started because the robot was dropped inside its own callback.
// The mutex guards the list, so the caller need not rely on the GIL for it.
void adoptOrphan(std::thread t) {
  std::lock_guard lock(gOrphansMu);
  gOrphans.push_back(std::move(t));
}

// Joins the adopted threads until a pass finds the list empty, so threads adopted during a join
// are caught by the next pass. A join can wait on a cycle thread that still needs the GIL to leave
// its callback, so call this without holding the GIL.
void joinOrphans() {
  for (;;) {
    std::vector<std::thread> batch;
    {
      // Held only for the swap: adoptOrphan() must be able to get in while the joins below block.
      std::lock_guard lock(gOrphansMu);
      batch.swap(gOrphans);
    }
    if (batch.empty()) return;
    // Each thread must be joined before batch goes out of scope, since destroying a joinable
    // std::thread terminates the process.
    for (auto& t : batch) t.join();
  }
}

// The robot whose callback this thread is running, or null. deliver() sets it around the call and
// puts the previous value back; ~Robot compares it with itself to learn that it must not join the
// current thread.
__attribute__((tls_model("initial-exec"))) thread_local const Robot* tInCallbackOf = nullptr;

// Robots add themselves in the constructor and leave in the destructor. The set is allocated once
// and never freed, so a robot destroyed late in process exit still finds it valid.
std::set<Robot*>& liveRobots() {  // under the GIL
  static auto* s = new std::set<Robot*>;
  return *s;
}

// Takes seconds, while the library counts in milliseconds; motionTimeout() divides by 1000 on the
// way back. The test is on robot_, not closed_: close() keeps the ArRobot, so a closed robot gets
// past it and a robot given up by forget() raises.
void Robot::setMotionTimeout(double seconds) {
  const int ms = motionTimeoutMs(seconds);
  if (!robot_) raise("ConnectionLost", notConnected("no motion timeout"));
  // From here on no Python object may be touched; the raise above needs the GIL and so comes
  // first.
  py::gil_scoped_release unlocked;
  robot_->setMotionTimeout(ms);
}

namespace {

// wait_for_status(timeout=None) as a plain method, without pybind11's dispatch: the return to
// the caller comes after the packet arrived, on the latency of every wait.
PyObject* waitForStatusMethod(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kwnames) {
  const Py_ssize_t keywords = kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames);
  // Positional and keyword arguments are counted together, so wait_for_status(1, timeout=2) gives
  // 1 + 1 = 2 and is refused here instead of one value silently winning.
  if (nargs + keywords > 1) {
    PyErr_SetString(PyExc_TypeError, "wait_for_status() takes one argument: timeout");
    return nullptr;
  }
  if (keywords == 1 &&
      PyUnicode_CompareWithASCIIString(PyTuple_GET_ITEM(kwnames, 0), "timeout") != 0) {
    PyErr_Format(PyExc_TypeError, "wait_for_status() got an unexpected keyword argument %R",
                 PyTuple_GET_ITEM(kwnames, 0));
    return nullptr;
  }
  // In the fastcall convention keyword values follow the positional ones in args. With
  // timeout=0.5, nargs is 0 and keywords is 1, so the value is args[0] just as for a positional
  // argument.
  PyObject* timeoutArg = nargs + keywords == 1 ? args[0] : Py_None;
  std::optional<double> timeout;
  if (timeoutArg != Py_None) {
    const double v = PyFloat_AsDouble(timeoutArg);
    // -1.0 is also a legal result of the conversion, so only a pending exception tells a failure
    // from a real -1.
    if (v == -1.0 && PyErr_Occurred() != nullptr) {
      // Only a TypeError gets the clearer message below. Others, such as the OverflowError for an
      // int too large for a double, stay set and reach the caller unchanged.
      if (PyErr_ExceptionMatches(PyExc_TypeError) == 0) return nullptr;
      PyErr_Format(PyExc_TypeError, "wait_for_status(): timeout must be a number or None, not %s",
                   Py_TYPE(timeoutArg)->tp_name);
      return nullptr;
    }
    timeout = v;
  }
  // No C++ exception may pass into the interpreter's C code, so each becomes a pending Python
  // error with a null return. The std::exception handler must stay last: both pybind11 types
  // derive from it and would lose their Python type there.
  try {
    // release() gives up our reference without dropping it, as the interpreter expects to own what
    // a method returns.
    return py::cast<Robot&>(py::handle(self)).waitForStatus(timeout).release().ptr();
  } catch (py::error_already_set& e) {
    e.restore();
  } catch (py::builtin_exception& e) {
    e.set_error();
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
  }
  return nullptr;
}

// The flags must match the function's four-parameter signature, because the cast hides it from the
// compiler. The descriptor made in bindRobot keeps a pointer to this table, so it has to live as
// long as the class.
PyMethodDef gWaitForStatus = {
    "wait_for_status",
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&waitForStatusMethod)),
    METH_FASTCALL | METH_KEYWORDS,
    "wait_for_status($self, /, timeout=None)\n--\n\n"
    "The next status newer than the last this thread got, waiting up to `timeout` s (None: no "
    "limit); None on timeout. Raises ConnectionLost once the robot is not connected."};

}  // namespace

// Registers the class with garbage collection support, adds the methods and properties, then
// attaches wait_for_status by hand. The class is returned so that further methods can be bound
// onto it.
py::class_<Robot> bindRobot(py::module_& m) {
  py::class_<Robot> robotClass(
      m, "Robot", "A connected robot; made by aria.connect or aria.connect_serial.",
      py::custom_type_setup([](PyHeapTypeObject* heapType) {
        auto* type = &heapType->ht_type;
        type->tp_flags |= Py_TPFLAGS_HAVE_GC;
        // Reports what the instance refers to: its heap type and, through Robot::traverse, the
        // callbacks in its slots.
        type->tp_traverse = [](PyObject* self, visitproc visit, void* arg) {
          Py_VISIT(Py_TYPE(self));
          auto* inst = reinterpret_cast<py::detail::instance*>(self);
          // The collector can meet an instance whose C++ Robot is not constructed yet; casting it
          // would fail, and it has no callbacks to report.
          if (!inst->get_value_and_holder().holder_constructed()) return 0;
          return py::cast<Robot&>(py::handle(self)).traverse(visit, arg);
        };
        // Breaks a cycle by emptying the callbacks only. The slots stay registered with the
        // library, and deliver() returns early on an empty one.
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
             // False lets an exception raised in the with block carry on after the robot is
             // closed.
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
      .def(
          "on_status",
          [](const py::object& self, py::object callback) {
            // The Python object goes along with the C++ one because the StatusCallback handed back
            // is built from it and the slot's id.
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
            // Converted before send() releases the GIL, so the lambda carries a plain double and
            // touches no Python object. The other numeric commands do the same.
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
            // Both values are checked before anything is sent, so a bad right speed does not leave
            // the left wheel with a new one.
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
            // Reached only if the command went out, since send() raises otherwise. Without wait,
            // timeout is not used.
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
            // Relative, unlike set_heading: from a heading of 90, turn_by(30) aims at 120 while
            // set_heading(30) aims at 30.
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
            // say() gets a C string, which ends at the first 0 byte; the tones after it would be
            // dropped without notice.
            if (t.find('\0') != std::string::npos) throw py::value_error("tones hold a 0 byte");
            // Capturing t by reference is enough because send() runs the lambda before it returns.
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
            // The number is narrowed to 8 bits below; without this check 256 would go out as
            // command 0.
            if (command < 0 || command > 255) throw py::value_error("command must be 0..255");
            // CLOSE behind the library's back would end the session with the robot still
            // counted as connected.
            if (command == ArCommands::CLOSE) {
              throw py::value_error("command(Command.CLOSE) is refused: use close()");
            }
            // The argument travels as a signed 16-bit value, where 32768 would turn into -32768.
            if (argument && (*argument < -32768 || *argument > 32767)) {
              throw py::value_error("argument must be -32768..32767");
            }
            const auto c = static_cast<std::uint8_t>(command);
            r.send("command", [c, argument](ArRobot& a) {
              // The test is whether an argument was given, not its value, so an explicit 0 is
              // still sent as an argument.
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
        // closed is asked first, so a robot closed here or left to the parent after a fork reads
        // "closed", and "lost" remains for a link that went down by itself.
        return py::str("<aria.Robot {} {}>")
            .format(text(r.where()),
                    r.closed() ? "closed" : (r.connected() ? "connected" : "lost"));
      });
  // Wraps the C function in a method descriptor, which binds self on attribute access as for a
  // built-in type's method.
  PyObject* waitMethod =
      PyDescr_NewMethod(reinterpret_cast<PyTypeObject*>(robotClass.ptr()), &gWaitForStatus);
  if (waitMethod == nullptr) throw py::error_already_set();
  // PyDescr_NewMethod returned a new reference; stealing it avoids a leak once the class holds its
  // own.
  robotClass.attr("wait_for_status") = py::reinterpret_steal<py::object>(waitMethod);
  return robotClass;
}

}  // namespace ariapy
