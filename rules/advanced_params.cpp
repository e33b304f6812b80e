#include "rules/advanced_params.h"

#include <array>
#include <utility>
#include <vector>

#include "platform/str_to_int.h"
#include "rules/advanced_check_library.h"
#include "rules/comma_text.h"

namespace kx::rules {
namespace {

// The three spellings of the file size: the outdated short name, the
// bracketed catalogue name, and a dotted form that older rule editors wrote.
constexpr std::array<std::string_view, 3> kSizeNames = {"filesize", "size[file]", "file.size"};

// What follows a spelling of the file size names the test.
constexpr std::array<std::pair<std::string_view, SizeTest>, 4> kSizeSuffixes = {{
    {"", SizeTest::kEqual},
    {"!", SizeTest::kNotEqual},
    {">", SizeTest::kAtLeast},
    {"<", SizeTest::kAtMost},
}};

// The parameters that make a list worth asking the library about. Only the
// short names count: "findtext[searcharea]" alone is no content parameter,
// while "md5" also stands for every name that contains it ("endmd5",
// "md5[res]", "vermd5" ...).
constexpr std::array<std::string_view, 6> kContentWords = {
    "md5", "crc32", "bininstream", "textinstream", "exportfunc", "authx509"};

}  // namespace

SizeTest SizeTestOfName(std::string_view name) {
  for (const std::string_view base : kSizeNames) {
    if (!name.starts_with(base)) continue;
    const std::string_view rest = name.substr(base.size());
    for (const auto& [suffix, test] : kSizeSuffixes) {
      if (rest == suffix) return test;
    }
  }
  return SizeTest::kNone;
}

std::vector<std::string> SizeEntryNames() {
  std::vector<std::string> names;
  for (const std::string_view base : kSizeNames) {
    for (const auto& [suffix, test] : kSizeSuffixes) {
      names.push_back(std::string(base) + std::string(suffix));
    }
  }
  return names;
}

std::span<const std::string_view> ContentWords() { return kContentWords; }

bool SplitParameterEntry(std::string_view entry, std::string_view& name, std::string_view& value) {
  const size_t equals = entry.find('=');
  if (equals == std::string_view::npos) return false;
  name = entry.substr(0, equals);
  value = entry.substr(equals + 1);
  return true;
}

bool MentionsFileSize(std::string_view parameters) {
  for (const std::string_view name : kSizeNames) {
    if (parameters.find(name) != std::string_view::npos) return true;
  }
  return false;
}

int32_t SizeEntryValue(std::string_view value) { return platform::StrToIntDef(value, 0); }

bool SizeTestHolds(SizeTest test, int64_t file_size, int32_t value) {
  // The value is widened with its sign: "filesize>-1" holds for every file.
  const int64_t wide = value;
  switch (test) {
    case SizeTest::kEqual:
      return file_size == wide;
    case SizeTest::kNotEqual:
      return file_size != wide;
    case SizeTest::kAtLeast:
      return file_size >= wide;
    case SizeTest::kAtMost:
      return file_size <= wide;
    case SizeTest::kNone:
      break;
  }
  return true;
}

bool CheckFileSize(std::string& parameters, int64_t file_size) {
  if (!MentionsFileSize(parameters)) return true;
  std::vector<std::string> entries = SplitCommaText(parameters);
  bool holds = true;
  for (size_t i = entries.size(); i-- > 0;) {
    std::string_view name, value;
    if (!SplitParameterEntry(entries[i], name, value)) continue;
    const SizeTest test = SizeTestOfName(name);
    if (test == SizeTest::kNone) continue;
    if (!SizeTestHolds(test, file_size, SizeEntryValue(value))) {
      holds = false;
      break;
    }
    entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(i));
  }
  // Written back in either case; on failure the text no longer matters to
  // the checker, but the entries already removed stay removed.
  parameters = JoinCommaText(entries);
  return holds;
}

bool HasContentParameter(std::string_view parameters) {
  for (const std::string_view word : kContentWords) {
    if (parameters.find(word) != std::string_view::npos) return true;
  }
  return false;
}

LibraryQuestion QuestionForLibrary(std::string_view rule_parameter, int64_t size,
                                   std::string& parameters) {
  parameters.assign(rule_parameter);
  if (!CheckFileSize(parameters, size)) return LibraryQuestion::kSizeDoesNotHold;
  if (rule_parameter.empty()) return LibraryQuestion::kEmptyList;
  if (!HasContentParameter(parameters)) return LibraryQuestion::kNoContentWord;
  return LibraryQuestion::kAsked;
}

bool RunAdvancedCheck(AdvancedCheckLibrary* library, uint8_t scanner_id, const std::string& file,
                      const std::string& parameters, const std::string* md5_hex,
                      const std::string_view* content, const CheckedFileFacts* facts) {
  if (library == nullptr) return false;
  if (library->HasAdvancedCheckEx()) {
    if (content != nullptr && facts != nullptr && library->HasAdvancedCheckExWithFacts()) {
      return library->AdvancedCheckExWithFacts(file, parameters, scanner_id, md5_hex, *content,
                                               *facts);
    }
    if (md5_hex != nullptr && content != nullptr && library->HasAdvancedCheckExWithContent()) {
      return library->AdvancedCheckExWithContent(file, parameters, scanner_id, *md5_hex, *content);
    }
    if (md5_hex != nullptr && library->HasAdvancedCheckExWithMd5()) {
      return library->AdvancedCheckExWithMd5(file, parameters, scanner_id, *md5_hex);
    }
    return library->AdvancedCheckEx(file, parameters, scanner_id);
  }
  if (library->HasAdvancedCheck()) return library->AdvancedCheck(file, parameters);
  return false;
}

}  // namespace kx::rules
