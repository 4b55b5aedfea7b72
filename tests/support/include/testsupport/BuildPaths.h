// testsupport: the paths of this tree and build, for the targets that use them.
//
// Each one is defined only in the targets that name it in target_build_paths() (CMake), in a
// file generated into the build: every other file compiles alike in any clone and build
// directory, so that ccache finds it compiled. Using one a target does not define fails to link.
#pragma once

namespace testsupport {

extern const char* const kRobotSimPath;        // robot-sim (every user of testsupport)
extern const char* const kWorldsDir;           // sim/worlds
extern const char* const kExamplesDir;         // examples
extern const char* const kGoldenDir;           // tests/e2e/golden
extern const char* const kRobotPathBin;        // robot-path
extern const char* const kRobotRecordPath;     // robot-record
extern const char* const kRobotRos2Path;       // robot-ros2
extern const char* const kSocatPath;           // socat
extern const char* const kSerialBridgeScript;  // scripts/serial-bridge.sh
extern const char* const kNodePath;            // node
extern const char* const kWireScript;          // ros2's wire.mjs, beside its npm packages
extern const char* const kExampleFirst;        // the example programs, built with the tests
extern const char* const kExampleDrive;
extern const char* const kExampleSquare;
extern const char* const kSignalProgram;  // tests/aria/SignalProgram.cpp, built

}  // namespace testsupport
