#include "rules/comma_text.h"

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
  std::vector<std::string> entries;
  // One entry per comma and one more covers nearly every real list.
  entries.reserve(static_cast<size_t>(std::count(text.begin(), text.end(), kComma)) + 1);
  ForEachCommaEntry(text, [&entries](std::string_view entry) {
    entries.emplace_back(entry);
    return true;
  });
  return entries;
}

void ForEachCommaEntry(std::string_view text,
                       const std::function<bool(std::string_view entry)>& on_entry) {
  // The lists this splits were NUL-terminated texts in the format's first
  // home; a NUL also could not be skipped as a blank, so it ends the text.
  text = text.substr(0, text.find('\0'));
  const size_t n = text.size();
  std::string unquoted;  // an entry with doubled quotes, undoubled

  size_t p = 0;
  auto skip_blanks = [&] {
    while (p < n && IsBlank(text[p])) ++p;
  };
  skip_blanks();
  while (p < n) {
    std::string_view entry;
    if (text[p] == kQuote) {
      ++p;
      // Up to the first quote that is not doubled, or to the end when the
      // closing quote is missing; a doubled quote stands for one.
      size_t q = text.find(kQuote, p);
      if (q == std::string_view::npos || q + 1 >= n || text[q + 1] != kQuote) {
        const size_t end = q == std::string_view::npos ? n : q;
        entry = text.substr(p, end - p);
        p = q == std::string_view::npos ? n : q + 1;
      } else {
        unquoted.clear();
        for (;;) {
          if (q == std::string_view::npos) {
            unquoted.append(text.substr(p));
            p = n;
            break;
          }
          unquoted.append(text.substr(p, q - p));
          if (q + 1 < n && text[q + 1] == kQuote) {
            unquoted.push_back(kQuote);
            p = q + 2;
            q = text.find(kQuote, p);
            continue;
          }
          p = q + 1;  // the closing quote
          break;
        }
        entry = unquoted;
      }
    } else {
      const size_t start = p;
      while (p < n && !EndsUnquotedEntry(text[p])) ++p;
      entry = text.substr(start, p - start);
    }
    if (!on_entry(entry)) return;
    skip_blanks();
    if (p < n && text[p] == kComma) {
      // Only a comma that is the very last character leaves a trailing empty
      // entry; "a, " ends with the blank and gives just "a".
      if (p + 1 == n && !on_entry(std::string_view())) return;
      ++p;
      skip_blanks();
    }
  }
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
