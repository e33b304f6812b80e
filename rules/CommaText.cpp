#include "rules/CommaText.h"

#include <algorithm>

namespace kx::rules {
namespace {

constexpr char kQuote = '"';
constexpr char kComma = ',';

// Codes 1..32 are skipped between entries; code 0 never reaches the loops
// below because the text is cut at its first NUL.
bool IsBlank(char c) {
  const auto code = static_cast<unsigned char>(c);
  return code >= 1 && code <= 32;
}

// An unquoted entry ends at a comma or at any character of code 32 or less.
bool EndsUnquotedEntry(char c) { return c == kComma || static_cast<unsigned char>(c) <= 32; }

bool NeedsQuotes(std::string_view entry) {
  return std::any_of(entry.begin(), entry.end(), [](char c) {
    return c == kQuote || c == kComma || static_cast<unsigned char>(c) <= 32;
  });
}

}  // namespace

std::vector<std::string> SplitCommaText(std::string_view text) {
  // The lists this splits were NUL-terminated texts in the format's first
  // home; a NUL also could not be skipped as a blank, so it ends the text.
  text = text.substr(0, text.find('\0'));
  const size_t n = text.size();

  std::vector<std::string> entries;
  if (n == 0) return entries;
  // One entry per comma and one more covers nearly every real list.
  entries.reserve(static_cast<size_t>(std::count(text.begin(), text.end(), kComma)) + 1);

  size_t p = 0;
  auto skip_blanks = [&] {
    while (p < n && IsBlank(text[p])) ++p;
  };
  skip_blanks();
  while (p < n) {
    if (text[p] == kQuote) {
      ++p;
      std::string entry;
      for (;;) {
        const size_t q = text.find(kQuote, p);
        if (q == std::string_view::npos) {  // unclosed: the entry runs to the end
          entry.append(text.substr(p));
          p = n;
          break;
        }
        entry.append(text.substr(p, q - p));
        if (q + 1 < n && text[q + 1] == kQuote) {  // a doubled quote stands for one
          entry.push_back(kQuote);
          p = q + 2;
          continue;
        }
        p = q + 1;  // the closing quote
        break;
      }
      entries.push_back(std::move(entry));
    } else {
      const size_t start = p;
      while (p < n && !EndsUnquotedEntry(text[p])) ++p;
      entries.emplace_back(text.substr(start, p - start));
    }
    skip_blanks();
    if (p < n && text[p] == kComma) {
      // Only a comma that is the very last character leaves a trailing empty
      // entry; "a, " ends with the blank and gives just "a".
      if (p + 1 == n) entries.emplace_back();
      ++p;
      skip_blanks();
    }
  }
  return entries;
}

std::string JoinCommaText(const std::vector<std::string>& entries) {
  if (entries.empty()) return {};
  // A lone empty entry must not vanish: "" would split into no entry at all.
  if (entries.size() == 1 && entries.front().empty()) return std::string(2, kQuote);

  size_t size = entries.size();
  for (const auto& entry : entries) size += entry.size() + 2;
  std::string text;
  text.reserve(size);
  bool first = true;
  for (const auto& entry : entries) {
    if (!first) text.push_back(kComma);
    first = false;
    if (!NeedsQuotes(entry)) {
      text += entry;
      continue;
    }
    text.push_back(kQuote);
    for (const char c : entry) {
      if (c == kQuote) text.push_back(kQuote);
      text.push_back(c);
    }
    text.push_back(kQuote);
  }
  return text;
}

}  // namespace kx::rules
