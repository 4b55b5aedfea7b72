// Every end-to-end test process gets a network namespace of its own before anything else.
#include <gtest/gtest.h>

#include "testsupport/Isolation.h"

int main(int argc, char** argv) {
  testsupport::isolateNetwork();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
