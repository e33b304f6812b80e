/*
 * Checks the hexadecimal writers and readers against fixed values, with weight on what the readers
 * do with bad input: wrong lengths, characters that are no digits and texts longer than a word.
 * The cases pin the fallback to 0 as behaviour that callers may rely on.
 */
#include "digests/hex.h"

#include <gtest/gtest.h>

namespace kx::digests {
namespace {

TEST(Hex, WritersUseFixedCaseAndKeepLeadingZeros) {
  EXPECT_EQ(ByteToHex(0x0A), "0A");
  EXPECT_EQ(ByteToHex(0xFF), "FF");
  EXPECT_EQ(Int32ToHex(0x00012345), "00012345");
  EXPECT_EQ(Int32ToHex(0xDEADBEEF), "DEADBEEF");
  // The length is passed because the literal starts with a zero byte; built from the pointer
  // alone, the string would be empty.
  EXPECT_EQ(BytesToHexLower(std::string("\x00\xAB", 2)), "00ab");
  EXPECT_EQ(BytesToHexUpper(std::string("\x00\xAB", 2)), "00AB");
}

// In "1A:Fi" the colon and the "i" keep their places as zeros, so the digits 1, A, 0, F, 0 make
// 0x1A0F0.
TEST(Hex, HexToInt32) {
  const struct {
    const char* text;
    uint32_t value;
  } cases[] = {
      {"", 0},
      {"ff", 255},
      {"FF", 255},
      {"g1", 1},
      {"00012345", 0x12345},
      {"DEADbeef", 0xDEADBEEF},
      // Nine digits: the first wraps to shift 0 and is added to the last.
      {"100000001", 2},
      {"1A:Fi", 0x1A0F0},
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
  // Two different separators show that the skipped character is not examined.
  EXPECT_EQ(HexPairsToBytes("01:02-ff", true), std::string("\x01\x02\xff", 3));
}

TEST(Hex, DigitValue) {
  EXPECT_EQ(HexDigitValue('7'), 7);
  EXPECT_EQ(HexDigitValue('c'), 12);
  EXPECT_EQ(HexDigitValue('C'), 12);
  EXPECT_EQ(HexDigitValue('g'), 0);
}

// The digit test agrees with the digit reader on every byte: a digit is
// exactly what does not read as the fallback 0 (besides '0' itself).
TEST(Hex, IsHexDigitOnEveryByte) {
  // The counter is an int because an eight-bit one would wrap before reaching 256 and the loop
  // would not end.
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    SCOPED_TRACE(b);
    EXPECT_EQ(IsHexDigit(c), c == '0' || HexDigitValue(c) != 0);
  }
}

// The "0\0" case states its length so that the zero byte is tested as a character and not cut off
// as a terminator.
TEST(Hex, IsHexDigits) {
  const struct {
    std::string_view text;
    size_t count;
    bool expected;
  } cases[] = {
      {"09afAF", 6, true}, {"09afAF", 5, false}, {"09afAF", 7, false},
      {"", 0, true},       {"0g", 2, false},     {std::string_view("0\0", 2), 2, false},
      {" 0a", 3, false},   {"0x1f", 4, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    EXPECT_EQ(IsHexDigits(c.text, c.count), c.expected);
  }
}

}  // namespace
}  // namespace kx::digests
