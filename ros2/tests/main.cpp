// Each test process: a network namespace of its own, and Cyclone DDS on its loopback only.
#include <gtest/gtest.h>

#include <cstdlib>

#include "Peer.h"
#include "testsupport/Isolation.h"

int main(int argc, char** argv) {
  testsupport::isolateNetwork();
  // Inherited by robot-ros2 and robot-sim, as a user's environment would be.
  ::setenv("CYCLONEDDS_URI", ros2test::loopbackConfig().c_str(), 1);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
