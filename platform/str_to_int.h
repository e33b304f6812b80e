// Text to integer in the form the data files and clients write numbers.
#ifndef KX_PLATFORM_STR_TO_INT_H_
#define KX_PLATFORM_STR_TO_INT_H_

#include <cstdint>
#include <string_view>

namespace kx::platform {

// A signed 32-bit integer written as: optional leading spaces, an optional
// "+" or "-", then either decimal digits or hexadecimal digits (either case)
// after "$", "x", "X", "0x" or "0X". The whole text must convert; nothing may
// follow the digits. Returns `fallback` for an empty or malformed text, for a
// decimal value outside [-2^31, 2^31 - 1] and for a hexadecimal value above
// FFFFFFFF. Hexadecimal values of 80000000 and above wrap to negative
// numbers, the way a 32-bit word is read ("$FFFFFFFF" is -1).
// Never throws; safe from any thread.
int32_t StrToIntDef(std::string_view text, int32_t fallback);

}  // namespace kx::platform

#endif  // KX_PLATFORM_STR_TO_INT_H_
