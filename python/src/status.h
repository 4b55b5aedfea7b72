#pragma once

#include <pybind11/pybind11.h>

namespace ariapy {

// Binds the Status type (ArRobotStatus) into m.
void bindStatus(pybind11::module_& m);

}  // namespace ariapy
