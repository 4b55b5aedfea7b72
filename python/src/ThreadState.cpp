#include "ThreadState.h"

#include <Python.h>
#include <unistd.h>

#include <atomic>

namespace aria_python {

namespace {

std::atomic<bool> gExiting{false};

struct Kept {
  PyThreadState* state = nullptr;
  pid_t pid = 0;

  Kept() = default;
  Kept(const Kept&) = delete;
  Kept& operator=(const Kept&) = delete;

  ~Kept() {
    // The exit hook joins the threads holding the GIL: taking it here then would deadlock.
    if (state == nullptr || gExiting.load(std::memory_order_acquire) || pid != getpid() ||
        Py_IsInitialized() == 0 || _Py_IsFinalizing() != 0) {
      return;
    }
    PyEval_RestoreThread(state);
    PyGILState_Release(PyGILState_UNLOCKED);  // the last reference: drops the state and the GIL
  }
};

thread_local Kept tKept;

}  // namespace

PyThreadState* keptThreadState() {
  if (tKept.state != nullptr) return tKept.state;
  if (PyThreadState* own = PyGILState_GetThisThreadState()) return own;
  const PyGILState_STATE before = PyGILState_Ensure();
  (void)before;  // unlocked: this thread had no state
  tKept.pid = getpid();
  tKept.state = PyEval_SaveThread();
  return tKept.state;
}

void stopDroppingThreadStates() { gExiting.store(true, std::memory_order_release); }

}  // namespace aria_python
