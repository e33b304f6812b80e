/*
 * Converts between bytes and hexadecimal text. The writers look digits up in two constant tables
 * that differ only in letter case. The readers of values all rest on HexDigitValue, which turns a
 * character that is no digit into 0 and so cannot report it. A caller that must tell malformed
 * text from real zeros has to ask IsHexDigits first.
 */
#include "digests/hex.h"

namespace kx::digests {
namespace {

constexpr char kUpperDigits[] = "0123456789ABCDEF";
constexpr char kLowerDigits[] = "0123456789abcdef";

std::string BytesToHex(std::string_view bytes, const char* digits) {
  std::string out(bytes.size() * 2, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) {
    // A plain char may be signed; without this cast 0xAB could become negative and b >> 4 would
    // index before the table.
    const auto b = static_cast<uint8_t>(bytes[i]);
    out[2 * i] = digits[b >> 4];
    out[2 * i + 1] = digits[b & 0x0F];
  }
  return out;
}

}  // namespace

std::string ByteToHex(uint8_t value) {
  return std::string{kUpperDigits[value >> 4], kUpperDigits[value & 0x0F]};
}

std::string Int32ToHex(uint32_t value) {
  std::string out;
  out.reserve(8);
  for (int shift = 24; shift >= 0; shift -= 8) {
    // The narrowing cast keeps the low eight bits of each shift, so 0x00012345 yields 00, 01, 23,
    // 45.
    out += ByteToHex(static_cast<uint8_t>(value >> shift));
  }
  return out;
}

std::string BytesToHexLower(std::string_view bytes) { return BytesToHex(bytes, kLowerDigits); }

std::string BytesToHexUpper(std::string_view bytes) { return BytesToHex(bytes, kUpperDigits); }

int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 0;
}

bool IsHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool IsHexDigits(std::string_view text, size_t count) {
  if (text.size() != count) return false;
  for (const char c : text) {
    if (!IsHexDigit(c)) return false;
  }
  return true;
}

uint32_t HexToInt32(std::string_view text) {
  // Each digit is shifted by its distance from the end, wrapped at 32 bits,
  // so texts longer than eight digits fold over instead of failing.
  const size_t n = text.size();
  uint32_t result = 0;
  for (size_t p = 1; p <= n; ++p) {
    const unsigned shift = static_cast<unsigned>((4 * (n - p)) % 32);
    result += static_cast<uint32_t>(HexDigitValue(text[p - 1])) << shift;
  }
  return result;
}

uint8_t HexPairToByte(std::string_view text) {
  if (text.size() != 2) return 0;
  return static_cast<uint8_t>(16 * HexDigitValue(text[0]) + HexDigitValue(text[1]));
}

std::string HexPairsToBytes(std::string_view text, bool separated) {
  const size_t step = separated ? 3 : 2;
  std::string out;
  // The extra one covers separated text, whose last pair has no separator after it: 8 / 3 + 1
  // gives 3 for "01:02-ff".
  out.reserve(text.size() / step + 1);
  // 1-based p while p < length: a pair needs the character after p too.
  for (size_t p = 0; p + 1 < text.size(); p += step) {
    out.push_back(static_cast<char>(HexPairToByte(text.substr(p, 2))));
  }
  return out;
}

}  // namespace kx::digests
