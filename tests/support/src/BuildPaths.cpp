/*
 * Defines kRobotSimPath from the build's macro; the included extern declaration gives it external
 * linkage.
 */
#include "testsupport/Sim.h"

#ifndef ROBOT_SIM_PATH
#error "ROBOT_SIM_PATH must name the robot-sim binary"
#endif

namespace testsupport {

const char* const kRobotSimPath = ROBOT_SIM_PATH;

}  // namespace testsupport
