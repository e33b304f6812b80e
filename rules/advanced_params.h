// The advanced file parameters of a file rule, as far as the scanner itself
// evaluates them.
//
// A rule's parameter list ("filesize=182,md5=83C36C493D7A254F9DE2ED63B3F92548")
// is comma text (rules/comma_text.h) of name=value entries, the name being the
// text before the first "=" (an entry without "=" has no name). The scanner
// tests only the file-size entries itself:
//
//   filesize   size[file]   file.size     size == value
//   filesize!  size[file]!  file.size!    size != value
//   filesize>  size[file]>  file.size>    size >= value
//   filesize<  size[file]<  file.size<    size <= value
//
// (names compare case-sensitively; a value is read by platform::StrToIntDef
// with 0 for anything that does not convert). Every other entry goes to the
// check library, and only when the list holds a content word ("md5",
// "crc32", "bininstream", "textinstream", "exportfunc" or "authx509" anywhere,
// as a case-sensitive substring): a list of size tests alone never detects a
// file.
//
// Everything here is pure apart from the library call and may be called from
// any thread; nothing throws except what the library throws.
#ifndef KX_RULES_ADVANCED_PARAMS_H_
#define KX_RULES_ADVANCED_PARAMS_H_

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kx::rules {

class AdvancedCheckLibrary;
struct CheckedFileFacts;

// What a file-size entry tests.
enum class SizeTest : uint8_t { kNone, kEqual, kNotEqual, kAtLeast, kAtMost };

// The test an entry's name stands for; kNone for every other name.
SizeTest SizeTestOfName(std::string_view name);
// Every name SizeTestOfName knows: each spelling with each test
// ("filesize", "filesize!", "filesize>", "filesize<", "size[file]" ...).
std::vector<std::string> SizeEntryNames();

// Splits an entry at its first "=". False for an entry without "=".
bool SplitParameterEntry(std::string_view entry, std::string_view& name, std::string_view& value);

// Whether "filesize", "size[file]" or "file.size" occurs anywhere in the
// text. Without one, the size test leaves the list alone.
bool MentionsFileSize(std::string_view parameters);

// The value of a size entry as the comparisons read it.
int32_t SizeEntryValue(std::string_view value);

// Whether one size test holds for a file of `file_size` bytes.
bool SizeTestHolds(SizeTest test, int64_t file_size, int32_t value);

// Tests the size entries of `parameters` against `file_size`, from the last
// entry to the first, and stops at the first that fails. Unless the text
// mentions no size name at all, the list is written back without the size
// entries that held (JoinCommaText), so on success it holds no size entry.
bool CheckFileSize(std::string& parameters, int64_t file_size);

// Whether a content word occurs in the text.
bool HasContentParameter(std::string_view parameters);

// Whether the service asks the check library about a rule's parameter list
// for a subject of `size` bytes, and why not: the size entries are tested
// against the size and removed (CheckFileSize), then an empty list, or one
// without a content word after them, is never asked. `parameters` is left
// holding what the library is asked. The one test the checker's decision,
// its question "would this subject be read" and `kxtool check` share.
enum class LibraryQuestion { kAsked, kSizeDoesNotHold, kEmptyList, kNoContentWord };
LibraryQuestion QuestionForLibrary(std::string_view rule_parameter, int64_t size,
                                   std::string& parameters);
// The content words, in the order HasContentParameter looks for them.
std::span<const std::string_view> ContentWords();

// Asks the library: AdvancedCheckEx with `scanner_id` when it has that entry
// point, else AdvancedCheck; false without a library or either entry point.
// `file` is a host path. With `md5_hex`, the MD5 of the whole file as it is
// now, a library that has AdvancedCheckExWithMd5 beside AdvancedCheckEx is
// asked through it instead: the same question, the digest handed along;
// and with `content` as well, the bytes the digest is of, through
// AdvancedCheckExWithContent when the library has it; and with `facts`,
// the metadata of the version `content` is of, through
// AdvancedCheckExWithFacts when the library has that (then `md5_hex` may be
// null). The library's errors pass through.
bool RunAdvancedCheck(AdvancedCheckLibrary* library, uint8_t scanner_id, const std::string& file,
                      const std::string& parameters, const std::string* md5_hex = nullptr,
                      const std::string_view* content = nullptr,
                      const CheckedFileFacts* facts = nullptr);

}  // namespace kx::rules

#endif  // KX_RULES_ADVANCED_PARAMS_H_
