// Command and reply packets: known packets with their exact wire bytes (test vectors), encoded
// and decoded, and the argument edge cases around them.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "Printers.h"
#include "arproto/Config.h"
#include "arproto/FrameDecoder.h"
#include "arproto/Packet.h"
#include "arproto/Status.h"
#include "testsupport/Bytes.h"

namespace {

using proto::Bytes;
using prototest::PrintTo;
using testsupport::fromHex;
using testsupport::toHex;
using Arg = proto::Command::Arg;

// The expected-value builders below start from this one. Fields not set here keep their defaults,
// so a row with no argument also checks that decoding leaves the argument fields at those
// defaults.
proto::Command command(std::uint8_t number) {
  proto::Command c;
  c.number = number;
  return c;
}
// The value is an int, wider than the encoder's 16-bit argument, because a decoded magnitude can
// fill 16 bits and carry a separate sign: FF FF decodes to 65535 or -65535.
proto::Command intCommand(std::uint8_t number, int value) {
  proto::Command c = command(number);
  c.arg = Arg::Int;
  c.intValue = value;
  return c;
}
proto::Command stringCommand(std::uint8_t number, std::string text) {
  proto::Command c = command(number);
  c.arg = Arg::String;
  c.text = std::move(text);
  return c;
}
// The raw bytes are everything after the command number, the argument type byte included: the body
// 0B 3B 01 becomes number 11 with raw 3B 01.
proto::Command rawCommand(std::uint8_t number, Bytes raw) {
  proto::Command c = command(number);
  c.arg = Arg::Raw;
  c.raw = std::move(raw);
  return c;
}

// Compares the fields the argument type does not use as well, so text or raw bytes left behind in
// an integer command count as a mismatch.
void expectSameCommand(const proto::Command& got, const proto::Command& want) {
  EXPECT_EQ(got.number, want.number);
  EXPECT_EQ(got.arg, want.arg);
  EXPECT_EQ(got.intValue, want.intValue);
  EXPECT_EQ(got.text, want.text);
  EXPECT_EQ(got.raw, want.raw);
}

void expectSameIdentity(const proto::RobotIdentity& got, const proto::RobotIdentity& want) {
  EXPECT_EQ(got.name, want.name);
  EXPECT_EQ(got.robotClass, want.robotClass);
  EXPECT_EQ(got.subclass, want.subclass);
}

// A status packet captured from a robot with old firmware (it ends at DIGOUT, before the
// fields newer firmware appends), field by field. Its checksum sum overflows 16 bits twice.
proto::StatusPacket capturedStatus() {
  proto::StatusPacket s;
  s.type = 0x32;
  s.battery = 0x90;
  s.stallAndBumpers = 0xFEFE;
  // On the wire this is a count of 2, then a number and a low-byte-first range for each reading:
  // 04 00 7D is sonar 4 at 0x7D00.
  s.sonar = {{4, 0x7D00}, {7, 0x7D00}};
  // These last five fields are one byte each and follow the sonar readings in this order, as 05 00
  // 59 30 F0.
  s.gripState = 0x05;
  s.anPort = 0x00;
  s.analog = 0x59;
  s.digIn = 0x30;
  s.digOut = 0xF0;
  return s;
}

// Every field distinct, so a swapped pair or a wrong byte order shows.
proto::RobotConfig sampleConfig() {
  // The assignments follow the wire order: three NUL-terminated strings, three 16-bit values, the
  // name, six more 16-bit values and a single byte for the sonar count. The 16-bit values go low
  // byte first, so 360 (0x0168) is sent as 68 01.
  proto::RobotConfig c;
  c.robotClass = "Wheeled";
  c.subclass = "diff-2";
  c.serial = "robot-sim";
  c.rotVelTop = 360;
  c.transVelTop = 2000;
  c.transAccTop = 5000;
  c.name = "Rover";
  c.periodMs = 100;
  c.watchdogMs = 2000;
  c.transVelMax = 750;
  c.rotVelMax = 90;
  c.transAcc = 300;
  c.transDecel = 500;
  c.sonarCount = 16;
  return c;
}

using Decoded =
    std::variant<proto::Command, proto::RobotIdentity, proto::StatusPacket, proto::RobotConfig>;

// One packet seen from both sides. The hex is the whole frame with header, count and checksum,
// while the type held in `decoded` selects which decoder the test calls on the body.
struct Vector {
  const char* name;
  std::function<Bytes()> encode;  // how the library is asked for this packet
  const char* hex;                // what must go on the wire
  Decoded decoded;                // what the body decodes back to
};

// Expected command numbers are literals, so a changed constant in proto::cmd fails here. The
// checksum adds the body as high-byte-first 16-bit words, dropping carries, and XORs in an odd
// last byte. For "TEST", 2A2B + 0454 + 4553 = 73D2, and XOR with 54 gives 7386. For VEL 32767,
// 0B3B + FF7F = 10ABA, which is sent as 0ABA. The two-byte command uses the same type byte as a
// positive integer, so 05 0A decodes as the integer 0x0A05.
const Vector kVectors[] = {
    {"Sync0Pulse", [] { return proto::encodeCommand(proto::cmd::SYNC0); }, "FA FB 03 00 00 00",
     command(0)},
    {"Sync1Open", [] { return proto::encodeCommand(proto::cmd::SYNC1); }, "FA FB 03 01 00 01",
     command(1)},
    {"Sync2Close", [] { return proto::encodeCommand(proto::cmd::SYNC2); }, "FA FB 03 02 00 02",
     command(2)},
    {"Enable1", [] { return proto::encodeIntCommand(proto::cmd::ENABLE, 1); },
     "FA FB 06 04 3B 01 00 05 3B", intCommand(4, 1)},
    {"Enable0", [] { return proto::encodeIntCommand(proto::cmd::ENABLE, 0); },
     "FA FB 06 04 3B 00 00 04 3B", intCommand(4, 0)},
    {"Sonar0", [] { return proto::encodeIntCommand(proto::cmd::SONAR, 0); },
     "FA FB 06 1C 3B 00 00 1C 3B", intCommand(28, 0)},
    {"SoundTog0", [] { return proto::encodeIntCommand(proto::cmd::SOUNDTOG, 0); },
     "FA FB 06 5C 3B 00 00 5C 3B", intCommand(92, 0)},
    {"Encoder2", [] { return proto::encodeIntCommand(19, 2); }, "FA FB 06 13 3B 02 00 15 3B",
     intCommand(19, 2)},
    {"Command50Arg3", [] { return proto::encodeIntCommand(50, 3); }, "FA FB 06 32 3B 03 00 35 3B",
     intCommand(50, 3)},
    {"Command30Bytes050A", [] { return proto::encodeBytesCommand(30, 0x05, 0x0A); },
     "FA FB 06 1E 3B 05 0A 23 45", intCommand(30, 0x0A05)},
    {"RvelMinus15", [] { return proto::encodeIntCommand(proto::cmd::RVEL, -15); },
     "FA FB 06 15 1B 0F 00 24 1B", intCommand(21, -15)},
    {"StringTestOddBody", [] { return proto::encodeStringCommand(42, "TEST"); },
     "FA FB 09 2A 2B 04 54 45 53 54 73 86", stringCommand(42, "TEST")},
    // int16 edges: -32768 has magnitude 0x8000; 32767 makes the checksum carry out of 16 bits.
    {"VelMinus32768", [] { return proto::encodeIntCommand(proto::cmd::VEL, -32768); },
     "FA FB 06 0B 1B 00 80 0B 9B", intCommand(11, -32768)},
    {"Vel32767", [] { return proto::encodeIntCommand(proto::cmd::VEL, 32767); },
     "FA FB 06 0B 3B FF 7F 0A BA", intCommand(11, 32767)},
    {"VelMinus1", [] { return proto::encodeIntCommand(proto::cmd::VEL, -1); },
     "FA FB 06 0B 1B 01 00 0C 1B", intCommand(11, -1)},
    {"SayEmptyString", [] { return proto::encodeStringCommand(proto::cmd::SAY, ""); },
     "FA FB 05 0F 2B 00 0F 2B", stringCommand(15, "")},
    {"Sync2Reply",
     [] {
       // The order is name, class, subclass. With their NULs they take 6 + 8 + 7 bytes, and the
       // type byte makes a body of 22; the count byte adds the two checksum bytes, giving 24
       // (0x18).
       return proto::encodeSync2Reply({"Rover", "Wheeled", "diff-2"});
     },
     "FA FB 18 02 52 6F 76 65 72 00 57 68 65 65 6C 65 64 00 64 69 66 66 2D 32 00 0C BD",
     proto::RobotIdentity{"Rover", "Wheeled", "diff-2"}},
    {"CapturedStatusEndsAtDigout",
     [] { return proto::frame(proto::encodeStatusBody(capturedStatus())); },
     "FA FB 21 32 00 00 00 00 00 00 00 00 00 00 90 FE FE 00 00 00 00 00 02 04 00 7D 07 00 7D "
     "05 00 59 30 F0 11 B4",
     capturedStatus()},
    {"ConfigReply", [] { return proto::encodeConfigReply(sampleConfig()); },
     "FA FB 35 20 57 68 65 65 6C 65 64 00 64 69 66 66 2D 32 00 72 6F 62 6F 74 2D 73 69 6D 00 "
     "68 01 D0 07 88 13 52 6F 76 65 72 00 64 00 D0 07 EE 02 5A 00 2C 01 F4 01 10 15 E1",
     sampleConfig()},
};

// Each row: a packet with its exact bytes on the wire (a test vector), encoded and decoded.
class ProtocolVector : public ::testing::TestWithParam<Vector> {};

// The table's hex goes through fromHex and toHex too, so both sides have the same formatting and a
// failure shows the two packets as readable hex.
TEST_P(ProtocolVector, EncodesToItsWireBytes) {
  EXPECT_EQ(toHex(GetParam().encode()), toHex(fromHex(GetParam().hex)));
}

// Starts from the table's hex and not from encode(), so an error made alike in the encoder and the
// decoder cannot cancel out. The bytes pass through the frame decoder first, which also checks the
// header, count and checksum of each row.
TEST_P(ProtocolVector, DecodesBackToWhatWasEncoded) {
  const Bytes wire = fromHex(GetParam().hex);
  proto::FrameDecoder decoder;
  std::vector<Bytes> bodies;
  decoder.feed(wire, bodies);
  // This has to stop the test on failure, because bodies[0] is read next.
  ASSERT_EQ(bodies.size(), 1u);
  const Bytes& body = bodies[0];
  EXPECT_EQ(toHex(body), toHex(testsupport::bodyOf(wire)));
  EXPECT_EQ(decoder.pending(), 0u);

  // The visitor must return void, since ASSERT_TRUE inside it returns without a value. That return
  // leaves only the lambda, not the test.
  std::visit(
      [&](const auto& want) {
        using T = std::decay_t<decltype(want)>;
        // The branches have to be chosen at compile time: each compares `want` as its own type and
        // would not compile for the others. The last else takes whatever is not named above it, so
        // a type added to Decoded needs its own branch before it.
        if constexpr (std::is_same_v<T, proto::Command>) {
          expectSameCommand(proto::decodeCommand(body), want);
        } else if constexpr (std::is_same_v<T, proto::RobotIdentity>) {
          const auto id = proto::decodeSync2Reply(body);
          ASSERT_TRUE(id.has_value());
          expectSameIdentity(*id, want);
        } else if constexpr (std::is_same_v<T, proto::RobotConfig>) {
          EXPECT_EQ(proto::decodeConfig(body), std::optional<proto::RobotConfig>(want));
        } else {
          EXPECT_EQ(proto::decodeStatus(body), std::optional<proto::StatusPacket>(want));
        }
      },
      GetParam().decoded);
}

// GoogleTest needs the names that RowName returns to be unique within the table and made of
// letters, digits or underscores, so a new row must keep to that.
INSTANTIATE_TEST_SUITE_P(Table, ProtocolVector, ::testing::ValuesIn(kVectors),
                         prototest::RowName{});

// The counter is an int because a 16-bit one could never pass 32767 and end the loop. It also lets
// -32768 be negated to 32768 without overflow. The checks are ASSERTs so that a broken encoder
// reports one value and not thousands.
TEST(IntCommand, EveryInt16ArgumentGoesAsSignAndMagnitudeAndComesBack) {
  for (int v = -32768; v <= 32767; ++v) {
    const Bytes wire = proto::encodeIntCommand(proto::cmd::VEL, static_cast<std::int16_t>(v));
    // Two header bytes, the count, a four-byte body and two checksum bytes. Checking the size
    // first keeps the indexing below within the packet.
    ASSERT_EQ(wire.size(), 9u);
    const unsigned magnitude = static_cast<unsigned>(v < 0 ? -v : v);
    ASSERT_EQ(wire[4], v < 0 ? proto::kArgNegInt : proto::kArgInt) << v;
    // The magnitude is sent low byte first: for -300 it is 0x012C, so wire[5] is 2C and wire[6] is
    // 01.
    ASSERT_EQ(wire[5] | wire[6] << 8, static_cast<int>(magnitude)) << v;
    const proto::Command c = proto::decodeCommand(testsupport::bodyOf(wire));
    ASSERT_EQ(c.arg, Arg::Int) << v;
    ASSERT_EQ(c.intValue, v);
  }
}

// Eight bytes of a string packet are not text: two header bytes, count, command number, argument
// type, text length and two checksum bytes. The count leaves out the header and itself, hence
// minus 3. For a total of 200, the count is 197 and 192 characters remain. The cut packet must
// still be a valid frame that decodes to the shortened text.
TEST(StringCommand, TextTooLongForA200BytePacketIsCut) {
  const std::string text(300, 'a');
  const Bytes wire = proto::encodeStringCommand(proto::cmd::SAY, text);
  ASSERT_EQ(wire.size(), proto::kMaxSendTotal);
  EXPECT_EQ(wire[2], proto::kMaxSendTotal - 3);
  EXPECT_EQ(wire[5], proto::kMaxSendTotal - 8);  // the length byte counts text bytes only
  proto::FrameDecoder decoder;
  std::vector<Bytes> bodies;
  decoder.feed(wire, bodies);
  ASSERT_EQ(bodies.size(), 1u);
  expectSameCommand(proto::decodeCommand(bodies[0]),
                    stringCommand(proto::cmd::SAY, text.substr(0, proto::kMaxSendTotal - 8)));
}

// The other side of the limit: the longest text that fills the packet exactly must not lose its
// last character.
TEST(StringCommand, TextThatFitsIsKeptWhole) {
  const std::string text(proto::kMaxSendTotal - 8, 'b');
  const Bytes wire = proto::encodeStringCommand(proto::cmd::SAY, text);
  EXPECT_EQ(wire.size(), proto::kMaxSendTotal);
  expectSameCommand(proto::decodeCommand(testsupport::bodyOf(wire)),
                    stringCommand(proto::cmd::SAY, text));
}

// The lengths 25, 20 and 19 straddle the limit: the first two are cut to 19 and the third is kept
// as it is. The decoded strings show that a cut name does not run into the next one.
TEST(Sync2Reply, EachStringIsCutBelow20BytesWithItsNul) {
  const proto::RobotIdentity longNames{std::string(25, 'n'), std::string(20, 'c'),
                                       std::string(19, 's')};
  const Bytes wire = proto::encodeSync2Reply(longNames);
  // Type byte, then three strings of 19 bytes plus NUL.
  EXPECT_EQ(testsupport::bodyOf(wire).size(), 1u + 3 * 20);
  const auto id = proto::decodeSync2Reply(testsupport::bodyOf(wire));
  ASSERT_TRUE(id.has_value());
  expectSameIdentity(*id, {std::string(19, 'n'), std::string(19, 'c'), std::string(19, 's')});
}

// The body is given without its frame, starting at the type byte. An empty `want` means the
// decoder must refuse it.
struct Sync2Case {
  const char* name;
  const char* body;
  std::optional<proto::RobotIdentity> want;
};

// Strings that are absent come back empty and a missing final NUL is tolerated. Only a wrong type
// byte or a body without one is refused.
const Sync2Case kSync2Cases[] = {
    {"OnlyTheName", "02 41 00", proto::RobotIdentity{"A", "", ""}},
    {"LastNulMissing", "02 41 00 42 00 43", proto::RobotIdentity{"A", "B", "C"}},
    {"TypeOnly", "02", proto::RobotIdentity{"", "", ""}},
    {"BytesAfterTheThirdStringIgnored", "02 41 00 42 00 43 00 44 00",
     proto::RobotIdentity{"A", "B", "C"}},
    {"WrongType", "32 41 00 42 00 43 00", std::nullopt},
    {"EmptyBody", "", std::nullopt},
};

class Sync2Decode : public ::testing::TestWithParam<Sync2Case> {};

TEST_P(Sync2Decode, GivesTheStringsPresent) {
  const auto got = proto::decodeSync2Reply(fromHex(GetParam().body));
  // Stops the test when only one side has a value, so the next line can dereference both after
  // testing just `got`.
  ASSERT_EQ(got.has_value(), GetParam().want.has_value());
  if (got) expectSameIdentity(*got, *GetParam().want);
}

INSTANTIATE_TEST_SUITE_P(Table, Sync2Decode, ::testing::ValuesIn(kSync2Cases),
                         prototest::RowName{});

TEST(ConfigReply, EveryTruncationIsRefusedAndLaterBytesAreIgnored) {
  const Bytes body = testsupport::bodyOf(proto::encodeConfigReply(sampleConfig()));
  // Covers each proper prefix, from the empty body to the one lacking only the final sonar count
  // byte, so a config is never returned partly filled.
  for (std::size_t n = 0; n < body.size(); ++n) {
    EXPECT_FALSE(proto::decodeConfig(std::span(body.data(), n))) << n;
  }
  Bytes longer = body;
  longer.push_back(0x7F);
  EXPECT_EQ(proto::decodeConfig(longer), sampleConfig());
  Bytes wrongType = body;
  // Byte 0 is the packet type, 0x20 in a config reply. The rest of the body stays valid, so the
  // type alone must cause the refusal.
  wrongType[0] = 0x21;
  EXPECT_FALSE(proto::decodeConfig(wrongType));
}

struct CommandCase {
  const char* name;
  const char* body;
  proto::Command want;
};

// Bodies as a server receives them, including the forms that fit no argument type.
const CommandCase kCommandCases[] = {
    {"NoArgument", "1D", command(29)},
    {"PositiveInt", "0B 3B 2C 01", intCommand(11, 300)},
    {"NegativeInt", "0B 1B 2C 01", intCommand(11, -300)},
    {"LargestMagnitude", "0B 3B FF FF", intCommand(11, 65535)},
    {"LargestNegativeMagnitude", "0B 1B FF FF", intCommand(11, -65535)},
    {"StringWithLength", "0F 2B 02 48 49", stringCommand(15, "HI")},
    {"StringWithoutLengthByte", "0F 2B 48 49", stringCommand(15, "HI")},
    {"StringTypeOnly", "0F 2B", stringCommand(15, "")},
    {"IntTooShort", "0B 3B 01", rawCommand(11, {0x3B, 0x01})},
    {"IntTooLong", "0B 3B 01 00 00", rawCommand(11, {0x3B, 0x01, 0x00, 0x00})},
    {"UnknownArgumentType", "20 05 0A", rawCommand(32, {0x05, 0x0A})},
};

class CommandDecode : public ::testing::TestWithParam<CommandCase> {};

// decodeCommand returns a command for every row, with no failure value: arguments that fit no type
// come back as Raw. For strings, 02 before two characters is dropped as a length, while in 48 49
// the first byte cannot be the length of the single byte after it and is kept as text, so both
// rows give "HI".
TEST_P(CommandDecode, GivesNumberAndArgument) {
  expectSameCommand(proto::decodeCommand(fromHex(GetParam().body)), GetParam().want);
}

INSTANTIATE_TEST_SUITE_P(Table, CommandDecode, ::testing::ValuesIn(kCommandCases),
                         prototest::RowName{});

}  // namespace
