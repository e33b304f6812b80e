#include "advcheck/list_check.h"

#include <string>

#include "digests/ascii.h"

namespace kx::advcheck {

// The scanned file read as an ini file, line by line, as the rule language
// reads it. Not platform::Settings: that reader refuses lines over 199
// characters and lines that are neither a section nor key=value (the whole
// file fails), takes ":" as a separator too, strips ";" comments, and keeps
// only the last of a repeated key; a scanned file is whatever a client
// scans, so this one reads every line it can and passes over the rest, and
// any key of the name in any section of the name may hold the value.
Verdict ListCheck::EvaluateIni(const Param& p) {
  const auto [section, rest] = SplitFirst(p.value, '|');
  if (!rest) return Malformed("SECTION|VALUE|DATA");
  const auto [name, data] = SplitFirst(*rest, '|');
  if (!data || section.empty() || name.empty()) return Malformed("SECTION|VALUE|DATA");
  std::string why;
  const FileContent* content = Content(&why);
  if (content == nullptr) return Fails(why);
  const std::string wanted_section = digests::AsciiUpper(section);
  const std::string wanted_name = digests::AsciiUpper(name);
  std::string_view text = content->bytes();
  bool in_section = false;
  while (!text.empty()) {
    const size_t end = text.find_first_of("\r\n");
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
      line.remove_prefix(1);
    }
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) {
      line.remove_suffix(1);
    }
    if (line.starts_with("[")) {
      const size_t close = line.find(']');
      in_section = close != std::string_view::npos &&
                   digests::AsciiUpper(line.substr(1, close - 1)) == wanted_section;
      continue;
    }
    if (!in_section) continue;
    const auto [key_text, value_text] = SplitFirst(line, '=');
    if (!value_text) continue;
    std::string_view key_trimmed = key_text;
    while (!key_trimmed.empty() && key_trimmed.back() == ' ') key_trimmed.remove_suffix(1);
    std::string_view value_trimmed = *value_text;
    while (!value_trimmed.empty() && value_trimmed.front() == ' ') {
      value_trimmed.remove_prefix(1);
    }
    if (digests::AsciiUpper(key_trimmed) == wanted_name && MatchText(value_trimmed, *data)) {
      return Holds();
    }
  }
  return Fails("no such value in the ini file");
}

}  // namespace kx::advcheck
