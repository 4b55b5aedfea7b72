// Turning a byte stream into packet bodies: resynchronisation, splits, bad frames, limits.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "arproto/FrameDecoder.h"
#include "arproto/Packet.h"

namespace {

using prototest::bodyOf;
using prototest::Bytes;
using prototest::concat;
using prototest::fromHex;
using prototest::PrintTo;

const Bytes kPulse = fromHex("FA FB 03 00 00 00");
const Bytes kEnable1 = fromHex("FA FB 06 04 3B 01 00 05 3B");
const Bytes kRvelMinus15 = fromHex("FA FB 06 15 1B 0F 00 24 1B");
const Bytes kStringTest = fromHex("FA FB 09 2A 2B 04 54 45 53 54 73 86");
const Bytes kSync2Reply =
    fromHex("FA FB 18 02 52 6F 76 65 72 00 57 68 65 65 6C 65 64 00 64 69 66 66 2D 32 00 0C BD");
const Bytes kStatus = fromHex(
    "FA FB 21 32 00 00 00 00 00 00 00 00 00 00 90 FE FE 00 00 00 00 00 02 04 00 7D 07 00 7D 05 "
    "00 59 30 F0 11 B4");

std::vector<Bytes> feed(proto::FrameDecoder& decoder, const Bytes& bytes,
                        std::vector<Bytes>* rejected = nullptr) {
  std::vector<Bytes> out;
  decoder.feed(bytes, out, rejected);
  return out;
}

std::vector<Bytes> decodeWhole(const Bytes& bytes) {
  proto::FrameDecoder decoder;
  return feed(decoder, bytes);
}

// A frame whose byte count says `count`, with a correct checksum (count >= 3) or just two
// stand-in checksum bytes (count < 3, where no body fits).
Bytes frameWithCount(std::size_t count) {
  const std::size_t bodySize = count >= 2 ? count - 2 : 0;
  Bytes out(3 + bodySize + 2, 0x11);
  out[0] = proto::kHeader0;
  out[1] = proto::kHeader1;
  out[2] = static_cast<std::uint8_t>(count);
  if (bodySize > 0) out[3] = 0x32;
  const std::uint16_t sum = proto::checksum(std::span(out).subspan(3, bodySize));
  out[3 + bodySize] = static_cast<std::uint8_t>(sum >> 8);
  out[4 + bodySize] = static_cast<std::uint8_t>(sum & 0xFF);
  return out;
}

// ---------------------------------------------------------------------------------------
// Garbage before a header.

struct GarbageCase {
  const char* name;
  Bytes garbage;
};

Bytes everyByteValueButFA() {
  Bytes out;
  for (int b = 0; b < 256; ++b) {
    if (b != proto::kHeader0) out.push_back(static_cast<std::uint8_t>(b));
  }
  return out;
}

const GarbageCase kGarbageCases[] = {
    {"None", {}},
    {"Zeros", {0x00, 0x00, 0x00}},
    {"StrayFB", {0xFB}},
    {"StrayFA", {0xFA}},  // the stream reads FA FA FB
    {"TwoStrayFA", {0xFA, 0xFA}},
    {"FAThenOther", {0xFA, 0x00}},
    {"FBThenFA", {0xFB, 0xFA}},
    {"HeaderWithCountZero", {0xFA, 0xFB, 0x00}},
    {"HeaderWithCount2", {0xFA, 0xFB, 0x02}},
    // A 6-byte frame claims the real header as its body and checksum, and fails.
    {"HeaderOfAShortFrame", {0xFA, 0xFB, 0x03}},
    {"EveryByteValueButFA", everyByteValueButFA()},
};

class FrameDecoderGarbage : public ::testing::TestWithParam<GarbageCase> {};

TEST_P(FrameDecoderGarbage, PacketAfterItIsFoundInOneFeedOrTwo) {
  const std::vector<Bytes> want{bodyOf(kEnable1)};
  EXPECT_EQ(decodeWhole(concat({GetParam().garbage, kEnable1})), want);

  proto::FrameDecoder decoder;
  EXPECT_TRUE(feed(decoder, GetParam().garbage).empty());
  EXPECT_EQ(feed(decoder, kEnable1), want);
  EXPECT_EQ(decoder.pending(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Table, FrameDecoderGarbage, ::testing::ValuesIn(kGarbageCases),
                         prototest::RowName{});

// ---------------------------------------------------------------------------------------
// Splits and several packets per feed.

class FrameDecoderSplit : public ::testing::Test {
 protected:
  // Garbage ending in a stray FA, then packets of various lengths, odd and even bodies.
  FrameDecoderSplit() {
    stream_ = {0x00, 0xFA};
    for (const Bytes* f : {&kSync2Reply, &kStatus, &kEnable1, &kStringTest}) {
      stream_.insert(stream_.end(), f->begin(), f->end());
      ends_.push_back(stream_.size());
      bodies_.push_back(bodyOf(*f));
    }
  }
  // Bodies of the packets that lie wholly within the first `n` bytes of the stream.
  std::vector<Bytes> completeWithin(std::size_t n) const {
    std::vector<Bytes> out;
    for (std::size_t i = 0; i < ends_.size() && ends_[i] <= n; ++i) out.push_back(bodies_[i]);
    return out;
  }

  Bytes stream_;
  std::vector<std::size_t> ends_;
  std::vector<Bytes> bodies_;
};

TEST_F(FrameDecoderSplit, TwoPiecesAtEveryOffset) {
  for (std::size_t cut = 0; cut <= stream_.size(); ++cut) {
    proto::FrameDecoder decoder;
    std::vector<Bytes> out;
    decoder.feed(std::span(stream_).first(cut), out);
    ASSERT_EQ(out, completeWithin(cut)) << "cut at " << cut;
    decoder.feed(std::span(stream_).subspan(cut), out);
    ASSERT_EQ(out, bodies_) << "cut at " << cut;
    ASSERT_EQ(decoder.pending(), 0u);
  }
}

TEST_F(FrameDecoderSplit, OneByteAtATimeEmitsEachPacketOnItsLastByte) {
  proto::FrameDecoder decoder;
  std::vector<Bytes> out;
  for (std::size_t i = 0; i < stream_.size(); ++i) {
    decoder.feed(std::span(stream_).subspan(i, 1), out);
    ASSERT_EQ(out, completeWithin(i + 1)) << "after byte " << i;
  }
  EXPECT_EQ(decoder.pending(), 0u);
  EXPECT_EQ(decoder.stats().packets, bodies_.size());
}

TEST(FrameDecoder, SeveralPacketsInOneFeedComeOutInOrder) {
  const Bytes stream =
      concat({kPulse, kEnable1, kRvelMinus15, kStringTest, kSync2Reply, kStatus, kPulse});
  proto::FrameDecoder decoder;
  const std::vector<Bytes> want{bodyOf(kPulse),      bodyOf(kEnable1),    bodyOf(kRvelMinus15),
                                bodyOf(kStringTest), bodyOf(kSync2Reply), bodyOf(kStatus),
                                bodyOf(kPulse)};
  EXPECT_EQ(feed(decoder, stream), want);
  EXPECT_EQ(decoder.stats().packets, want.size());
  EXPECT_EQ(decoder.pending(), 0u);
}

// ---------------------------------------------------------------------------------------
// Bad checksums.

struct BadFrameCase {
  const char* name;
  Bytes frame;
};

const BadFrameCase kBadFrames[] = {
    {"LowByteWrong", fromHex("FA FB 06 04 3B 01 00 05 3A")},
    {"HighByteWrong", fromHex("FA FB 06 04 3B 01 00 85 3B")},
    {"SentLowByteFirst", fromHex("FA FB 06 04 3B 01 00 3B 05")},
    {"DataByteChanged", fromHex("FA FB 06 04 3B 02 00 05 3B")},
    // "TEST" with the odd byte padded with zero and added instead of XORed.
    {"OddBytePaddedAndAdded", fromHex("FA FB 09 2A 2B 04 54 45 53 54 C7 D2")},
    // The captured status packet with the one's-complement (end-around carry) sum.
    {"EndAroundCarry",
     fromHex("FA FB 21 32 00 00 00 00 00 00 00 00 00 00 90 FE FE 00 00 00 00 00 02 04 00 7D 07 "
             "00 7D 05 00 59 30 F0 11 B6")},
};

class FrameDecoderBadChecksum : public ::testing::TestWithParam<BadFrameCase> {};

TEST_P(FrameDecoderBadChecksum, IsDroppedCountedAndTheNextPacketStillDecoded) {
  const Bytes stream = concat({GetParam().frame, kPulse});
  proto::FrameDecoder decoder;
  std::vector<Bytes> rejected;
  EXPECT_EQ(feed(decoder, stream, &rejected), std::vector<Bytes>{bodyOf(kPulse)});
  EXPECT_EQ(rejected, std::vector<Bytes>{bodyOf(GetParam().frame)});
  EXPECT_EQ(decoder.stats().badChecksum, 1u);
  EXPECT_EQ(decoder.stats().packets, 1u);

  // Without the out-parameter the result is the same.
  EXPECT_EQ(decodeWhole(stream), std::vector<Bytes>{bodyOf(kPulse)});
}

INSTANTIATE_TEST_SUITE_P(Table, FrameDecoderBadChecksum, ::testing::ValuesIn(kBadFrames),
                         prototest::RowName{});

TEST(FrameDecoder, GoodPacketRightAfterABadFramesFirstBytesIsFound) {
  // FA FB 06 claims the next six bytes (FA FB 03 00 | 00 00) and fails its checksum; the
  // packet inside it is found when the search restarts one byte after the bad header.
  const Bytes stream = concat({fromHex("FA FB 06"), kPulse, kEnable1});
  proto::FrameDecoder decoder;
  std::vector<Bytes> rejected;
  EXPECT_EQ(feed(decoder, stream, &rejected),
            (std::vector<Bytes>{bodyOf(kPulse), bodyOf(kEnable1)}));
  EXPECT_EQ(rejected, std::vector<Bytes>{fromHex("FA FB 03 00")});
  EXPECT_EQ(decoder.stats().badChecksum, 1u);
}

TEST(FrameDecoder, GoodPacketRightAfterAHeaderWithTooLargeACountIsFound) {
  // At the server limit, FA FB FA is a header whose count (250) is too large; the real
  // header starts at its third byte.
  const Bytes stream = concat({fromHex("FA FB"), kPulse});
  proto::FrameDecoder decoder(proto::kServerMaxCount);
  EXPECT_EQ(feed(decoder, stream), std::vector<Bytes>{bodyOf(kPulse)});
  EXPECT_EQ(decoder.stats().badCount, 1u);
}

// ---------------------------------------------------------------------------------------
// Byte count limits.

struct CountCase {
  const char* name;
  std::size_t maxCount;  // what the decoder is constructed with
  std::size_t count;     // the frame's byte count
  bool accepted;
};

const CountCase kCountCases[] = {
    {"Count0", 255, 0, false},
    {"Count1", 255, 1, false},
    {"Count2", 255, 2, false},
    {"Count3", 255, 3, true},
    {"Count204", 255, 204, true},
    {"Count205", 255, 205, true},
    {"Count255", 255, 255, true},
    {"ServerLimitCount204", 204, 204, true},
    {"ServerLimitCount205", 204, 205, false},
    {"ServerLimitCount255", 204, 255, false},
    {"LimitBelow3ActsAs3Accepts3", 0, 3, true},
    {"LimitBelow3ActsAs3Rejects4", 0, 4, false},
    {"LimitAbove255ActsAs255", 1000, 255, true},
};

class FrameDecoderCount : public ::testing::TestWithParam<CountCase> {};

TEST_P(FrameDecoderCount, OutOfRangeIsDroppedAndTheNextPacketStillDecoded) {
  const Bytes bad = frameWithCount(GetParam().count);
  proto::FrameDecoder decoder(GetParam().maxCount);
  std::vector<Bytes> rejected;
  std::vector<Bytes> want;
  if (GetParam().accepted) want.push_back(bodyOf(bad));
  want.push_back(bodyOf(kPulse));
  EXPECT_EQ(feed(decoder, concat({bad, kPulse}), &rejected), want);
  EXPECT_EQ(decoder.stats().badCount, GetParam().accepted ? 0u : 1u);
  EXPECT_TRUE(rejected.empty()) << "only bad checksums go to `rejected`";
  EXPECT_EQ(decoder.pending(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Table, FrameDecoderCount, ::testing::ValuesIn(kCountCases),
                         prototest::RowName{});

TEST(FrameDecoder, PendingIsBoundedByTheLargestAcceptedFrame) {
  for (const std::size_t maxCount : {std::size_t{3}, proto::kServerMaxCount, proto::kMaxCount}) {
    const Bytes frame = frameWithCount(maxCount);
    proto::FrameDecoder decoder(maxCount);
    std::vector<Bytes> out;
    decoder.feed(std::span(frame).first(frame.size() - 1), out);
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(decoder.pending(), maxCount + 2);
    decoder.feed(std::span(frame).last(1), out);
    EXPECT_EQ(out, std::vector<Bytes>{bodyOf(frame)});
    EXPECT_EQ(decoder.pending(), 0u);
  }
}

// ---------------------------------------------------------------------------------------
// A stream that ends inside a packet. The decoder cannot tell a stale prefix from a slow
// packet, so it holds the prefix (bounded) until its claimed length has arrived; then the
// checksum fails and the search restarts one byte later. So: nothing is emitted from the
// prefix, every real packet after it is still found, and reset() (a new stream) drops it.

class FrameDecoderStreamEnd : public ::testing::TestWithParam<std::size_t> {
 protected:
  Bytes prefix() const { return Bytes(kStatus.begin(), kStatus.begin() + GetParam()); }
};

TEST_P(FrameDecoderStreamEnd, PrefixIsHeldBoundedAndResetDropsIt) {
  proto::FrameDecoder decoder;
  EXPECT_TRUE(feed(decoder, prefix()).empty());
  EXPECT_EQ(decoder.pending(), GetParam());
  decoder.reset();
  EXPECT_EQ(decoder.pending(), 0u);
  EXPECT_EQ(feed(decoder, kPulse), std::vector<Bytes>{bodyOf(kPulse)});
}

TEST_P(FrameDecoderStreamEnd, PacketsAfterThePrefixAreAllFoundAndNothingElse) {
  // Enough packets to cover even the longest frame a stale "FA FB FA" could claim.
  const std::size_t n = 50;
  Bytes stream = prefix();
  for (std::size_t i = 0; i < n; ++i) stream.insert(stream.end(), kPulse.begin(), kPulse.end());
  proto::FrameDecoder decoder;
  EXPECT_EQ(feed(decoder, stream), std::vector<Bytes>(n, bodyOf(kPulse)));
  EXPECT_EQ(decoder.pending(), 0u);
}

TEST_P(FrameDecoderStreamEnd, GarbageAfterThePrefixGivesNothingThenAPacketDecodes) {
  proto::FrameDecoder decoder;
  EXPECT_TRUE(feed(decoder, concat({prefix(), Bytes(300, 0x55)})).empty());
  EXPECT_LE(decoder.pending(), proto::kMaxCount + 2);
  EXPECT_EQ(feed(decoder, kPulse), std::vector<Bytes>{bodyOf(kPulse)});
  EXPECT_EQ(decoder.pending(), 0u);
}

INSTANTIATE_TEST_SUITE_P(EveryPrefixOfTheStatusPacket, FrameDecoderStreamEnd,
                         ::testing::Range<std::size_t>(1, 36));

}  // namespace
