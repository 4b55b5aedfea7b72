// Puts a test process in a network namespace of its own, with only a loopback interface up,
// so that tests using 127.0.0.1:8101 run in parallel and never meet a real robot server.
// Where the machine does not allow it, tests are serialised on a lock file instead.
#pragma once

#include <string>

namespace testsupport {

// Call at the start of main(), before any thread exists. Returns a description of what was
// done ("network namespace" or "serialised on LOCKFILE").
std::string isolateNetwork();

}  // namespace testsupport
