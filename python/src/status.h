// aria.Status: one status packet as a plain Python object (its fields read straight from the
// struct), made on the robot's thread for every packet a callback or a wait hands to Python.
#pragma once

#include <pybind11/pybind11.h>

#include "Aria.h"

namespace ariapy {

// Makes the Status type and adds it to m.
void bindStatus(pybind11::module_& m);

// A new aria.Status holding s (needs the GIL).
pybind11::object toPython(const ArRobotStatus& s);

}  // namespace ariapy

namespace pybind11::detail {

// ArRobotStatus returned to Python (a wait, the status property) becomes an aria.Status.
template <>
struct type_caster<ArRobotStatus> {
  PYBIND11_TYPE_CASTER(ArRobotStatus, const_name("Status"));

  bool load(handle, bool) { return false; }  // no call takes a Status
  static handle cast(const ArRobotStatus& s, return_value_policy, handle) {
    return ariapy::toPython(s).release();
  }
};

}  // namespace pybind11::detail
