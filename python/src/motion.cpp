// Motions that finish: the waits, go_to and follow_path.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "Aria.h"
#include "internal.h"
#include "robot.h"

namespace ariapy {

// Waits in slices (Ctrl-C between them) for the motion under way; returns normally when it
// reached its target (or there was none), raises for every other end.
void waitForMotion(Robot& r, std::optional<double> timeout, const char* what) {
  // A bad timeout raises here, before the robot is looked up. Without a timeout the deadline is
  // the clock's maximum, which is never reached.
  const auto deadline = deadlineAfter(timeout, std::string(what) + ": ");
  ArRobot& robot = r.robot(what);
  auto result = ArMotionResult::TimedOut;
  // The first lambda runs without the GIL and only stores the result; the second, with the GIL,
  // turns it into a return or an exception. The step comes before the deadline check, so a timeout
  // of 0 still looks once at the motion.
  const bool ended = waitInSlices(
      deadline, [&](int ms) { result = robot.waitForMotion(ms); },
      [&] {
        const std::string why = std::string(what) + ": " + ArRobot::motionResultName(result);
        switch (result) {
          case ArMotionResult::Reached:
          case ArMotionResult::NoMotion: return true;
          case ArMotionResult::Stalled: raise("Stalled", why + " (the wheels stalled)");
          case ArMotionResult::Obstacle:
            raise("ObstacleStop", why + " (a sonar ahead read closer than the stop distance)");
          case ArMotionResult::Cancelled: raise("Cancelled", why);
          case ArMotionResult::Superseded: raise("Superseded", why + " by another motion command");
          case ArMotionResult::LinkLost: raise("ConnectionLost", r.notConnected(what));
          // Here this means only that the slice of at most 50 ms ran out, not the caller's
          // timeout, so the loop goes on.
          case ArMotionResult::TimedOut: break;
        }
        return false;
      });
  if (!ended) {
    // Dereferencing the timeout is sound here: waitInSlices returns false only once a deadline has
    // passed, and without a timeout there is none to pass.
    PyErr_SetString(PyExc_TimeoutError, (std::string(what) + ": the motion did not end within " +
                                         py::str(py::float_(*timeout)).cast<std::string>() + " s")
                                            .c_str());
    throw py::error_already_set();
  }
}

namespace {

// The next status newer than the call for which predicate(status) is true.
py::object waitUntil(Robot& r, const py::object& predicate, std::optional<double> timeout) {
  // Checked up front, so that a wrong argument raises at once and not when the first status
  // arrives.
  if (!PyCallable_Check(predicate.ptr())) throw py::type_error("wait_until needs a callable");
  const auto deadline = deadlineAfter(timeout, "wait_until: ");
  ArRobot& robot = r.robot("wait_until");
  {
    py::gil_scoped_release unlocked;
    (void)robot.getStatus();  // this thread has seen it: only newer packets count
  }
  ArRobotStatus status{};
  bool got = false;
  bool connected = true;
  py::object found;
  const bool held = waitInSlices(
      deadline,
      [&](int ms) {
        got = robot.waitForStatus(ms, status);
        // The link is looked at only when the slice brought no status, so a status that did arrive
        // is still shown to the predicate before a lost link is raised.
        if (!got) connected = robot.isConnected();
      },
      [&] {
        if (got) {
          py::object s = toPython(status);
          // The predicate runs with the GIL, once for each status received; an exception it raises
          // ends the wait and reaches the caller. The object it accepted is the one returned, not
          // a fresh conversion.
          if (predicate(s).cast<bool>()) found = std::move(s);
        } else if (!connected) {
          raise("ConnectionLost", r.notConnected("wait_until"));
        }
        // An empty `found` means no status has passed yet, and the next slice begins.
        return static_cast<bool>(found);
      });
  if (!held) {
    PyErr_SetString(PyExc_TimeoutError, ("wait_until: the condition did not hold within " +
                                         py::str(py::float_(*timeout)).cast<std::string>() + " s")
                                            .c_str());
    throw py::error_already_set();
  }
  return found;
}

// One of the robot's readings, taken without the GIL (the library's lock may be held).
template <class Reading>
auto ask(Robot& r, const char* what, Reading reading) {
  // The robot is looked up while the GIL is still held, since a failure there has to become a
  // Python exception. `reading` is a pointer to a member function such as &ArRobot::isMoveDone,
  // and its result is returned by value.
  ArRobot& a = r.robot(what);
  py::gil_scoped_release unlocked;
  return (a.*reading)();
}

// Checks and converts the options shared by go_to and follow_path. Both call it while building
// followPath's arguments, so a bad option raises before any command is sent.
ArPathOptions pathOptions(double maxVelocity, double maxRotVelocity, double goalTolerance,
                          std::optional<double> stopDistance, double clearWait) {
  for (double v : {maxVelocity, maxRotVelocity, goalTolerance, clearWait}) {
    // isfinite turns away NaN as well as infinity, where NaN would slip through the `< 0` test
    // alone.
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
  // None travels as -1, which no caller can pass since negative distances were refused above; 0
  // keeps its own meaning of no obstacle stop.
  o.stopDistance = stopDistance ? *stopDistance : -1;
  // A long wait is cut to 2e6 s, not refused: that is 2e9 ms and fits an int, while 1.5 s gives
  // 1500.
  o.clearWaitMs = static_cast<int>(std::lround(std::min(clearWait, 2e6) * 1000));
  return o;
}

// The common path of go_to and follow_path: checks the numbers with the GIL, sends the command
// without it, then waits if asked. Nothing reaches the robot unless every point and the heading
// are finite.
void followPath(Robot& r, std::vector<ArPathPoint> points, std::optional<double> heading,
                const ArPathOptions& options, bool wait, std::optional<double> timeout,
                const char* what) {
  // Must come before the command, which reads points[0] when a heading is given.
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
    // A heading selects goTo, which uses the first point only; go_to is the caller that passes
    // one, always with a single point. go_to without a heading is sent as a path of one way-point
    // and has no final turn.
    ok = heading ? robot.goTo(points[0].x, points[0].y, *heading, options)
                 : robot.followPath(points, options);
  }
  r.sent(ok, what);
  // The wait's clock starts only now, so time spent sending the command does not count against the
  // timeout.
  if (wait) waitForMotion(r, timeout, what);
}

}  // namespace

// Adds the motion members to the class that bindRobot made, so it has to run after it. Throughout,
// Python values are converted and checked with the GIL held, and it is released only around the
// library call.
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
          "move_done", [](Robot& r) { return ask(r, "move_done", &ArRobot::isMoveDone); },
          "True unless a move, go_to or follow_path is under way.")
      .def_property_readonly(
          "heading_done", [](Robot& r) { return ask(r, "heading_done", &ArRobot::isHeadingDone); },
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
            // Only the shape is converted here; followPath checks that the coordinates are finite
            // and that there is at least one point.
            std::vector<ArPathPoint> path;
            path.reserve(points.size());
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
            return ask(r, "obstacle_stop_distance", &ArRobot::getObstacleStopDistance);
          },
          [](Robot& r, double mm) {
            if (!std::isfinite(mm) || mm < 0) {
              throw py::value_error("obstacle_stop_distance must be a number of mm >= 0");
            }
            // Looked up before the GIL is released, because a failure here raises a Python
            // exception.
            ArRobot& a = r.robot("obstacle_stop_distance");
            py::gil_scoped_release unlocked;
            a.setObstacleStopDistance(mm);
          },
          "mm (default 300) for go_to and follow_path; 0: no obstacle stop.")
      .def_property(
          "sonar_ring",
          [](Robot& r) {
            // Declared outside the block so that the copy outlives it: the Python list below can
            // be built only once the GIL is back.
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
            ring.reserve(mounts.size());
            for (const auto& [x, y, angle] : mounts) {
              // The whole ring is converted before the robot is touched, so one bad number raises
              // ValueError and leaves the ring in use as it was. An empty list passes these checks
              // and is handed on as an empty ring.
              ring.push_back({finite(x, "x"), finite(y, "y"), finite(angle, "angle")});
            }
            ArRobot& a = r.robot("sonar_ring");
            py::gil_scoped_release unlocked;
            a.setSonarRing(ring);
          },
          "[(x mm, y mm, angle deg), ...] in the robot's frame: the sonars the obstacle stop "
          "uses (default: robot-sim's ring of 16).");
}

}  // namespace ariapy
