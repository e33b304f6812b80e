#include "rules/rule_index.h"

#include <algorithm>
#include <limits>
#include <string>

#include "platform/error.h"
#include "rules/advanced_params.h"
#include "rules/comma_text.h"
#include "rules/file_scan_list.h"

namespace kx::rules {
namespace {

constexpr std::string_view kProductHeader = ":: ";
constexpr std::string_view kUnknownProduct = "Unknown";

template <typename T>
void Release(std::vector<T>& v) {
  std::vector<T>().swap(v);
}

// Shrinking copies the vector, which for a million rules briefly holds two
// copies of it: worth it only when much of it is unused.
template <typename T>
void ShrinkIfWasteful(std::vector<T>& v) {
  if (v.capacity() - v.size() > v.size() / 4) v.shrink_to_fit();
}

}  // namespace

std::optional<uint64_t> CandidateSizeOf(std::string_view line) {
  // Views wherever the text allows: a million lines are looked at per load.
  std::string scratch;
  const std::optional<std::string_view> found = FileRuleParameterOf(line, scratch);
  if (!found || found->empty()) return std::nullopt;
  const std::string_view parameters = *found;
  // The size test leaves a list that names no size alone, and the content
  // test then reads the unchanged text.
  if (!MentionsFileSize(parameters)) {
    if (!HasContentParameter(parameters)) return std::nullopt;
    return kAnySize;
  }
  // Otherwise, when every size entry holds, what reaches the content test
  // is the other entries joined by commas and quotes. Neither adds letters,
  // so a content word is in the joined text exactly when it is in one of
  // those entries.
  bool has_content = false;
  bool never = false;
  std::optional<int64_t> exact;
  ForEachCommaEntry(parameters, [&](std::string_view entry) {
    std::string_view name, value;
    const SizeTest test =
        SplitParameterEntry(entry, name, value) ? SizeTestOfName(name) : SizeTest::kNone;
    if (test == SizeTest::kNone) {
      has_content = has_content || HasContentParameter(entry);
      return true;
    }
    if (test != SizeTest::kEqual) return true;  // tested for real on every candidate
    const int64_t size = SizeEntryValue(value);
    // A negative value, or two different values, hold for no file.
    if (size < 0 || (exact && *exact != size)) {
      never = true;
      return false;
    }
    exact = size;
    return true;
  });
  if (never || !has_content) return std::nullopt;
  return exact ? static_cast<uint64_t>(*exact) : kAnySize;
}

void RuleIndex::Build(const TAlternativeFileScanList& lines) {
  Clear();
  if (lines.Count() > std::numeric_limits<uint32_t>::max()) {
    throw Error("the rule database has " + std::to_string(lines.Count()) +
                " lines; the index holds at most 2^32 - 1");
  }
  for (size_t i = 0; i < lines.Count(); ++i) {
    const std::string_view line = lines.Strings(i);
    const auto number = static_cast<uint32_t>(i);
    if (line.starts_with(kProductHeader)) {
      headers_.push_back(number);
      continue;
    }
    const std::optional<uint64_t> size = CandidateSizeOf(line);
    if (!size) continue;
    if (*size == kAnySize) {
      unsized_.push_back(number);
    } else {
      sized_.push_back(*size << 32 | number);
    }
  }
  // By size, and within one size by line, as the scan must visit them.
  std::sort(sized_.begin(), sized_.end());
  ShrinkIfWasteful(sized_);
  ShrinkIfWasteful(unsized_);
  ShrinkIfWasteful(headers_);
}

void RuleIndex::Clear() {
  Release(sized_);
  Release(unsized_);
  Release(headers_);
}

RuleIndex::Cursor RuleIndex::Candidates(uint64_t file_size) const {
  Cursor cursor;
  // Sized lines hold values of 0 .. 2^31-1 (a size entry's value is 32-bit
  // signed): a larger file has none, and its size must not be cut to fit
  // the key, or 2^32 + 68 would find the lines of 68.
  if (file_size <= 0xFFFFFFFFu) {
    const uint64_t low = file_size << 32;
    const uint64_t high = low | 0xFFFFFFFFu;
    const auto first = std::lower_bound(sized_.begin(), sized_.end(), low);
    const auto last = std::upper_bound(first, sized_.end(), high);
    cursor.sized_ = sized_.data() + (first - sized_.begin());
    cursor.sized_end_ = sized_.data() + (last - sized_.begin());
  }
  cursor.unsized_ = unsized_.data();
  cursor.unsized_end_ = unsized_.data() + unsized_.size();
  return cursor;
}

std::optional<uint32_t> RuleIndex::Cursor::Next() {
  const bool have_sized = sized_ != sized_end_;
  const bool have_unsized = unsized_ != unsized_end_;
  if (!have_sized && !have_unsized) return std::nullopt;
  const auto sized_line = have_sized ? static_cast<uint32_t>(*sized_ & 0xFFFFFFFFu) : 0u;
  if (have_sized && (!have_unsized || sized_line < *unsized_)) {
    ++sized_;
    return sized_line;
  }
  return *unsized_++;
}

std::string_view RuleIndex::ProductOf(const TAlternativeFileScanList& lines, size_t line) const {
  const auto after = std::upper_bound(headers_.begin(), headers_.end(), line);
  if (after == headers_.begin()) return kUnknownProduct;
  return lines.Strings(*(after - 1)).substr(kProductHeader.size());
}

size_t RuleIndex::MemoryBytes() const {
  return sized_.capacity() * sizeof(uint64_t) +
         (unsized_.capacity() + headers_.capacity()) * sizeof(uint32_t);
}

}  // namespace kx::rules
