// One Python thread state per library thread that calls into Python (the cycle thread), kept
// for the thread's life: without it, each status packet's GIL acquisition would make and drop
// a thread state of its own, several times the cost of the callback itself.
#pragma once

#include <Python.h>

namespace aria_python {

// This thread's Python thread state, made on the first call on a thread Python does not know.
// Call without the GIL, only while the interpreter is usable; take the GIL with
// PyEval_RestoreThread on the state returned (pybind11's gil_scoped_acquire finds it too).
// The state goes when the thread ends, unless the interpreter is exiting (or the process is a
// fork's child), where it is left to the interpreter's own teardown.
PyThreadState* keptThreadState();

// Set by the module's exit hook: from then on a thread's end leaves its state alone.
void stopDroppingThreadStates();

}  // namespace aria_python
