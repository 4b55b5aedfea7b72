// A lost connection at any moment of a run: the process always ends with "Lost connection"
// as its last line and status 1, or completes normally when the run ended first; it never
// crashes, hangs or prints after that line.
#include <signal.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "E2e.h"
#include "testsupport/BuildPaths.h"

using namespace e2e;
using testsupport::Process;
using testsupport::Sim;
using testsupport::TempDir;

namespace {

TEST(Stress, LostConnectionAtAnyMoment) {
  const int runs = 300;
  TempDir dir;
  // Long enough that drops land in the report, in the echo and in the headings.
  dir.write("datos.txt", longPath(20000));
  int lost = 0, completed = 0;
  std::string reference;
  for (int i = 0; i < runs; ++i) {
    // Drops after 1 to 4 status packets, 1 to 3 ms apart, spread the moment of the loss.
    const int after = 1 + i % 4;
    const int period = 1 + (i / 4) % 3;
    Sim sim({"--period", std::to_string(period), "--drop-after", std::to_string(after)}, kPort);
    Process program(robotPathCommand(), dir.path());
    const auto status = program.wait(testsupport::after(std::chrono::seconds(60)));
    ASSERT_FALSE(status.timedOut) << "run " << i << " hung";
    ASSERT_TRUE(status.exited) << "run " << i << " ended by signal " << status.signal;
    const std::string& out = program.out();
    const std::string tail = "Lost connection\n";
    const auto at = out.find(tail);
    if (status.code == 1) {
      ASSERT_NE(at, std::string::npos) << "run " << i << ": status 1 without the line";
      ASSERT_EQ(at + tail.size(), out.size()) << "run " << i << ": output after the line";
      ++lost;
    } else {
      ASSERT_EQ(status.code, 0) << "run " << i;
      ASSERT_EQ(at, std::string::npos) << "run " << i;
      if (reference.empty()) reference = out;
      ASSERT_EQ(out, reference) << "run " << i;
      ++completed;
      continue;
    }
    // Everything before the line is whole lines of a normal run.
    if (!reference.empty()) {
      ASSERT_EQ(reference.compare(0, at, out, 0, at), 0) << "run " << i << ": output damaged";
    }
    ASSERT_TRUE(at == 0 || out[at - 1] == '\n') << "run " << i << ": half a line before it";
  }
  RecordProperty("lost", lost);
  RecordProperty("completed", completed);
  std::printf("%d runs: %d lost the connection, %d completed\n", runs, lost, completed);
  EXPECT_GT(lost, 0);
}

// A signal in the last moments of a run: sent as soon as the run's last line is out, while
// robot-path closes the robot and exits. Either the signal wins (128 + N and its line, once)
// or the normal end does (0 and no line); the robot gets CLOSE in both, and standard output
// is the whole run's in both.
TEST(Stress, SignalAtTheEndOfARunEndsAsItsStatusSays) {
  const int runs = 300;
  TempDir dir;
  dir.write("datos.txt", kExamplePath);
  const std::string whole =
      testsupport::readFile(std::string(testsupport::kGoldenDir) + "/normal.txt");
  const std::string lastLine = whole.substr(whole.rfind('\n', whole.size() - 2) + 1);
  const std::pair<int, const char*> signals[] = {
      {SIGINT, "SIGINT"}, {SIGTERM, "SIGTERM"}, {SIGHUP, "SIGHUP"}};
  int signalled = 0, completed = 0;
  for (int i = 0; i < runs; ++i) {
    const auto& [sig, name] = signals[i % 3];
    Sim sim({}, kPort);
    Process program(robotPathCommand(), dir.path());
    ASSERT_TRUE(program.waitForOutput(lastLine, testsupport::after(std::chrono::seconds(30))))
        << "run " << i << ": " << program.out();
    program.signal(sig);
    const auto status = program.wait(testsupport::after(std::chrono::seconds(60)));
    ASSERT_TRUE(status.exited) << "run " << i << ": " << status;
    const std::string line = std::string("aria: caught ") + name +
                             ": closed the robot connection, exiting with status " +
                             std::to_string(128 + sig) + "\n";
    if (status.code == 128 + sig) {
      ASSERT_EQ(program.err(), line) << "run " << i;
      ++signalled;
    } else {
      ASSERT_EQ(status.code, 0) << "run " << i << ": " << program.err();
      ASSERT_EQ(program.err(), "") << "run " << i << ": status 0";
      ++completed;
    }
    ASSERT_EQ(program.out(), whole) << "run " << i;
    ASSERT_TRUE(sim.log().waitFor(testsupport::isPacket("CLOSE"))) << "run " << i;
  }
  RecordProperty("signalled", signalled);
  RecordProperty("completed", completed);
  std::printf("%d runs: %d ended by the signal, %d completed\n", runs, signalled, completed);
}

}  // namespace
