// The kinematic report of a record and the world routine's output.

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "WorldState.h"
#include "testsupport/Capture.h"
#include "testsupport/TempDir.h"

namespace {

using testsupport::Captured;
using testsupport::captureStdout;
using testsupport::runInChild;
using testsupport::TempDir;

// A new record is zero except for the x velocity of 3.25. The spaces at the ends of the lines are
// part of the format and are compared.
const std::string kFreshReport =
    "posicion    [ 0.000000 , 0.000000 ] m        \n"
    "velocidad   [ 3.250000 , 0.000000 ] m/s      \n"
    "aceleracion [ 0.000000 , 0.000000 ] m/s^2    \n"
    "\n"
    "\n"
    "theta [ 0.000000 ] rad\n"
    "w     [ 0.000000 ] rad/s\n"
    "alpha [ 0.000000 ] rad/s^2\n"
    "\n"
    "\n";

// Joins the given number of copies; 0 gives an empty text.
std::string repeated(const std::string& text, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += text;
  return out;
}

// The lambda returns 0 merely because captureStdout wants a result; the text alone is compared.
TEST(Report, FreshRecord) {
  const WorldState world;
  EXPECT_EQ(captureStdout([&] {
              world.printState();
              return 0;
            }).out,
            kFreshReport);
}

// Nearly every field gets a value of its own, so two that were swapped would show. velX is left
// alone and must still print 3.25. The -0.0F loses its sign, while -1e-9F, which only rounds to
// zero, keeps it.
TEST(Report, FieldsArePrintedInPlace) {
  WorldState world;
  world.posX = -1.5F;
  world.posY = 2;
  world.velY = -0.0F;
  world.accX = 1e-9F;
  world.accY = -1e-9F;
  world.theta = 3.25F;
  world.w = -4;
  world.alpha = std::numeric_limits<float>::infinity();
  EXPECT_EQ(captureStdout([&] {
              world.printState();
              return 0;
            }).out,
            "posicion    [ -1.500000 , 2.000000 ] m        \n"
            "velocidad   [ 3.250000 , 0.000000 ] m/s      \n"
            "aceleracion [ 0.000000 , -0.000000 ] m/s^2    \n\n\n"
            "theta [ 3.250000 ] rad\n"
            "w     [ -4.000000 ] rad/s\n"
            "alpha [ inf ] rad/s^2\n\n\n");
}

// runWorld's record is never released, so each run gets a process of its own.
class RunWorld : public ::testing::Test {
 protected:
  // The child works in the scratch directory because runWorld opens "datos.txt" by its bare name;
  // without that it would look in the directory the tests were started from.
  Captured run() {
    return runInChild(dir.path(), [] { return runWorld(); });
  }

  // The nineteen reports are all those of a fresh record, so nothing may change the state between
  // them. They and the closing line come before the path is loaded, so they are expected even when
  // the load fails.
  const std::string kReports = repeated(kFreshReport, 19) + "estado world \n";
  TempDir dir;
};

// The result 0 and the echo show that the load after the reports went through to the last heading.
TEST_F(RunWorld, ReportsNineteenTimesThenLoadsThePath) {
  dir.write("datos.txt", "2.5\n0 0\n1 1\n2 1\n");
  const Captured out = run();
  EXPECT_EQ(out.result, 0);
  EXPECT_EQ(out.out, kReports +
                         "\nSeccion de desplazamiento = 2.500000 [m]\n\n"
                         "0.000000 0.000000 \n1.000000 1.000000 \n2.000000 1.000000 \n\n\n"
                         "theta = 0.785398 \ntheta = 0.000000 \n");
}

// No file is written, so the scratch directory is empty. The load's failure must become the result
// of runWorld.
TEST_F(RunWorld, MissingPathFileFails) {
  const Captured out = run();
  EXPECT_EQ(out.result, 1);
  EXPECT_EQ(out.out, kReports + "Cannot read path file datos.txt: No such file or directory\n");
}

TEST_F(RunWorld, FaultyPathFileFails) {
  dir.write("datos.txt", "2.5\n0 0\n1\n");
  const Captured out = run();
  EXPECT_EQ(out.result, 1);
  EXPECT_EQ(out.out, kReports +
                         "\nSeccion de desplazamiento = 2.500000 [m]\n\n"
                         "0.000000 0.000000 \n"
                         "datos.txt:3: way-point 2 has an x value but no y value\n");
}

}  // namespace
