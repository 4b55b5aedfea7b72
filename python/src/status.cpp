// aria.Status: one status packet, immutable.
#include <pybind11/pybind11.h>

#include <algorithm>
#include <chrono>
#include <cstddef>

#include "Aria.h"
#include "internal.h"
#include "status.h"

namespace ariapy {

namespace {

double seconds(Clock::time_point t) {
  return std::chrono::duration<double>(t.time_since_epoch()).count();
}

}  // namespace

void bindStatus(py::module_& m) {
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
}

}  // namespace ariapy
