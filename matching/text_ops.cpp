#include "matching/text_ops.h"

#include "digests/ascii.h"

namespace kx::matching::internal {

const FoldTable& UpperTable() {
  static const FoldTable table = [] {
    FoldTable t{};
    for (size_t i = 0; i < t.size(); ++i) {
      t[i] = static_cast<unsigned char>(digests::AsciiUpper(static_cast<char>(i)));
    }
    return t;
  }();
  return table;
}

FoldedText::FoldedText(std::string_view text) {
  char* out = buffer_.data();
  if (text.size() > buffer_.size()) {
    heap_.resize(text.size());
    out = heap_.data();
  }
  const FoldTable& upper = UpperTable();
  for (size_t i = 0; i < text.size(); ++i) {
    out[i] = static_cast<char>(upper[static_cast<unsigned char>(text[i])]);
  }
  view_ = std::string_view(out, text.size());
}

std::string_view UpToNul(std::string_view text) {
  const size_t nul = text.find('\0');
  return nul == std::string_view::npos ? text : text.substr(0, nul);
}

// Greedy, returning to the latest star only: an earlier star never has to
// take back characters, since the latest one can absorb them instead. Time
// O(|text| * |pattern|) at worst, linear on ordinary patterns, however many
// stars; no allocation.
bool Glob(std::string_view text, std::string_view pattern) {
  size_t i = 0;
  size_t j = 0;
  size_t star = std::string_view::npos;
  size_t resume = 0;
  while (i < text.size()) {
    if (j < pattern.size() && pattern[j] == '*') {
      star = j++;
      resume = i;
    } else if (j < pattern.size() && (pattern[j] == '?' || pattern[j] == text[i])) {
      ++i;
      ++j;
    } else if (star != std::string_view::npos) {
      j = star + 1;
      i = ++resume;
    } else {
      return false;
    }
  }
  while (j < pattern.size() && pattern[j] == '*') ++j;
  return j == pattern.size();
}

}  // namespace kx::matching::internal
