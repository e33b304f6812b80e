// How the check library reads the values of parameters: numbers, hexadecimal
// digits, flags, lists split at a separator, versions and resource ids.
// None throws; a malformed value reads as nullopt (or, for sizes, as 0).
//
// These differ from the platform's readers on purpose, and must stay so:
// rules written for the library depend on them.
// - ParseDecimal takes only the digits 0-9 (no blank, sign or hexadecimal
//   prefix) and all of uint64_t; platform::StrToIntDef allows blanks, a sign
//   and "$"/"x"/"0x" hexadecimal within 32 bits, and Settings::GetInt
//   (std::from_chars into int64_t) takes a "-" and stops at INT64_MAX.
// - ReadSizeValue reads the same forms as platform::StrToIntDef (leading
//   spaces, a sign, decimal or "$"/"x"/"0x" hexadecimal in either case,
//   malformed as the fallback 0) but in 64 bits: "3000000000" is 3e9, not
//   the fallback, and "$FFFFFFFF" is 4294967295 where StrToIntDef wraps it
//   to -1; hexadecimal beyond INT64_MAX reads as 0 instead of wrapping.
// Internal to the library.
#ifndef KX_ADVCHECK_VALUE_READERS_H_
#define KX_ADVCHECK_VALUE_READERS_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "advcheck/pe_file.h"

namespace kx::advcheck {

// Decimal digits only, at most 20, within uint64_t.
std::optional<uint64_t> ParseDecimal(std::string_view text);
// 1 to 8 hexadecimal digits, either case.
std::optional<uint32_t> ParseHex32(std::string_view text);
// Pairs of hexadecimal digits as the bytes they stand for; not empty.
std::optional<std::string> ParseHexBytes(std::string_view text);
// "1" or "0".
std::optional<bool> ParseFlag(std::string_view text);

// A file size as the service's own size check reads it (optional blanks and
// sign, decimal or hexadecimal after "$", "x" or "0x", anything malformed
// reading as 0), but in 64 bits, so sizes beyond 2 GiB can be written.
int64_t ReadSizeValue(std::string_view text);

// The text before and after the first (last) `separator`; nullopt after
// when there is none.
std::pair<std::string_view, std::optional<std::string_view>> SplitFirst(std::string_view text,
                                                                        char separator);
std::pair<std::string_view, std::optional<std::string_view>> SplitLast(std::string_view text,
                                                                       char separator);

// A resource type (`is_type`) or name: "#N" or N a number; a type may also
// be a standard name (ICON, RT_ICON, VERSION ...); anything else a name.
ResourceId ReadResourceId(std::string_view text, bool is_type);

// A dotted version "6.1.7601" as its numbers.
std::optional<std::vector<uint64_t>> ParseVersion(std::string_view text);

}  // namespace kx::advcheck

#endif  // KX_ADVCHECK_VALUE_READERS_H_
