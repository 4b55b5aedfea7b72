// Exceptions, argument checks and when Python may be entered.
#include <pybind11/pybind11.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <optional>
#include <string>

#include "internal.h"

namespace ariapy {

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

[[noreturn]] void raise(const char* type, const std::string& message) {
  py::object cls = py::module_::import("aria").attr(type);
  PyErr_SetObject(cls.ptr(), text(message).ptr());
  throw py::error_already_set();
}

Clock::time_point deadlineAfter(std::optional<double> timeout, const std::string& prefix) {
  if (timeout && !(*timeout >= 0)) {
    throw py::value_error(prefix + "timeout must be a number >= 0 or None");
  }
  return timeout ? Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                      std::chrono::duration<double>(std::min(*timeout, 1e9)))
                 : Clock::time_point::max();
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

}  // namespace ariapy
