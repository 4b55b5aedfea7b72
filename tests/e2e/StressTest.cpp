// A lost connection at any moment of a run: the process always ends with "Lost connection"
// as its last line and status 1, or completes normally when the run ended first; it never
// crashes, hangs or prints after that line.
#include <gtest/gtest.h>

#include "E2e.h"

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

}  // namespace
