#include "rules/rule_index.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <string>
#include <utility>

#include "platform/error.h"
#include "rules/advanced_params.h"
#include "rules/comma_text.h"
#include "rules/file_scan_list.h"

namespace kx::rules {
namespace {

constexpr std::string_view kProductHeader = ":: ";
constexpr std::string_view kUnknownProduct = "Unknown";

// A digest as two numbers that order as its bytes do (memcmp order).
using DigestKey = std::pair<uint64_t, uint64_t>;
DigestKey SortKey(const digests::Md5Digest& md5) {
  uint64_t high = 0, low = 0;
  std::memcpy(&high, md5.data(), sizeof high);
  std::memcpy(&low, md5.data() + sizeof high, sizeof low);
  if constexpr (std::endian::native == std::endian::little) {
    high = __builtin_bswap64(high);
    low = __builtin_bswap64(low);
  }
  return {high, low};
}

constexpr std::string_view kMd5Entry = "md5=";
constexpr size_t kMd5HexDigits = 32;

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

namespace {

constexpr std::string_view kMd5Name = "md5";

// What the index makes of one line: its candidate size (CandidateSizeOf)
// and, for a digest rule, its digest.
struct LineClass {
  std::optional<uint64_t> size;
  std::optional<digests::Md5Digest> md5;
};

LineClass ClassifyLine(std::string_view line) {
  LineClass result;
  // Views wherever the text allows: a million lines are looked at per load.
  std::string scratch;
  const std::optional<std::string_view> found = FileRuleParameterOf(line, scratch);
  if (!found || found->empty()) return result;
  const std::string_view parameters = *found;
  const bool mentions_size = MentionsFileSize(parameters);
  // The entries the library would be handed once the size entries held: a
  // digest rule has exactly one, "md5=" and a digest. Without a size name
  // in the text, every entry is handed on as it is.
  size_t others = 0;
  std::optional<digests::Md5Digest> md5;
  const auto note_other = [&](std::string_view entry) {
    std::string_view name, value;
    if (++others == 1 && SplitParameterEntry(entry, name, value) && name == kMd5Name) {
      md5 = digests::Md5FromHex(value);
    }
  };
  if (!mentions_size) {
    if (!HasContentParameter(parameters)) return result;
    ForEachCommaEntry(parameters, [&](std::string_view entry) {
      note_other(entry);
      return others < 2;
    });
    result.size = kAnySize;
    if (others == 1) result.md5 = md5;
    return result;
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
      note_other(entry);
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
  if (never || !has_content) return result;
  result.size = exact ? static_cast<uint64_t>(*exact) : kAnySize;
  if (others == 1) result.md5 = md5;
  return result;
}

}  // namespace

std::optional<uint64_t> CandidateSizeOf(std::string_view line) { return ClassifyLine(line).size; }

std::optional<digests::Md5Digest> DigestRuleOf(std::string_view line) {
  return ClassifyLine(line).md5;
}

std::optional<digests::Md5Digest> DigestInLine(std::string_view line) {
  // Mostly the digest ends the line, or its quoted parameters; neither "m"
  // nor "=" is a hexadecimal digit, so no later "md5=" can follow it there.
  for (const size_t after : {size_t{0}, size_t{1}}) {
    const size_t entry = kMd5Entry.size() + kMd5HexDigits + after;
    if (line.size() >= entry && line.substr(line.size() - entry, kMd5Entry.size()) == kMd5Entry) {
      if (auto md5 = digests::Md5FromHex(
              line.substr(line.size() - entry + kMd5Entry.size(), kMd5HexDigits))) {
        return md5;
      }
    }
  }
  const size_t at = line.rfind(kMd5Entry);
  if (at == std::string_view::npos) return std::nullopt;
  return digests::Md5FromHex(line.substr(at + kMd5Entry.size(), kMd5HexDigits));
}

void RuleIndex::Build(const TAlternativeFileScanList& lines, bool digest_rules) {
  Clear();
  if (lines.Count() > std::numeric_limits<uint32_t>::max()) {
    throw Error("the rule database has " + std::to_string(lines.Count()) +
                " lines; the index holds at most 2^32 - 1");
  }
  lines_ = &lines;
  // Digest rules are counted first and placed by a second pass, so the
  // table is allocated once at its size: a feed's list is nearly all digest
  // rules, and a table grown by doubling held the old copy beside the new
  // (10M rules peaked 240 MiB above the steady size).
  std::vector<bool> in_table;
  if (digest_rules) in_table.resize(lines.Count());
  size_t table_size = 0;
  for (size_t i = 0; i < lines.Count(); ++i) {
    const std::string_view line = lines.Strings(i);
    const auto number = static_cast<uint32_t>(i);
    if (line.starts_with(kProductHeader)) {
      headers_.push_back(number);
      continue;
    }
    const LineClass line_class = ClassifyLine(line);
    const std::optional<uint64_t>& size = line_class.size;
    if (!size) continue;
    // A line whose digest its text does not give plainly (another "md5="
    // after the entry) stays with the others: the library decides it.
    if (digest_rules && line_class.md5 && DigestInLine(line) == line_class.md5) {
      in_table[i] = true;
      ++table_size;
      // With a rule of any size, every file may meet one: the sizes are
      // not needed (DigestRulesMayHold).
      if (*size == kAnySize) {
        if (!digest_any_size_) Release(digest_sizes_);
        digest_any_size_ = true;
      } else if (!digest_any_size_) {
        digest_sizes_.push_back(static_cast<uint32_t>(*size));
      }
    } else if (*size == kAnySize) {
      unsized_.push_back(number);
    } else {
      sized_.push_back(*size << 32 | number);
    }
  }
  if (table_size > 0) {
    bucket_bits_ = 1;  // a shift by 64 would be undefined
    while (bucket_bits_ < 31 && (size_t{4} << bucket_bits_) < table_size) ++bucket_bits_;
    const auto bucket_of = [this](const digests::Md5Digest& md5) {
      return static_cast<size_t>(SortKey(md5).first >> (64 - bucket_bits_));
    };
    const size_t buckets = size_t{1} << bucket_bits_;
    // Counted into the next bucket's start, summed, then each rule put at
    // its bucket's start, which moves it on to the next bucket's.
    bucket_starts_.assign(buckets + 1, 0);
    for (size_t i = 0; i < lines.Count(); ++i) {
      if (in_table[i]) ++bucket_starts_[bucket_of(*DigestInLine(lines.Strings(i))) + 1];
    }
    for (size_t b = 1; b <= buckets; ++b) bucket_starts_[b] += bucket_starts_[b - 1];
    // The table holds only line numbers: a look-up reads the digest, and
    // then the size, from the line (Cursor::Next).
    digests_.resize(table_size);
    for (size_t i = 0; i < lines.Count(); ++i) {
      if (!in_table[i]) continue;
      const std::string_view line = lines.Strings(i);
      digests_[bucket_starts_[bucket_of(*DigestInLine(line))]++] = {static_cast<uint32_t>(i)};
    }
    // Each start is now the next bucket's.
    std::copy_backward(bucket_starts_.begin(), bucket_starts_.end() - 1, bucket_starts_.end());
    bucket_starts_[0] = 0;
  }
  // By size, and within one size by line, as the scan must visit them.
  std::sort(sized_.begin(), sized_.end());
  std::sort(digest_sizes_.begin(), digest_sizes_.end());
  digest_sizes_.erase(std::unique(digest_sizes_.begin(), digest_sizes_.end()), digest_sizes_.end());
  ShrinkIfWasteful(sized_);
  ShrinkIfWasteful(digest_sizes_);
  ShrinkIfWasteful(unsized_);
  ShrinkIfWasteful(headers_);
}

void RuleIndex::Clear() {
  Release(sized_);
  Release(unsized_);
  Release(headers_);
  Release(digests_);
  Release(bucket_starts_);
  Release(digest_sizes_);
  lines_ = nullptr;
  bucket_bits_ = 0;
  digest_any_size_ = false;
}

RuleIndex::Cursor RuleIndex::Candidates(uint64_t file_size, const digests::Md5Digest* md5) const {
  Cursor cursor;
  cursor.file_size_ = file_size;
  if (md5 != nullptr && !digests_.empty() && DigestRulesMayHold(file_size)) {
    const size_t b = static_cast<size_t>(SortKey(*md5).first >> (64 - bucket_bits_));
    cursor.digest_ = digests_.data() + bucket_starts_[b];
    cursor.digest_end_ = digests_.data() + bucket_starts_[b + 1];
    cursor.lines_ = lines_;
    cursor.md5_ = *md5;
  }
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

bool RuleIndex::DigestRulesMayHold(uint64_t file_size) const {
  if (digest_any_size_) return true;
  return file_size <= std::numeric_limits<uint32_t>::max() &&
         std::binary_search(digest_sizes_.begin(), digest_sizes_.end(),
                            static_cast<uint32_t>(file_size));
}

std::optional<uint32_t> RuleIndex::Cursor::Next(bool* by_digest) {
  // The digest rules of another digest in the same bucket, or of another
  // exact size, are no candidates.
  const auto holds = [this](const DigestRule& rule) {
    const std::string_view line = lines_->Strings(rule.line);
    if (DigestInLine(line) != md5_) return false;
    const uint64_t size = *CandidateSizeOf(line);  // a digest rule has one
    return size == kAnySize || size == file_size_;
  };
  while (digest_ != digest_end_ && !holds(*digest_)) ++digest_;
  constexpr uint64_t kNone = std::numeric_limits<uint64_t>::max();
  const uint64_t sized_line = sized_ != sized_end_ ? (*sized_ & 0xFFFFFFFFu) : kNone;
  const uint64_t unsized_line = unsized_ != unsized_end_ ? *unsized_ : kNone;
  const uint64_t digest_line = digest_ != digest_end_ ? digest_->line : kNone;
  const uint64_t line = std::min({sized_line, unsized_line, digest_line});
  if (line == kNone) return std::nullopt;
  if (by_digest != nullptr) *by_digest = line == digest_line;
  if (line == sized_line) {
    ++sized_;
  } else if (line == unsized_line) {
    ++unsized_;
  } else {
    ++digest_;
  }
  return static_cast<uint32_t>(line);
}

std::string_view RuleIndex::ProductOf(const TAlternativeFileScanList& lines, size_t line) const {
  const auto after = std::upper_bound(headers_.begin(), headers_.end(), line);
  if (after == headers_.begin()) return kUnknownProduct;
  return lines.Strings(*(after - 1)).substr(kProductHeader.size());
}

size_t RuleIndex::MemoryBytes() const {
  return sized_.capacity() * sizeof(uint64_t) +
         (unsized_.capacity() + headers_.capacity() + digest_sizes_.capacity()) * sizeof(uint32_t) +
         digests_.capacity() * sizeof(DigestRule) + bucket_starts_.capacity() * sizeof(uint32_t);
}

}  // namespace kx::rules
