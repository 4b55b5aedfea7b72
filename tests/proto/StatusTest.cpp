// Status packets: field layout, the optional fields of newer firmware, truncation, odometry.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "TestSupport.h"
#include "arproto/Status.h"

namespace {

using prototest::Bytes;
using prototest::fromHex;
using prototest::PrintTo;
using prototest::toHex;

// Every field distinct, so that a field read from the wrong offset or in the wrong byte
// order shows. Offsets count from the type byte.
const Bytes kSample = fromHex(
    "33"              //  0 type (moving)
    "34 12"           //  1 XPOS 0x1234
    "FF 7F"           //  3 YPOS 0x7FFF
    "00 F0"           //  5 THPOS -4096
    "38 FF"           //  7 L VEL -200
    "C8 00"           //  9 R VEL 200
    "7B"              // 11 BATTERY 12.3 V
    "01 02"           // 12 STALL AND BUMPERS 0x0201
    "00 08"           // 14 CONTROL 2048
    "1F 00"           // 16 FLAGS 0x001F
    "2D"              // 18 COMPASS 45
    "01"              // 19 SONAR COUNT
    "0F 88 13"        // 20 sonar 15 at 5000 mm
    "01 02 03 04 05"  // 23 GRIP_STATE ANPORT ANALOG DIGIN DIGOUT
    "86 00"           // 28 BATTERYX10 134
    "FF"              // 30 CHARGESTATE -1
    "F6 FF"           // 31 ROTVEL -10
    "02 80"           // 33 FAULTFLAGS 0x8002
    "AA BB");         // 35 bytes of a field this library does not know

// Byte counts of kSample cut after each field group, so each is also the offset of the field that
// follows. With the sample's one sonar reading, 25 fixed bytes + 3 = 28; BATTERYX10 and
// CHARGESTATE add 3, giving 31; ROTVEL and FAULTFLAGS add 4, giving 35.
constexpr std::size_t kThroughDigout = 28;
constexpr std::size_t kThroughChargeState = 31;
constexpr std::size_t kThroughFaultFlags = 35;

// The values are cumulative: ThroughFaultFlags includes the charge state group too, because the
// packet carries its optional groups in a fixed order.
enum class Has { ThroughDigout, ThroughChargeState, ThroughFaultFlags };

// The packet that kSample must decode to when cut after the given group. The values are written
// out by hand rather than decoded, so the tests have an independent expectation; a change to
// kSample needs the same change here.
proto::StatusPacket sample(Has has) {
  proto::StatusPacket s;
  s.type = 0x33;
  s.xPos = 0x1234;
  s.yPos = 0x7FFF;
  s.thPos = -4096;
  s.leftVel = -200;
  s.rightVel = 200;
  s.battery = 123;
  s.stallAndBumpers = 0x0201;
  s.control = 2048;
  s.flags = 0x001F;
  s.compass = 45;
  s.sonar = {{15, 5000}};
  s.gripState = 1;
  s.anPort = 2;
  s.analog = 3;
  s.digIn = 4;
  s.digOut = 5;
  // Both later values need this group, hence the test for "not the first" instead of one equality
  // per value.
  if (has != Has::ThroughDigout) {
    s.batteryX10 = 134;
    s.chargeState = -1;
  }
  if (has == Has::ThroughFaultFlags) {
    s.rotVel = -10;
    s.faultFlags = 0x8002;
  }
  return s;
}

// n must not exceed b.size(), or the end iterator would run past the data. The largest n used here
// is 37, the whole sample.
Bytes firstBytes(const Bytes& b, std::size_t n) { return Bytes(b.begin(), b.begin() + n); }

struct LengthCase {
  const char* name;
  std::size_t length;  // the sample cut to this many bytes
  // nullopt means that decoding must fail at this length, not that the optional fields are
  // missing.
  std::optional<Has> decodes;
};

// A cut between groups must be refused, even where a field is complete: at 30 bytes BATTERYX10 is
// whole but CHARGESTATE is missing, and at 33 ROTVEL is whole without FAULTFLAGS. At 20 bytes the
// count promises one reading that never comes. Only 28, 31, 35 and the overlong 37 decode.
const LengthCase kLengthCases[] = {
    {"Empty", 0, std::nullopt},
    {"TypeOnly", 1, std::nullopt},
    {"EndsBeforeSonarCount", 19, std::nullopt},
    {"EndsAtSonarCount", 20, std::nullopt},
    {"InsideSonarReading", 22, std::nullopt},
    {"EndsBeforeDigout", 27, std::nullopt},
    {"EndsAfterDigout", kThroughDigout, Has::ThroughDigout},
    {"InsideBatteryX10", 29, std::nullopt},
    {"MissingChargeState", 30, std::nullopt},
    {"EndsAfterChargeState", kThroughChargeState, Has::ThroughChargeState},
    {"InsideRotVel", 32, std::nullopt},
    {"MissingFaultFlags", 33, std::nullopt},
    {"InsideFaultFlags", 34, std::nullopt},
    {"EndsAfterFaultFlags", kThroughFaultFlags, Has::ThroughFaultFlags},
    {"ExtraTrailingBytesIgnored", 37, Has::ThroughFaultFlags},
};

class StatusLength : public ::testing::TestWithParam<LengthCase> {};

TEST_P(StatusLength, DecodesOnlyAtAFieldGroupBoundary) {
  const auto got = proto::decodeStatus(firstBytes(kSample, GetParam().length));
  if (GetParam().decodes) {
    EXPECT_EQ(got, sample(*GetParam().decodes));
  } else {
    EXPECT_EQ(got, std::nullopt);
  }
}

INSTANTIATE_TEST_SUITE_P(Table, StatusLength, ::testing::ValuesIn(kLengthCases),
                         prototest::RowName{});

// Everything after the sonar count moves with it. Zeroing the count and erasing bytes 20 to 22
// brings GRIP_STATE from offset 23 to 20 and shortens the body from 31 to 28 bytes. A decoder with
// fixed offsets for the later fields would fail here.
TEST(StatusDecode, WithoutSonarReadingsTheIoBytesFollowTheCount) {
  Bytes body = firstBytes(kSample, kThroughChargeState);
  body[19] = 0;
  body.erase(body.begin() + 20, body.begin() + 23);
  proto::StatusPacket want = sample(Has::ThroughChargeState);
  want.sonar.clear();
  EXPECT_EQ(proto::decodeStatus(body), want);
}

// The two values together tell masking from clamping: 0xFFFF gives 0x7FFF either way, but 0x8000
// gives 0 only if the top bit is dropped.
TEST(StatusDecode, PositionsKeepOnly15LowBits) {
  Bytes body = firstBytes(kSample, kThroughDigout);
  body[1] = 0xFF;  // XPOS 0xFFFF
  body[2] = 0xFF;
  body[3] = 0x00;  // YPOS 0x8000
  body[4] = 0x80;
  const auto got = proto::decodeStatus(body);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->xPos, 0x7FFF);
  EXPECT_EQ(got->yPos, 0);
}

struct TypeCase {
  std::uint8_t type;
  bool isStatus;
};

// TypeCase has no `name`, so the generic row printer does not apply; the row prints as its type
// byte in hex.
void PrintTo(const TypeCase& row, std::ostream* os) { *os << toHex(std::span(&row.type, 1)); }

class StatusType : public ::testing::TestWithParam<TypeCase> {};

// The rest of the body stays a valid 28-byte packet, so a refusal can come only from the type
// byte.
TEST_P(StatusType, OnlyTypes30To3FAreStatusPackets) {
  Bytes body = firstBytes(kSample, kThroughDigout);
  body[0] = GetParam().type;
  const auto got = proto::decodeStatus(body);
  ASSERT_EQ(got.has_value(), GetParam().isStatus);
  if (got) {
    EXPECT_EQ(got->type, GetParam().type);
  }
}

// 0x2F and 0x40 sit just outside the accepted range, 0x30 and 0x3F on its edges. A single byte in
// hex contains no space, so names such as "Type30" are valid test names.
INSTANTIATE_TEST_SUITE_P(
    Table, StatusType,
    ::testing::Values(TypeCase{0x00, false}, TypeCase{0x02, false}, TypeCase{0x20, false},
                      TypeCase{0x2F, false}, TypeCase{0x40, false}, TypeCase{0x90, false},
                      TypeCase{0x98, false}, TypeCase{0xF0, false}, TypeCase{0xF8, false},
                      TypeCase{0xFF, false}, TypeCase{0x30, true}, TypeCase{0x32, true},
                      TypeCase{0x33, true}, TypeCase{0x3F, true}),
    [](const auto& row) { return "Type" + toHex(std::span(&row.param.type, 1)); });

// Checks the encoder against literal bytes, since a round trip would miss an offset that encoder
// and decoder both had wrong. Cutting at 35 leaves out the trailing AA BB, for which the packet
// has no field.
TEST(StatusEncode, WritesEveryFieldAtItsOffset) {
  EXPECT_EQ(toHex(proto::encodeStatusBody(sample(Has::ThroughFaultFlags))),
            toHex(firstBytes(kSample, kThroughFaultFlags)));
}

// The two packets differ where encoding loses something: position bits above the 15th, or optional
// fields that cannot be sent.
struct RoundTripCase {
  const char* name;
  proto::StatusPacket encoded;
  proto::StatusPacket decoded;  // what the receiver gets back
};

proto::StatusPacket withSixteenSonars() {
  proto::StatusPacket s = sample(Has::ThroughChargeState);
  s.sonar.clear();
  // Each reading is distinct, from 255 for sonar 0 to 300 * 15 + 255 = 4755 for sonar 15, so a
  // swapped or repeated reading shows.
  for (std::uint8_t i = 0; i < 16; ++i) {
    s.sonar.push_back({i, static_cast<std::uint16_t>(300 * i + 255)});
  }
  return s;
}

proto::StatusPacket extremes() {
  proto::StatusPacket s = sample(Has::ThroughFaultFlags);
  s.type = 0x3F;
  // Positions stop at 0x7FFF because a 16th bit would not survive the trip; the flag words can use
  // all 16.
  s.xPos = 0x7FFF;
  s.yPos = 0;
  s.thPos = -32768;
  s.leftVel = 32767;
  s.rightVel = -32768;
  s.battery = 255;
  s.stallAndBumpers = 0xFFFF;
  s.control = -1;
  s.flags = 0xFFFF;
  s.compass = 255;
  s.sonar = {{255, 0xFFFF}, {0, 0}};
  s.batteryX10 = -32768;
  s.chargeState = 4;
  s.rotVel = 32767;
  s.faultFlags = 0xFFFF;
  return s;
}

// Takes the packet by value and returns the edited copy, so a table row can state its difference
// from a sample inside the initializer.
template <typename F>
proto::StatusPacket changed(proto::StatusPacket s, F change) {
  change(s);
  return s;
}

const RoundTripCase kRoundTrips[] = {
    {"ThroughDigout", sample(Has::ThroughDigout), sample(Has::ThroughDigout)},
    {"ThroughChargeState", sample(Has::ThroughChargeState), sample(Has::ThroughChargeState)},
    {"ThroughFaultFlags", sample(Has::ThroughFaultFlags), sample(Has::ThroughFaultFlags)},
    {"SixteenSonarReadings", withSixteenSonars(), withSixteenSonars()},
    {"ExtremeValues", extremes(), extremes()},
    {"PositionsAbove15BitsAreCut",
     changed(sample(Has::ThroughDigout),
             [](auto& s) {
               // 0x8005 & 0x7FFF = 0x0005, and 0xFFFF & 0x7FFF = 0x7FFF.
               s.xPos = 0x8005;
               s.yPos = 0xFFFF;
             }),
     changed(sample(Has::ThroughDigout),
             [](auto& s) {
               s.xPos = 0x0005;
               s.yPos = 0x7FFF;
             })},
    // Optional fields go out only in order: a later one alone is not written.
    {"RotVelWithoutChargeStateIsNotWritten",
     changed(sample(Has::ThroughFaultFlags),
             [](auto& s) {
               // ROTVEL and FAULTFLAGS stay set. Written straight after DIGOUT they would be read
               // as BATTERYX10 and what follows, since position alone identifies a field.
               s.batteryX10.reset();
               s.chargeState.reset();
             }),
     sample(Has::ThroughDigout)},
    {"BatteryX10WithoutChargeStateIsNotWritten",
     changed(sample(Has::ThroughDigout), [](auto& s) { s.batteryX10 = 120; }),
     sample(Has::ThroughDigout)},
    {"RotVelWithoutFaultFlagsIsNotWritten",
     changed(sample(Has::ThroughChargeState), [](auto& s) { s.rotVel = 1; }),
     sample(Has::ThroughChargeState)},
    {"FaultFlagsWithoutRotVelIsNotWritten",
     changed(sample(Has::ThroughChargeState), [](auto& s) { s.faultFlags = 1; }),
     sample(Has::ThroughChargeState)},
};

class StatusRoundTrip : public ::testing::TestWithParam<RoundTripCase> {};

TEST_P(StatusRoundTrip, DecodesWhatWasEncoded) {
  // The size is worked out from the decoded packet, because fields the encoder drops take no
  // bytes. One field of each pair stands for its whole group: sixteen readings with charge state
  // make 25 + 48 + 3 = 76.
  const proto::StatusPacket& want = GetParam().decoded;
  const Bytes body = proto::encodeStatusBody(GetParam().encoded);
  // 25 fixed bytes through DIGOUT, 3 per sonar reading, then the optional groups.
  const std::size_t size =
      25 + 3 * want.sonar.size() + (want.chargeState ? 3 : 0) + (want.faultFlags ? 4 : 0);
  EXPECT_EQ(body.size(), size);
  EXPECT_EQ(proto::decodeStatus(body), want);
}

INSTANTIATE_TEST_SUITE_P(Table, StatusRoundTrip, ::testing::ValuesIn(kRoundTrips),
                         prototest::RowName{});

struct OdometryCase {
  const char* name;
  std::uint16_t previous, current;
  int delta;
};

// Positions count modulo 0x8000. From 0x7FF0 to 0x0010 the plain difference is -32736, and adding
// 32768 gives 32. The rows stop at 0x3FFF either way, since at 0x4000 both directions are equally
// long.
const OdometryCase kOdometryCases[] = {
    {"NoMove", 1000, 1000, 0},
    {"Forward", 100, 150, 50},
    {"Backward", 150, 100, -50},
    {"ForwardAcrossTheWrap", 0x7FF0, 0x0010, 32},
    {"BackwardAcrossTheWrap", 0x0010, 0x7FF0, -32},
    {"OneForwardFromTheTop", 0x7FFF, 0x0000, 1},
    {"OneBackwardFromZero", 0x0000, 0x7FFF, -1},
    {"LargestForward", 0x0000, 0x3FFF, 0x3FFF},
    {"LargestBackward", 0x3FFF, 0x0000, -0x3FFF},
    {"LargestForwardAcrossTheWrap", 0x7000, 0x2FFF, 0x3FFF},
};

class Odometry : public ::testing::TestWithParam<OdometryCase> {};

TEST_P(Odometry, DeltaTakesTheShorterWayAroundThe15BitWrap) {
  EXPECT_EQ(proto::odometryDelta(GetParam().previous, GetParam().current), GetParam().delta);
}

INSTANTIATE_TEST_SUITE_P(Table, Odometry, ::testing::ValuesIn(kOdometryCases),
                         prototest::RowName{});

}  // namespace
