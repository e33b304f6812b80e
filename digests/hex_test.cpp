#include "digests/hex.h"

#include <gtest/gtest.h>

namespace kx::digests {
namespace {

TEST(Hex, WritersUseFixedCaseAndKeepLeadingZeros) {
  EXPECT_EQ(ByteToHex(0x0A), "0A");
  EXPECT_EQ(ByteToHex(0xFF), "FF");
  EXPECT_EQ(Int32ToHex(0x00012345), "00012345");
  EXPECT_EQ(Int32ToHex(0xDEADBEEF), "DEADBEEF");
  EXPECT_EQ(BytesToHexLower(std::string("\x00\xAB", 2)), "00ab");
  EXPECT_EQ(BytesToHexUpper(std::string("\x00\xAB", 2)), "00AB");
}

TEST(Hex, HexToInt32) {
  const struct {
    const char* text;
    uint32_t value;
  } cases[] = {
      {"", 0},          {"ff", 255},        {"FF", 255},
      {"g1", 1},        {"00012345", 0x12345}, {"DEADbeef", 0xDEADBEEF},
      // Nine digits: the first wraps to shift 0 and is added to the last.
      {"100000001", 2}, {"1A:Fi", 0x1A0F0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(HexToInt32(c.text), c.value);
  }
}

TEST(Hex, PairReaders) {
  EXPECT_EQ(HexPairToByte("ab"), 0xAB);
  EXPECT_EQ(HexPairToByte("Ab"), 0xAB);
  EXPECT_EQ(HexPairToByte("a"), 0);
  EXPECT_EQ(HexPairToByte("abc"), 0);
  EXPECT_EQ(HexPairToByte("zz"), 0);
  EXPECT_EQ(HexPairsToBytes("0102ff", false), std::string("\x01\x02\xff", 3));
  EXPECT_EQ(HexPairsToBytes("01020", false), std::string("\x01\x02", 2));
  EXPECT_EQ(HexPairsToBytes("0", false), "");
  EXPECT_EQ(HexPairsToBytes("01:02-ff", true), std::string("\x01\x02\xff", 3));
}

TEST(Hex, DigitValueAndUpper) {
  EXPECT_EQ(HexDigitValue('7'), 7);
  EXPECT_EQ(HexDigitValue('c'), 12);
  EXPECT_EQ(HexDigitValue('C'), 12);
  EXPECT_EQ(HexDigitValue('g'), 0);
  EXPECT_EQ(AsciiUpper(std::string("ab\xe4z{", 5)), std::string("AB\xe4Z{", 5));
}

}  // namespace
}  // namespace kx::digests
