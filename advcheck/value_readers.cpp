/*
 * Turns the text of parameter values into numbers, bytes, flags, versions and resource ids. The
 * Parse functions and ReadSizeValue take the whole text or nothing: one stray character gives
 * nullopt, or 0 for a size, and not the part read so far. ParseVersion and ReadResourceId build on
 * ParseDecimal and so share its digits-only rule. No state is kept between calls, and the two
 * split functions return views into the caller's text, which must outlive them.
 */
#include "advcheck/value_readers.h"

#include <algorithm>

#include "digests/ascii.h"
#include "digests/hex.h"

namespace kx::advcheck {
namespace {

// Resource types by the names resource scripts give them.
constexpr std::pair<std::string_view, uint32_t> kResourceTypeNames[] = {
    {"CURSOR", 1},      {"BITMAP", 2},     {"ICON", 3},          {"MENU", 4},
    {"DIALOG", 5},      {"STRING", 6},     {"FONTDIR", 7},       {"FONT", 8},
    {"ACCELERATOR", 9}, {"RCDATA", 10},    {"MESSAGETABLE", 11}, {"GROUP_CURSOR", 12},
    {"GROUP_ICON", 14}, {"VERSION", 16},   {"DLGINCLUDE", 17},   {"PLUGPLAY", 19},
    {"VXD", 20},        {"ANICURSOR", 21}, {"ANIICON", 22},      {"HTML", 23},
    {"MANIFEST", 24},
};

}  // namespace

std::optional<uint64_t> ParseDecimal(std::string_view text) {
  // UINT64_MAX has 20 digits; longer text is refused even when leading zeros would keep its value
  // small.
  if (text.empty() || text.size() > 20) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    // Tested before multiplying, so value cannot wrap: with 1844674407370955161 held, a digit 5
    // passes, but for 6 the bound drops to 1844674407370955160 and the text is refused.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::optional<uint32_t> ParseHex32(std::string_view text) {
  if (text.empty() || text.size() > 8) return std::nullopt;
  if (!std::all_of(text.begin(), text.end(), digests::IsHexDigit)) return std::nullopt;
  return digests::HexToInt32(text);
}

std::optional<std::string> ParseHexBytes(std::string_view text) {
  if (text.empty() || text.size() % 2 != 0) return std::nullopt;
  if (!std::all_of(text.begin(), text.end(), digests::IsHexDigit)) return std::nullopt;
  return digests::HexPairsToBytes(text, false);
}

std::optional<bool> ParseFlag(std::string_view text) {
  if (text == "1") return true;
  if (text == "0") return false;
  return std::nullopt;
}

int64_t ReadSizeValue(std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  int base = 10;
  // The sign comes before the prefix, so "-$10" reads as -16, while "$-10" meets a non-digit and
  // reads as 0.
  if (text.starts_with("$") || text.starts_with("x") || text.starts_with("X")) {
    base = 16;
    text.remove_prefix(1);
  } else if (text.starts_with("0x") || text.starts_with("0X")) {
    base = 16;
    text.remove_prefix(2);
  }
  if (text.empty()) return 0;
  uint64_t value = 0;
  for (char c : text) {
    const bool digit = base == 16 ? digests::IsHexDigit(c) : (c >= '0' && c <= '9');
    if (!digit) return 0;
    const uint64_t d = static_cast<uint64_t>(digests::HexDigitValue(c));
    // The bound is INT64_MAX for either sign, so the negation below cannot overflow; the text of
    // INT64_MIN reads as 0.
    if (value > (static_cast<uint64_t>(INT64_MAX) - d) / static_cast<uint64_t>(base)) return 0;
    value = value * static_cast<uint64_t>(base) + d;
  }
  return negative ? -static_cast<int64_t>(value) : static_cast<int64_t>(value);
}

std::pair<std::string_view, std::optional<std::string_view>> SplitFirst(std::string_view text,
                                                                        char separator) {
  const size_t at = text.find(separator);
  if (at == std::string_view::npos) return {text, std::nullopt};
  // A separator at the end gives an empty second part, not nullopt.
  return {text.substr(0, at), text.substr(at + 1)};
}

std::pair<std::string_view, std::optional<std::string_view>> SplitLast(std::string_view text,
                                                                       char separator) {
  const size_t at = text.rfind(separator);
  if (at == std::string_view::npos) return {text, std::nullopt};
  return {text.substr(0, at), text.substr(at + 1)};
}

ResourceId ReadResourceId(std::string_view text, bool is_type) {
  ResourceId id;
  std::string_view digits = text.starts_with("#") ? text.substr(1) : text;
  // A number above UINT32_MAX is not cut down: it falls through and becomes a name, with any "#"
  // kept.
  if (const auto number = ParseDecimal(digits); number && *number <= UINT32_MAX) {
    id.id = static_cast<uint32_t>(*number);
    return id;
  }
  if (is_type) {
    std::string upper = digests::AsciiUpper(text);
    // Only the upper-cased copy loses the prefix; a type that matches no standard name keeps its
    // own spelling below.
    if (upper.starts_with("RT_")) upper.erase(0, 3);
    for (const auto& [name, number] : kResourceTypeNames) {
      if (upper == name) {
        id.id = number;
        return id;
      }
    }
  }
  id.is_name = true;
  id.name = std::string(text);
  return id;
}

std::optional<std::vector<uint64_t>> ParseVersion(std::string_view text) {
  std::vector<uint64_t> parts;
  while (true) {
    const auto [head, rest] = SplitFirst(text, '.');
    // An empty part refuses the whole version, so "6.", ".1" and "6..1" give nullopt.
    const auto number = ParseDecimal(head);
    if (!number) return std::nullopt;
    parts.push_back(*number);
    if (!rest) return parts;
    text = *rest;
  }
}

}  // namespace kx::advcheck
