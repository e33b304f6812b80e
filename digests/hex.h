// Hexadecimal text forms of bytes, words and digests.
//
// None of these functions throws: characters that are not hexadecimal digits
// read as the digit 0 and texts of the wrong length give the documented value.
// All are stateless and may be called from any thread.
#ifndef KX_DIGESTS_HEX_H_
#define KX_DIGESTS_HEX_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kx::digests {

// Two upper-case digits, high nibble first ("0A").
std::string ByteToHex(uint8_t value);

// Eight upper-case digits, most significant byte first.
std::string Int32ToHex(uint32_t value);

// Every byte as two lower-case digits, in order ("0123456789abcdef").
std::string BytesToHexLower(std::string_view bytes);

// Every byte as two upper-case digits, in order.
std::string BytesToHexUpper(std::string_view bytes);

// 0..15 for 0-9, a-f, A-F; 0 for every other character.
int HexDigitValue(char c);

// True for 0-9, a-f and A-F: the one test of a hexadecimal digit.
bool IsHexDigit(char c);

// True when `text` is exactly `count` hexadecimal digits, in either case.
bool IsHexDigits(std::string_view text, size_t count);

// Sum of the digit values, each shifted left by (4 * (n - p)) mod 32 for its
// 1-based position p in a text of length n, in 32-bit arithmetic. Up to eight
// digits convert as usual; the empty text gives 0.
uint32_t HexToInt32(std::string_view text);

// 16 * digit(text[0]) + digit(text[1]) when the text has exactly two
// characters, else 0.
uint8_t HexPairToByte(std::string_view text);

// One byte per pair of characters from the start. With `separated`, one
// arbitrary character stands between two pairs and is skipped. A last
// unpaired character is ignored.
std::string HexPairsToBytes(std::string_view text, bool separated);

}  // namespace kx::digests

#endif  // KX_DIGESTS_HEX_H_
