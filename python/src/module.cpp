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

#include <atomic>
#include <initializer_list>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Aria.h"
#include "ThreadState.h"
#include "connect.h"
#include "internal.h"
#include "robot.h"
#include "status.h"

namespace ariapy {
namespace {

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

}  // namespace
}  // namespace ariapy

// NOLINTNEXTLINE(readability-identifier-naming): the name Python looks for.
PYBIND11_MODULE(_aria, m) {
  using namespace ariapy;  // the module's own pieces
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
  bindStatus(m);

  py::class_<Robot> robotClass = bindRobot(m);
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
