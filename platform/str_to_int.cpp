#include "platform/str_to_int.h"

#include "digests/hex.h"

namespace kx::platform {
int32_t StrToIntDef(std::string_view text, int32_t fallback) {
  size_t i = 0;
  // Only spaces lead; a tab or line break makes the text malformed.
  while (i < text.size() && text[i] == ' ') ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  bool hex = false;
  if (i < text.size() && (text[i] == '$' || text[i] == 'x' || text[i] == 'X')) {
    hex = true;
    ++i;
  } else if (i + 1 < text.size() && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
    hex = true;
    i += 2;
  }
  if (i == text.size()) return fallback;  // no digits at all

  // Accumulate in 64 bits and stop as soon as the value leaves the range, so
  // long digit strings cannot overflow the accumulator.
  const uint64_t limit = hex ? 0xFFFFFFFFull : (negative ? 0x80000000ull : 0x7FFFFFFFull);
  uint64_t value = 0;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (hex) {
      if (!digests::IsHexDigit(c)) return fallback;
      value = value * 16 + static_cast<uint64_t>(digests::HexDigitValue(c));
    } else {
      if (c < '0' || c > '9') return fallback;
      value = value * 10 + static_cast<uint64_t>(c - '0');
    }
    if (value > limit) return fallback;
  }
  // Two's complement in 32 bits: covers -2^31 and the wrap of large hex words.
  const uint32_t word = static_cast<uint32_t>(value);
  return static_cast<int32_t>(negative ? 0u - word : word);
}

}  // namespace kx::platform
