// What robot-sim's and robot-foxglove's point clouds are made of.
#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "foxws/Encoding.h"

namespace {

TEST(FoxwsEncoding, Base64MatchesRfc4648Vectors) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      // Bytes above 0x7f, and the alphabet's last two digits.
      {std::string("\xfb\xff\xbf", 3), "+/+/"},
      {std::string("\0\0\0", 3), "AAAA"},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(foxws::base64(bytes), text) << text;
}

TEST(FoxwsEncoding, FloatsAreLittleEndian) {
  std::string out = "x";
  foxws::appendFloat(out, 1.0F);
  foxws::appendFloat(out, -2.5F);
  EXPECT_EQ(out, std::string("x\x00\x00\x80\x3f\x00\x00\x20\xc0", 9));
}

}  // namespace
