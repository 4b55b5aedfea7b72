// The recorder's copy of a stream split into frames and raw bytes: every byte kept, in order,
// whatever the reads' sizes.
#include <gtest/gtest.h>

#include "robotsim/Recording.h"
#include "testsupport/Bytes.h"

using robotsim::Piece;
using robotsim::StreamSplitter;
using testsupport::fromHex;
using testsupport::toHex;

namespace {

// "P:<hex>" for a frame, "R:<hex>" for raw bytes, adjacent raw pieces joined (how raw bytes
// are cut into lines depends on the reads).
std::vector<std::string> shape(const std::vector<Piece>& pieces) {
  std::vector<std::string> out;
  proto::Bytes raw;
  const auto flushRaw = [&] {
    if (!raw.empty()) out.push_back("R:" + toHex(raw));
    raw.clear();
  };
  for (const Piece& p : pieces) {
    if (p.packet) {
      flushRaw();
      out.push_back("P:" + toHex(p.bytes));
    } else {
      raw.insert(raw.end(), p.bytes.begin(), p.bytes.end());
    }
  }
  flushRaw();
  return out;
}

struct Case {
  const char* name;
  const char* stream;
  std::vector<std::string> pieces;
};

const Case kCases[] = {
    {"OneFrame", "FA FB 03 00 00 00", {"P:FA FB 03 00 00 00"}},
    {"NoiseAroundAFrame",
     "01 FA 02 FA FB 03 01 00 01 FB",
     {"R:01 FA 02", "P:FA FB 03 01 00 01", "R:FB"}},
    {"BadChecksumIsRaw",
     "FA FB 03 00 00 07 FA FB 03 00 00 00",
     {"R:FA FB 03 00 00 07", "P:FA FB 03 00 00 00"}},
    {"FrameInsideALongerBadOne",
     "FA FB 0A FA FB 03 00 00 00 01 02 03 04",
     {"R:FA FB 0A", "P:FA FB 03 00 00 00", "R:01 02 03 04"}},
    {"ImpossibleCount", "FA FB 02 FA FB 03 02 00 02", {"R:FA FB 02", "P:FA FB 03 02 00 02"}},
    {"CutOffAtTheEnd", "FA FB 03 00 00 00 FA FB 06 04", {"P:FA FB 03 00 00 00", "R:FA FB 06 04"}},
    {"TwoFramesBackToBack",
     "FA FB 03 00 00 00 FA FB 03 00 00 00",
     {"P:FA FB 03 00 00 00", "P:FA FB 03 00 00 00"}},
};

class Splitter : public ::testing::TestWithParam<Case> {};

TEST_P(Splitter, KeepsEveryByteInOrderWhateverTheReads) {
  const proto::Bytes stream = fromHex(GetParam().stream);
  for (const std::size_t read : {std::size_t{1}, std::size_t{2}, std::size_t{7}, stream.size()}) {
    StreamSplitter splitter;
    std::vector<Piece> pieces;
    for (std::size_t at = 0; at < stream.size(); at += read) {
      const std::size_t n = std::min(read, stream.size() - at);
      splitter.feed(std::span(stream).subspan(at, n), pieces);
    }
    splitter.finish(pieces);
    proto::Bytes all;
    for (const Piece& p : pieces) all.insert(all.end(), p.bytes.begin(), p.bytes.end());
    EXPECT_EQ(toHex(all), toHex(stream)) << "reads of " << read;
    EXPECT_EQ(shape(pieces), GetParam().pieces) << "reads of " << read;
  }
}

INSTANTIATE_TEST_SUITE_P(Streams, Splitter, ::testing::ValuesIn(kCases),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(Splitter, RawBytesGoOutAsSoonAsNoFrameCanHoldThem) {
  StreamSplitter splitter;
  std::vector<Piece> pieces;
  splitter.feed(fromHex("01 02 FA"), pieces);
  // The FA may start a frame; the rest is out already, so it carries its arrival time.
  EXPECT_EQ(shape(pieces), std::vector<std::string>{"R:01 02"});
}

TEST(Splitter, LongNoiseIsCutIntoShortLines) {
  StreamSplitter splitter;
  std::vector<Piece> pieces;
  splitter.feed(proto::Bytes(1000, 0x55), pieces);
  ASSERT_EQ(pieces.size(), 4u);
  for (const Piece& p : pieces) EXPECT_LE(p.bytes.size(), robotsim::kRawChunkMax);
}

}  // namespace
