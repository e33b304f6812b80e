/*
 * Finds uuencoded blocks in text and hands each one, decoded, to the sink. All three entry points
 * use BeginName to decide what opens a block. The decoder goes through the text once: after a
 * begin line it takes lines as data until "end" or the end of the text, then looks for the next
 * block from there.
 */
#include "archives/uudecode.h"

#include <string>

namespace kx::archives {
namespace {

// The name a "begin" line at the start of `line` gives, or empty when it
// is no such line.
std::string_view BeginName(std::string_view line) {
  if (!line.starts_with("begin ")) return {};
  size_t at = 6;
  size_t digits = 0;
  while (at < line.size() && line[at] >= '0' && line[at] <= '7') ++at, ++digits;
  // The mode must be three or four octal digits and a space, so prose such as "begin 12 steps" is
  // passed over.
  if (digits < 3 || digits > 4 || at >= line.size() || line[at] != ' ') return {};
  std::string_view name = line.substr(at + 1);
  while (!name.empty() && (name.back() == '\r' || name.back() == ' ')) name.remove_suffix(1);
  return name;
}

// `next` lands past the newline or at the text's end, so for `at` inside the text the callers'
// loops move on with each call.
std::string_view LineAt(std::string_view text, size_t at, size_t* next) {
  const size_t end = text.find('\n', at);
  *next = end == std::string_view::npos ? text.size() : end + 1;
  std::string_view line = text.substr(at, (end == std::string_view::npos ? text.size() : end) - at);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

}  // namespace

bool IsUuencodeStart(std::string_view text) {
  const size_t end = text.find('\n');
  return end != std::string_view::npos && !BeginName(text.substr(0, end)).empty();
}

bool HasUuencodeBlock(std::string_view text) {
  for (size_t at = 0; at < text.size();) {
    size_t next = 0;
    if (!BeginName(LineAt(text, at, &next)).empty()) return true;
    at = next;
  }
  return false;
}

bool DecodeUuencodeBlocks(std::string_view text, std::string_view prefix, MemberSink& sink) {
  for (size_t at = 0; at < text.size();) {
    size_t next = 0;
    const std::string_view name = BeginName(LineAt(text, at, &next));
    at = next;
    if (name.empty()) continue;
    std::string bytes;
    bool ended = false;
    while (at < text.size()) {
      const std::string_view line = LineAt(text, at, &next);
      at = next;
      // Tested before decoding, since "e" would also pass as a length: (101 - 32) & 63 = 5.
      if (line == "end") {
        ended = true;
        break;
      }
      if (line.empty()) continue;
      // Positions past the line's end count as 0, as a space does, so a line that lost its
      // trailing spaces still decodes.
      const auto value = [&](size_t i) {
        return i < line.size() ? static_cast<unsigned>((line[i] - ' ') & 0x3f) : 0u;
      };
      const unsigned length = value(0);
      if (length == 0) continue;  // the last line, "`"
      for (size_t i = 1, put = 0; put < length; i += 4) {
        // The line "#0V%T" has length 3 and the values 16, 54, 5 and 52, which join to 0x436174,
        // "Cat".
        const unsigned group =
            value(i) << 18 | value(i + 1) << 12 | value(i + 2) << 6 | value(i + 3);
        for (int shift = 16; shift >= 0 && put < length; shift -= 8, ++put) {
          bytes.push_back(static_cast<char>((group >> shift) & 0xff));
        }
      }
    }
    const std::string member = std::string(prefix) + std::string(name);
    // The damage is reported first; the bytes decoded so far are still handed over.
    if (!ended) sink.Damaged(member, "uuencoded block without its end line");
    if (!sink.Add(member, bytes)) return false;
  }
  return true;
}

}  // namespace kx::archives
