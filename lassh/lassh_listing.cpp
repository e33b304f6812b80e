/*
 * Turns listing text into sorted, duplicate-free LASSH records. ParseLasshListing cuts the text at
 * each LF and feeds the lines to AddLine, which validates them and stores each record with its
 * line number. TakeRecords then sorts, so that repeated codes become neighbours and can be merged
 * or reported with both line numbers.
 */
#include "lassh/lassh_listing.h"

#include <algorithm>

#include "digests/hex.h"
#include "platform/error.h"

namespace kx::lassh {
namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

std::string_view TrimBlanks(std::string_view text) {
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
  return text;
}

}  // namespace

void LasshListingReader::AddLine(std::string_view raw) {
  // Counted before blank and comment lines are skipped, so messages give the line's real position
  // in the source.
  ++line_number_;
  const std::string_view line = TrimBlanks(raw);
  if (line.empty() || line.front() == '#') return;

  // Always throws, so the code after each check may rely on that check having passed.
  auto fail = [&](const std::string& problem) {
    throw Error(source_ + ":" + std::to_string(line_number_) + ": " + problem +
                "; write each record as \"CODE STATUS\" (32 hexadecimal digits, a blank, one "
                "status character)");
  };
  size_t code_end = 0;
  while (code_end < line.size() && !IsBlank(line[code_end])) ++code_end;
  const std::string_view code = line.substr(0, code_end);
  if (!digests::IsHexDigits(code, 32)) {
    fail("the code is not 32 hexadecimal digits");
  }
  // If the line ends after the code, code_end equals its size and substr gives an empty text,
  // reported as a missing status.
  const std::string_view status = TrimBlanks(line.substr(code_end));
  if (status.empty()) fail("the status is missing");
  // Counts bytes, so one non-ASCII character in UTF-8 is refused as well.
  if (status.size() != 1) fail("the status is more than one character");

  LasshRecord record;
  for (size_t j = 0; j < record.code.size(); ++j) {
    record.code[j] = digests::HexPairToByte(code.substr(2 * j, 2));
  }
  record.status = static_cast<uint8_t>(status.front());
  records_.emplace_back(record, line_number_);
}

std::vector<LasshRecord> LasshListingReader::TakeRecords() {
  auto entries = std::move(records_);
  // A moved-from vector has unspecified contents; clearing it makes the reader empty again. The
  // line count carries on.
  records_.clear();
  // Stable, so the earlier of two equal codes comes first in messages.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const auto& a, const auto& b) { return a.first.code < b.first.code; });
  std::vector<LasshRecord> out;
  out.reserve(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    // Comparing with the direct predecessor is enough even for three equal codes, because the
    // first differing status throws.
    if (i > 0 && entries[i].first.code == entries[i - 1].first.code) {
      if (entries[i].first.status == entries[i - 1].first.status) continue;
      const auto& [first, first_line] = entries[i - 1];
      const auto& [second, second_line] = entries[i];
      throw Error(source_ + ":" + std::to_string(second_line) + ": the code " +
                  digests::BytesToHexUpper(std::string_view(
                      reinterpret_cast<const char*>(second.code.data()), second.code.size())) +
                  " already has a different status on line " + std::to_string(first_line) +
                  "; keep one of the two lines");
    }
    out.push_back(entries[i].first);
  }
  return out;
}

std::vector<LasshRecord> ParseLasshListing(std::string_view text, std::string source) {
  LasshListingReader reader(std::move(source));
  while (!text.empty()) {
    const size_t lf = text.find('\n');
    reader.AddLine(text.substr(0, lf));
    // Without a final LF the rest of the text is the last line; with one, the text is then empty
    // and no extra line is read.
    text.remove_prefix(lf == std::string_view::npos ? text.size() : lf + 1);
  }
  return reader.TakeRecords();
}

}  // namespace kx::lassh
