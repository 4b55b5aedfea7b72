#include "ThreadState.h"

#include <Python.h>
#include <unistd.h>

#include <atomic>

namespace aria_python {

namespace {

std::atomic<bool> gExiting{false};

// The kept state, read on every packet: a plain pointer in the static TLS block is one load,
// where tKept (a destructor, in a module loaded late) takes a call to find.
__attribute__((tls_model("initial-exec"))) thread_local PyThreadState* tState = nullptr;

struct Kept {
  PyThreadState* state = nullptr;
  pid_t pid = 0;

  Kept() = default;
  Kept(const Kept&) = delete;
  Kept& operator=(const Kept&) = delete;

  ~Kept() {
    tState = nullptr;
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

PyThreadState* makeThreadState() {
  // A thread with a state of its own (Python's) keeps it: it may drop it again.
  if (PyThreadState* own = PyGILState_GetThisThreadState()) return own;
  const PyGILState_STATE before = PyGILState_Ensure();
  (void)before;  // unlocked: this thread had no state
  tKept.pid = getpid();
  tKept.state = PyEval_SaveThread();
  return tState = tKept.state;
}

}  // namespace

PyThreadState* keptThreadState() {
  if (tState != nullptr) [[likely]]
    return tState;
  return makeThreadState();
}

void stopDroppingThreadStates() { gExiting.store(true, std::memory_order_release); }

}  // namespace aria_python
