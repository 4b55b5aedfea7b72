// Loading a path file: the echo, the headings, the printing of values and the
// faults that stop a load.

#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "Capture.h"
#include "PathReader.h"
#include "TextOutput.h"
#include "WorldState.h"

namespace {

using testsupport::TempDir;
using world_test::Captured;
using world_test::captureStdout;

// The echo of the section length with its surrounding blank lines, which starts the output of a
// load once that length has been read.
std::string sectionLine(const std::string& value) {
  return "\nSeccion de desplazamiento = " + value + " [m]\n\n";
}

// Loads a path file holding `text` into a fresh record.
class PathFile : public ::testing::Test {
 protected:
  // The record's arrays are released here with std::free, whatever the test did. The flag keeps
  // the destructor away from the pointers of a record that was not loaded.
  ~PathFile() override {
    if (loaded_) {
      std::free(world.xs);
      std::free(world.ys);
      std::free(world.headings);
    }
  }

  // The name is kept because the messages about a faulty file begin with it, and it differs with
  // each scratch directory.
  Captured load(const std::string& text) {
    fileName = dir.write("datos.txt", text);
    return loadFile(fileName);
  }

  Captured loadFile(const std::string& name) {
    // Set before the load, so that the arrays are released even if the load fails part of the way.
    loaded_ = true;
    return captureStdout([&] { return world.loadPath(name.c_str()); });
  }

  TempDir dir;
  WorldState world;
  std::string fileName;

 private:
  bool loaded_ = false;
};

// Three way-points give two headings: from (0 0) to (1 1) the angle is atan(1) = 0.785398, from (1
// 1) to (2 1) it is 0. The headings come after the whole list of points, not between them.
TEST_F(PathFile, EchoesTheWorkedExample) {
  const Captured run = load("2.5\n0 0\n1 1\n2 1\n");
  EXPECT_EQ(run.result, 0);
  EXPECT_EQ(run.out, sectionLine("2.500000") +
                         "0.000000 0.000000 \n1.000000 1.000000 \n2.000000 1.000000 \n\n\n"
                         "theta = 0.785398 \ntheta = 0.000000 \n");
  EXPECT_EQ(world.count, 3);
  EXPECT_EQ(world.section, 2.5F);
}

// The two line breaks that close the list of points are printed even when the list is empty.
TEST_F(PathFile, SectionLengthAloneGivesNoWayPoints) {
  const Captured run = load("  7\n");
  EXPECT_EQ(run.result, 0);
  EXPECT_EQ(run.out, sectionLine("7.000000") + "\n\n");
  EXPECT_EQ(world.count, 0);
}

// A heading belongs to a pair of neighbouring points, so one point yields none. The file also ends
// right after the 4, without white space: the end of the file must complete a number.
TEST_F(PathFile, SingleWayPointHasNoHeading) {
  const Captured run = load("1\n3 4");
  EXPECT_EQ(run.result, 0);
  EXPECT_EQ(run.out, sectionLine("1.000000") + "3.000000 4.000000 \n\n\n");
}

// The numbers are taken strictly in order: 2.5 is the section length, then (0 0), (1 1) and (2 1),
// though the pairs are split across lines. Tab, carriage return, vertical tab and form feed
// separate as well as a space does.
TEST_F(PathFile, LineStructureCarriesNoMeaning) {
  const Captured run = load("\t2.5 0\r\n0\v1\f1\n\n\n 2\n1");
  EXPECT_EQ(run.result, 0);
  EXPECT_EQ(run.out, sectionLine("2.500000") +
                         "0.000000 0.000000 \n1.000000 1.000000 \n2.000000 1.000000 \n\n\n"
                         "theta = 0.785398 \ntheta = 0.000000 \n");
}

TEST_F(PathFile, ZeroLengthSegmentHeadingIsNan) {
  const Captured run = load("1\n3 4\n3 4\n");
  EXPECT_EQ(run.out,
            sectionLine("1.000000") + "3.000000 4.000000 \n3.000000 4.000000 \n\n\ntheta = nan \n");
  // The sign is read from the stored heading because the printed text cannot show it: a NaN with
  // its sign set is printed as "nan" too.
  ASSERT_TRUE(std::isnan(world.headings[0]));
  EXPECT_FALSE(std::signbit(world.headings[0])) << "0 / 0 loses its sign in |dy / dx|";
}

// The end of a segment that starts at the origin, with its heading as printed and as stored. Both
// are needed, since six decimals hide the difference between 3.14159265 and pi.
struct SegmentCase {
  const char* to;
  const char* printed;
  double stored;  // headings[0]; NaN when the heading is not a number
};

std::ostream& operator<<(std::ostream& os, const SegmentCase& c) {
  return os << "(0 0) to (" << c.to << ')';
}

class SegmentHeading : public PathFile, public ::testing::WithParamInterface<SegmentCase> {};

// The file holds just two points, so a single heading is expected and it must be the last line.
TEST_P(SegmentHeading, FromTheOrigin) {
  const Captured run = load(std::string("1\n0 0\n") + GetParam().to + "\n");
  ASSERT_EQ(run.result, 0);
  const std::string last = "theta = " + std::string(GetParam().printed) + " \n";
  // Without this check a shorter output would make the unsigned subtraction below wrap round.
  ASSERT_GE(run.out.size(), last.size());
  EXPECT_EQ(run.out.substr(run.out.size() - last.size()), last) << run.out;
  // The first "theta" must stand where the last line begins, so there cannot be another one before
  // it.
  EXPECT_EQ(run.out.find("theta"), run.out.size() - last.size()) << "one heading only";
  // A NaN is not near anything, itself included, so EXPECT_NEAR would fail on it.
  if (std::isnan(GetParam().stored)) {
    EXPECT_TRUE(std::isnan(world.headings[0])) << world.headings[0];
  } else {
    // Closer than pi and 3.14159265 are to each other.
    EXPECT_NEAR(world.headings[0], GetParam().stored, 1e-12);
  }
}

constexpr double kNan = std::numeric_limits<double>::quiet_NaN();

// In numbers, the finite headings are atan(|dy / dx|), taken away from 3.14159265 when dx is not
// above 0, and negated when dy is not above 0. For (-1 1) that is 3.14159265 - 0.785398163 =
// 2.356194487. For (-1 1.51e-7) it is 3.141592499, printed as 3.141592, where pi would have given
// 3.141593. 1e39 is read as infinity: inf / inf has no heading, while 0 / -inf is 0 and behaves
// like the case of (-1 0).
INSTANTIATE_TEST_SUITE_P(
    Quadrants, SegmentHeading,
    ::testing::Values(SegmentCase{"1 1", "0.785398", 0.785398163397448},
                      SegmentCase{"-1 1", "2.356194", 2.356194486602552},
                      SegmentCase{"-1 -1", "-2.356194", -2.356194486602552},
                      SegmentCase{"1 -1", "-0.785398", -0.785398163397448},
                      // 3.14159265 - atan(inf), not pi / 2.
                      SegmentCase{"0 1", "1.570796", 1.570796323205103},
                      SegmentCase{"0 -1", "-1.570796", -1.570796323205103},
                      // 3.14159265, not pi, and on the negative side.
                      SegmentCase{"-1 0", "-3.141593", -3.14159265},
                      // -atan(0), a negative zero, printed without its sign.
                      SegmentCase{"1 0", "0.000000", 0.0},
                      // 3.1415925 lies between 3.14159265 and pi here.
                      SegmentCase{"-1 1.51e-7", "3.141592", 3.141592499},
                      SegmentCase{"-1e39 0", "-3.141593", -3.14159265},
                      SegmentCase{"1e39 1e39", "nan", kNan},
                      SegmentCase{"0 1e39", "1.570796", 1.570796323205103},
                      // -atan(NaN): a NaN with its sign set, still printed "nan".
                      SegmentCase{"1e39 -1e39", "nan", kNan}));

// A section length and its expected text.
struct PrintCase {
  const char* text;
  const char* printed;
};

std::ostream& operator<<(std::ostream& os, const PrintCase& c) {
  return os << '"' << c.text << '"';
}

class PrintedValue : public PathFile, public ::testing::WithParamInterface<PrintCase> {};

// The file holds a section length and nothing else, so the value under test is the one number in
// the output.
TEST_P(PrintedValue, AsPercentFOnADouble) {
  const Captured run = load(GetParam().text);
  EXPECT_EQ(run.out, sectionLine(GetParam().printed) + "\n\n");
}

// A negative zero is printed without its sign, but a negative value that merely rounds to zero
// keeps it, so the two cannot be treated alike. The digits are those of the float and not of the
// text: 123456.789 is stored as 123456.7890625, a tie in the sixth decimal that goes to the even
// 2, and 1e13 is stored as 9999999827968. The largest float needs 39 digits before the point,
// which a fixed buffer has to allow for.
INSTANTIATE_TEST_SUITE_P(
    Values, PrintedValue,
    ::testing::Values(PrintCase{"-0", "0.000000"}, PrintCase{"-0.0000001", "-0.000000"},
                      PrintCase{"0.0000001", "0.000000"}, PrintCase{"-1e-45", "-0.000000"},
                      PrintCase{"0.0000005", "0.000000"},  // the float lies just below the tie
                      PrintCase{"0.0078125", "0.007812"},  // exact ties go to the even digit
                      PrintCase{"0.0234375", "0.023438"}, PrintCase{"123456.789", "123456.789062"},
                      PrintCase{"-3.25", "-3.250000"}, PrintCase{"1e13", "9999999827968.000000"},
                      PrintCase{"8796093022208", "8796093022208.000000"},
                      PrintCase{"3.4028235e38", "340282346638528859811704183484516925440.000000"},
                      PrintCase{"1e39", "inf"}, PrintCase{"-1e39", "-inf"}));

// A fixture file and exactly what loading it prints; "@" stands for the
// file's name.
struct FaultCase {
  const char* name;
  std::string text;
  std::string out;
};

std::ostream& operator<<(std::ostream& os, const FaultCase& c) { return os << c.name; }

// Files that must stop the load, each with its complete expected output.
class Fault : public PathFile, public ::testing::WithParamInterface<FaultCase> {};

std::string named(std::string text, const std::string& name) {
  // The search goes on behind the inserted name. A name with an "@" of its own would otherwise be
  // replaced again and again without end.
  for (std::size_t at = text.find('@'); at != std::string::npos;
       at = text.find('@', at + name.size())) {
    text.replace(at, 1, name);
  }
  return text;
}

// The expected text is completed after the load because load() is what sets fileName. The
// comparison covers the whole output, so headings or closing blank lines printed after a fault
// would be noticed.
TEST_P(Fault, IsReportedAfterTheEchoSoFar) {
  const Captured run = load(GetParam().text);
  EXPECT_EQ(run.result, 1);
  EXPECT_EQ(run.out, named(GetParam().out, fileName));
}

// Expected first wherever 2.5 was read; a fault in the section length itself leaves the message
// alone in the output.
const std::string kSection = sectionLine("2.500000");

INSTANTIATE_TEST_SUITE_P(
    Files, Fault,
    ::testing::Values(
        FaultCase{"Empty", "", "@:1: expected the section length, found the end of the file\n"},
        FaultCase{"OnlyWhiteSpace", "\n \n\t\n",
                  "@:4: expected the section length, found the end of the file\n"},
        FaultCase{"SectionIsAWord", "\n\nabc 1 2\n",
                  "@:3: expected the section length, found 'abc'\n"},
        FaultCase{"SectionWithComma", "0,5\n1 2\n",
                  "@:1: expected the section length, found '0,5'\n"},
        FaultCase{"WordForY", "2.5\n0 0\n1 x\n",
                  kSection + "0.000000 0.000000 \n@:3: expected a number, found 'x'\n"},
        FaultCase{"IncompleteNumber", "2.5 1 1e+\n",
                  kSection + "@:1: expected a number, found '1e+'\n"},
        FaultCase{"NanForX", "2.5\n0 0\n\nnan 1\n",
                  kSection + "0.000000 0.000000 \n@:4: expected a number, found 'nan'\n"},
        FaultCase{"LongWord", "2.5 1.5abcdefghijklmnopqrstuvwxyz 1",
                  kSection + "@:1: expected a number, found '1.5abcdefghijklmnopq'\n"},
        FaultCase{
            "Unprintable", std::string("2.5\n1 2\n\x01\x7f\xc3\xa9z\0 3\n", 17),
            kSection +
                "1.000000 2.000000 \n@:3: expected a number, found '\\x01\\x7f\\xc3\\xa9z\\x00'\n"},
        FaultCase{"LoneXAfterPairs", "2.5\n0 0\n1 1\n7\n\n",
                  kSection + "0.000000 0.000000 \n1.000000 1.000000 \n@:4: way-point 3 has an x "
                             "value but no y value\n"},
        FaultCase{"LoneXAfterSection", "2.5 7",
                  kSection + "@:1: way-point 1 has an x value but no y value\n"}),
    [](const ::testing::TestParamInfo<FaultCase>& param) { return std::string(param.param.name); });

// The scratch directory is left empty, so the name is valid but nothing is there. No section
// length is echoed before the message.
TEST_F(PathFile, MissingFileIsReported) {
  const std::string name = (dir.path() / "datos.txt").string();
  const Captured run = loadFile(name);
  EXPECT_EQ(run.result, 1);
  EXPECT_EQ(run.out, "Cannot read path file " + name + ": No such file or directory\n");
}

// On Linux a directory can be opened for reading and it is the read that fails, so this covers an
// error that comes after a successful open. It must not pass for an empty file.
TEST_F(PathFile, UnreadableFileIsReported) {
  const std::string name = dir.path().string();
  const Captured run = loadFile(name);
  EXPECT_EQ(run.result, 1);
  EXPECT_EQ(run.out, "Cannot read path file " + name + ": Is a directory\n");
}

// More way-points than the initial capacity: every one is echoed and gets its
// heading, and the arrays really hold `capacity` entries.
TEST_F(PathFile, LongPathGrowsTheArrays) {
  constexpr int kWayPoints = 2500;
  std::string text = "1\n";
  std::string expected = sectionLine("1.000000");
  for (int i = 0; i < kWayPoints; ++i) {
    // The points zigzag between y = 0 and y = 1 while x grows by 1, so the headings alternate: up
    // from an even i, down from an odd one. A heading stored or printed one place off would show
    // as a wrong sign.
    text += std::to_string(i) + " " + std::to_string(i % 2) + "\n";
    expected += std::to_string(i) + ".000000 " + std::to_string(i % 2) + ".000000 \n";
  }
  expected += "\n\n";
  // There is one heading fewer than there are points, 2499 here.
  for (int i = 0; i + 1 < kWayPoints; ++i)
    expected += i % 2 == 0 ? "theta = 0.785398 \n" : "theta = -0.785398 \n";

  const Captured run = load(text);
  EXPECT_EQ(run.result, 0);
  EXPECT_EQ(run.out, expected);
  ASSERT_EQ(world.count, kWayPoints);
  ASSERT_GE(world.capacity, kWayPoints);
  // Out of bounds, under the address sanitizer, if capacity overstates them.
  world.xs[world.capacity - 1] = 0;
  world.ys[world.capacity - 1] = 0;
  EXPECT_EQ(world.xs[kWayPoints - 1], kWayPoints - 1.0F);
  // The last heading has index 2498; it starts from an even point and is therefore positive.
  EXPECT_NEAR(world.headings[kWayPoints - 2], 0.785398, 1e-6);
}

// Reading in pieces of any size gives the output of reading all at once.
TEST(PathInPieces, ChunkSizeDoesNotChangeTheOutput) {
  // This number is 5015 characters long, more than the 4096 of the largest small piece, so it is
  // cut at least once in each run but the first. The 3000 x's do the same for a word that is
  // refused.
  const std::string long_digits = "16777217" + std::string(5000, '0') + "1e-5000";
  const std::string texts[] = {
      "2.5\n0 0\n1 1\n2 1\n",
      "1 " + long_digits + " -0.5e1 3 4\n" + long_digits + " 1e39",
      "1 2 3\n4 " + std::string(3000, 'x'),
      "1\n2 3\n4\n",
      "",
  };
  TempDir dir;
  for (const std::string& text : texts) {
    const std::string name = dir.write("datos.txt", text);
    std::string reference;
    // A negative value marks that there is no reference yet, which works because the loads here
    // end with 0 or 1.
    int referenceResult = -1;
    // The first size, 1 MiB, holds each text whole and supplies the reference. The others cut the
    // file ever differently, down to single bytes, and must match both its output and its result,
    // line numbers in messages included.
    for (std::size_t chunk : {std::size_t{1} << 20, std::size_t{1}, std::size_t{2}, std::size_t{3},
                              std::size_t{7}, std::size_t{64}, std::size_t{4096}}) {
      char* buf = nullptr;
      std::size_t size = 0;
      std::FILE* out = open_memstream(&buf, &size);
      ASSERT_NE(out, nullptr);
      WorldState world;
      const int result = world::loadPathFile(world, name.c_str(), out, chunk);
      // The buffer and size of a memory stream are up to date only after a flush or close, so the
      // stream is closed before they are read. The buffer then belongs to the caller and is freed
      // below.
      std::fclose(out);
      const std::string got(buf, size);
      std::free(buf);
      std::free(world.xs);
      std::free(world.ys);
      std::free(world.headings);
      if (referenceResult < 0) {
        reference = got;
        referenceResult = result;
      } else {
        EXPECT_EQ(got, reference) << "pieces of " << chunk;
        EXPECT_EQ(result, referenceResult) << "pieces of " << chunk;
      }
    }
  }
}

// Another thread may print, and end the process, between any two writes:
// each write the stream receives must end a line.
TEST(PathOutput, EveryWriteEndsWithALine) {
  // Gets one entry for each write the stream passes on, so the boundaries between writes can be
  // examined and not just the joined text.
  std::vector<std::string> writes;
  cookie_io_functions_t io{};
  // A lambda without captures converts to the plain function pointer that is needed here; the
  // vector reaches it through the cookie.
  io.write = [](void* cookie, const char* data, std::size_t size) -> ssize_t {
    static_cast<std::vector<std::string>*>(cookie)->emplace_back(data, size);
    return static_cast<ssize_t>(size);
  };
  std::FILE* out = fopencookie(&writes, "w", io);
  ASSERT_NE(out, nullptr);
  // With stdio's own buffering on, the callback would see blocks cut at the buffer size and not
  // the writes as the loader makes them.
  std::setvbuf(out, nullptr, _IONBF, 0);

  TempDir dir;
  std::string text = "1\n";
  for (int i = 0; i < 3000; ++i) text += std::to_string(i) + ".125 -" + std::to_string(i) + "\n";
  text += "oops";
  const std::string name = dir.write("datos.txt", text);
  WorldState world;
  EXPECT_EQ(world::loadPathFile(world, name.c_str(), out), 1);
  std::fclose(out);
  std::free(world.xs);
  std::free(world.ys);

  // With a single write the check that follows would say nothing about the places where output is
  // divided.
  ASSERT_GT(writes.size(), 1U) << "the output should need more than one write";
  for (const std::string& w : writes) EXPECT_EQ(w.back(), '\n');
  // The last write may carry several lines. Searching back from size - 2 skips its final line
  // break and finds the one before; if there is none, npos + 1 is 0 and the whole write is taken.
  EXPECT_EQ(writes.back().substr(writes.back().rfind('\n', writes.back().size() - 2) + 1),
            name + ":3002: expected a number, found 'oops'\n");
}

// A stream that takes `room` bytes and then fails every write with `error`.
struct FailingStream {
  std::size_t room;
  int error;
  // Bytes accepted so far; a refused write does not add to it.
  std::size_t taken = 0;
  bool failedOnce = false;
};

// How much output gets through and which error follows, with a name for the test.
struct OutputFailure {
  const char* name;
  std::size_t room;
  int error;
};

class FailedOutput : public ::testing::TestWithParam<OutputFailure> {};

// A full disk or a reader that went away: the load stops at the first failed write, reads no
// further and keeps the system's reason.
TEST_P(FailedOutput, StopsTheLoadAtTheFirstFailedWrite) {
  FailingStream sink{GetParam().room, GetParam().error};
  cookie_io_functions_t io{};
  io.write = [](void* cookie, const char* /*data*/, std::size_t size) -> ssize_t {
    auto& s = *static_cast<FailingStream*>(cookie);
    // A write that does not fit is refused whole, and taken stays as it was, so a later, shorter
    // write could still fit. errno is set here because it is the route by which the reason reaches
    // the code that writes.
    if (s.taken + size > s.room) {
      s.failedOnce = true;
      errno = s.error;
      return -1;
    }
    s.taken += size;
    return static_cast<ssize_t>(size);
  };
  std::FILE* out = fopencookie(&sink, "w", io);
  ASSERT_NE(out, nullptr);
  // Unbuffered, so a refusal reaches the loader at the write that caused it and not at some later
  // flush.
  std::setvbuf(out, nullptr, _IONBF, 0);

  TempDir dir;
  std::string text = "1\n";
  for (int i = 0; i < 20000; ++i) text += std::to_string(i) + " " + std::to_string(-i) + "\n";
  const std::string name = dir.write("datos.txt", text);
  WorldState world;
  EXPECT_EQ(world::loadPathFile(world, name.c_str(), out), 1);
  // The failure has to last: flushing reports it again, the reason is still the first one, and new
  // text is refused. These questions come before closeText, after which the stream can no longer
  // be used.
  EXPECT_FALSE(world::flushText(out));
  EXPECT_EQ(world::writeError(out), GetParam().error);
  EXPECT_FALSE(world::writeText(out, "more\n"));
  world::closeText(out);
  std::free(world.xs);
  std::free(world.ys);
  std::free(world.headings);

  // Guards against a pass for the wrong reason: the result 1 must come from a refused write.
  EXPECT_TRUE(sink.failedOnce);
  // Reading stopped there: the output of 20000 way-points needs 10 times the room.
  EXPECT_LT(world.count, 20000);
}

// With no room the very first write fails, with 40000 bytes part of the path gets out before the
// failure, and with 100 the load breaks off near its start. The EPIPE is just a value put in errno
// by the callback, so no signal is raised.
INSTANTIATE_TEST_SUITE_P(ByCause, FailedOutput,
                         ::testing::Values(OutputFailure{"full_at_once", 0, ENOSPC},
                                           OutputFailure{"full_after_40k", 40000, ENOSPC},
                                           OutputFailure{"reader_gone", 100, EPIPE}),
                         [](const auto& p) { return std::string(p.param.name); });

}  // namespace
