// aria.Status: one status packet, immutable. A plain C type rather than a pybind11 class: one
// is made for every packet a callback or a wait gets, and a pybind11 instance (its registry
// entry, a separate heap copy) and its property calls cost several times the packet's own
// handling; member descriptors read the fields straight out of the object.
#include "status.h"

#include <Python.h>
#include <pybind11/pybind11.h>
#include <structmember.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdio>

#include "Aria.h"
#include "internal.h"

namespace ariapy {

namespace {

struct StatusObject {
  PyObject_HEAD ArRobotStatus s;
  double received;  // s, on time.monotonic()'s clock (the steady clock's epoch)
};

PyTypeObject* gStatusType = nullptr;  // made once by bindStatus, never freed

// Offset of a field of the packet inside the object.
#define ARIA_FIELD(f) \
  static_cast<Py_ssize_t>(offsetof(StatusObject, s) + offsetof(ArRobotStatus, f))

// NOLINTBEGIN(cppcoreguidelines-avoid-c-arrays): CPython's tables
PyMemberDef gMembers[] = {
    {"x", T_DOUBLE, ARIA_FIELD(x), READONLY, "mm, odometric position"},
    {"y", T_DOUBLE, ARIA_FIELD(y), READONLY, "mm, odometric position"},
    {"heading", T_DOUBLE, ARIA_FIELD(heading), READONLY, "rad, in (-pi, pi]"},
    {"left_velocity", T_DOUBLE, ARIA_FIELD(leftVelocity), READONLY, "mm/s"},
    {"right_velocity", T_DOUBLE, ARIA_FIELD(rightVelocity), READONLY, "mm/s"},
    {"rotational_velocity", T_DOUBLE, ARIA_FIELD(rotationalVelocity), READONLY,
     "deg/s, counter-clockwise positive; NaN when the robot does not report it"},
    {"heading_setpoint", T_DOUBLE, ARIA_FIELD(headingSetpoint), READONLY,
     "rad, in (-pi, pi]: the heading the robot steers to"},
    {"heading_deg", T_DOUBLE, ARIA_FIELD(headingDeg), READONLY,
     "degrees, in (-180, 180]: heading in the unit of the commands"},
    {"heading_setpoint_deg", T_DOUBLE, ARIA_FIELD(headingSetpointDeg), READONLY,
     "degrees, in (-180, 180]: heading_setpoint in the unit of the commands"},
    {"battery_volts", T_DOUBLE, ARIA_FIELD(batteryVolts), READONLY, "V"},
    {"motors_enabled", T_BOOL, ARIA_FIELD(motorsEnabled), READONLY, "the motors are enabled"},
    {"sonar_enabled", T_BOOL, ARIA_FIELD(sonarEnabled), READONLY, "any sonar switched on"},
    {"moving", T_BOOL, ARIA_FIELD(moving), READONLY, "the wheels turn"},
    {"status_packets", T_ULONGLONG, ARIA_FIELD(statusPackets), READONLY,
     "status packets since the connection, this one included"},
    {"stall_left", T_BOOL, ARIA_FIELD(stallLeft), READONLY, "the left wheel is stalled"},
    {"stall_right", T_BOOL, ARIA_FIELD(stallRight), READONLY, "the right wheel is stalled"},
    {"front_bumpers", T_UBYTE, ARIA_FIELD(frontBumpers), READONLY,
     "7-bit mask of the front bumpers touching something"},
    {"rear_bumpers", T_UBYTE, ARIA_FIELD(rearBumpers), READONLY,
     "7-bit mask of the rear bumpers touching something"},
    {"stop_button", T_BOOL, ARIA_FIELD(stopButton), READONLY, "the stop button is pressed"},
    {"charge_state", T_INT, ARIA_FIELD(chargeState), READONLY,
     "-1 unknown, 0 not charging, 1..4 charging stages"},
    {"received", T_DOUBLE, static_cast<Py_ssize_t>(offsetof(StatusObject, received)), READONLY,
     "s, when the packet arrived, on the clock of time.monotonic()"},
    {"connected", T_BOOL, ARIA_FIELD(connected), READONLY,
     "the robot was connected when this status was taken"},
    {nullptr, 0, 0, 0, nullptr},
};
#undef ARIA_FIELD

PyObject* sonar(PyObject* self, void*) {
  const ArRobotStatus& s = reinterpret_cast<StatusObject*>(self)->s;
  const int n = std::clamp(s.sonarCount, 0, 32);
  PyObject* t = PyTuple_New(n);
  if (t == nullptr) return nullptr;
  for (int i = 0; i < n; ++i) {
    PyObject* v = PyLong_FromLong(s.sonarRange[i]);
    if (v == nullptr) {
      Py_DECREF(t);
      return nullptr;
    }
    PyTuple_SET_ITEM(t, i, v);
  }
  return t;
}

PyGetSetDef gGetSets[] = {
    {"sonar", &sonar, nullptr, "mm, the latest reading of each sonar (-1: none yet)", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyObject* repr(PyObject* self) {
  const ArRobotStatus& s = reinterpret_cast<StatusObject*>(self)->s;
  auto yes = [](bool b) { return b ? "True" : "False"; };
  char line[320];
  std::snprintf(line, sizeof line,
                "<aria.Status #%llu x=%.0f y=%.0f heading=%.3f v=(%.0f, %.0f) stall=(%s, %s) "
                "connected=%s>",
                static_cast<unsigned long long>(s.statusPackets), s.x, s.y, s.heading,
                s.leftVelocity, s.rightVelocity, yes(s.stallLeft), yes(s.stallRight),
                yes(s.connected));
  return PyUnicode_FromString(line);
}

// Objects dropped lately, made again for the next packets: one is made and dropped per packet,
// and the allocator's own lists are colder than these (under the GIL).
std::array<PyObject*, 4> gSpare{};
std::size_t gSpares = 0;

void dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  if (gSpares < gSpare.size()) {
    gSpare[gSpares++] = self;
  } else {
    PyObject_Free(self);
  }
  Py_DECREF(type);  // a heap type: each instance holds a reference to it
}

PyType_Slot gSlots[] = {
    {Py_tp_doc, const_cast<char*>("One status packet of the robot, immutable.")},
    {Py_tp_members, gMembers},
    {Py_tp_getset, gGetSets},
    {Py_tp_repr, reinterpret_cast<void*>(&repr)},
    {Py_tp_dealloc, reinterpret_cast<void*>(&dealloc)},
    {0, nullptr},
};
// NOLINTEND(cppcoreguidelines-avoid-c-arrays)

PyType_Spec gSpec = {"aria._aria.Status", sizeof(StatusObject), 0,
                     Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, gSlots};

}  // namespace

py::object toPython(const ArRobotStatus& s) {
  StatusObject* o = nullptr;
  if (gSpares > 0) {
    o = reinterpret_cast<StatusObject*>(PyObject_Init(gSpare[--gSpares], gStatusType));
  } else {
    o = PyObject_New(StatusObject, gStatusType);
    if (o == nullptr) throw py::error_already_set();
  }
  o->s = s;
  o->received = std::chrono::duration<double>(s.received.time_since_epoch()).count();
  return py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(o));
}

void bindStatus(py::module_& m) {
  PyObject* type = PyType_FromSpec(&gSpec);
  if (type == nullptr) throw py::error_already_set();
  gStatusType = reinterpret_cast<PyTypeObject*>(type);  // our reference, kept for good
  m.attr("Status") = py::reinterpret_borrow<py::object>(type);
}

}  // namespace ariapy
