/*
 * Checks how a rule's parameter list is tested against a file size, stripped of its size entries
 * and put to a check library. Table rows run under a SCOPED_TRACE that names the row, and a call
 * that rewrites its string is judged by the text it leaves as well as by its answer. The library
 * call runs against a recording fake, which shows the entry point and arguments chosen. Sizes are
 * plain numbers and "/f" is only passed along, so no file is read.
 */
#include "rules/advanced_params.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "tests/support/fake_check_library.h"

namespace kx::rules {
namespace {

using testing::RecordingCheckLibrary;

struct SizeCase {
  const char* parameters;
  int64_t size;
  bool holds;
  // The whole text expected after the call, on failure too, where size entries behind the failing
  // one are already gone.
  const char* written_back;
};

TEST(CheckFileSize, TestsSizeEntriesAndWritesTheRestBack) {
  // A name ends at the first "=", so "filesize>=100" is the name "filesize>" with the value 100.
  // At size 99 the walk from the end first erases "filesize<=200", which holds, then stops at
  // "filesize>=100"; at 201 the last size entry fails first and nothing is erased. The row with
  // 4294967295 guards the signed widening: -1 taken as an unsigned 32-bit number would equal that
  // size and the test would hold.
  const SizeCase cases[] = {
      // No size name anywhere: untouched, whatever its form.
      {"", 0, true, ""},
      {"md5=AB  crc32=CD", 5, true, "md5=AB  crc32=CD"},
      {"FileSize=10,md5=AB", 11, true, "FileSize=10,md5=AB"},  // names are case-sensitive
      // The three spellings of each test.
      {"filesize=182", 182, true, ""},
      {"filesize=182", 181, false, "filesize=182"},
      {"file.size=10,md5=AB", 11, false, "file.size=10,md5=AB"},
      {"size[file]=10,md5=AB", 10, true, "md5=AB"},
      {"size[file]!=10,md5=AB", 10, false, "size[file]!=10,md5=AB"},
      {"file.size!=10,md5=AB", 11, true, "md5=AB"},
      {"filesize>=100,filesize<=200,md5=AB", 100, true, "md5=AB"},
      {"filesize>=100,filesize<=200,md5=AB", 200, true, "md5=AB"},
      {"filesize>=100,filesize<=200,md5=AB", 99, false, "filesize>=100,md5=AB"},
      {"filesize>=100,filesize<=200,md5=AB", 201, false, "filesize>=100,filesize<=200,md5=AB"},
      // Values: hexadecimal forms, a sign, and 0 for what does not convert.
      {"filesize=$B6,md5=AB", 182, true, "md5=AB"},
      {"filesize=0xb6,md5=AB", 182, true, "md5=AB"},
      {"filesize=abc,md5=AB", 0, true, "md5=AB"},
      {"filesize=abc,md5=AB", 1, false, "filesize=abc,md5=AB"},
      {"filesize>=abc,md5=AB", 123456, true, "md5=AB"},
      {"filesize=,md5=AB", 0, true, "md5=AB"},
      {"filesize=2147483648,md5=AB", 0, true, "md5=AB"},  // beyond 32 bits signed
      {"filesize>=-1,md5=AB", 0, true, "md5=AB"},         // widened with its sign
      {"filesize<=-1,md5=AB", 4294967295, false, "filesize<=-1,md5=AB"},
      // From the last entry to the first; the entries removed before a
      // failure stay removed.
      {"filesize=1,md5=AB,filesize<=10", 3, false, "filesize=1,md5=AB"},
      // A size name inside another name, or an entry without "=": no size
      // entry, but the list is rewritten in the joined form.
      {"md5=AB  crc32=CD,xfilesize=3", 0, true, "md5=AB,crc32=CD,xfilesize=3"},
      {"filesize,md5=AB", 7, true, "filesize,md5=AB"},
      {"filesize>100,md5=AB", 5, true, "filesize>100,md5=AB"},  // the name is "filesize>100"
      // Entries that need quotes get them; order never changes.
      {"\"textinstream=a b\",filesize=3,crc32=CD", 3, true, "\"textinstream=a b\",crc32=CD"},
      {"\"\",filesize=3", 3, true, "\"\""},
  };
  for (const SizeCase& c : cases) {
    SCOPED_TRACE(std::string(c.parameters) + " @ " + std::to_string(c.size));
    std::string parameters = c.parameters;
    EXPECT_EQ(CheckFileSize(parameters, c.size), c.holds);
    EXPECT_EQ(parameters, c.written_back);
  }
}

// Tools list these names as the ones the service tests itself.
TEST(SizeEntryNames, AreExactlyTheNamesOfSizeTests) {
  const std::vector<std::string> names = SizeEntryNames();
  // Three spellings times four suffixes, the empty suffix included.
  EXPECT_EQ(names.size(), 12u);
  for (const std::string& name : names) EXPECT_NE(SizeTestOfName(name), SizeTest::kNone) << name;
  EXPECT_NE(std::find(names.begin(), names.end(), "file.size<"), names.end());
  // The "=" is the separator and never part of a split name, so ">" alone is the suffix.
  EXPECT_EQ(SizeTestOfName("filesize>="), SizeTest::kNone);
}

TEST(HasContentParameter, ShortNamesAsSubstrings) {
  // The search covers values as well as names, so a false row must be free of the words on both
  // sides of "=". "exists[export]" stays false because the word is "exportfunc".
  const std::pair<const char*, bool> cases[] = {
      {"md5=83C36C493D7A254F9DE2ED63B3F92548", true},
      {"vermd5=83C36C493D7A254F9DE2ED63B3F92548", true},
      {"crc32=0A1B2C3D", true},
      {"bininstream=4D5A", true},
      {"textinstream=abc", true},
      {"exportfunc=Install", true},
      {"authx509=O:Bad Corp", true},
      {"findtext[searcharea]=abc", false},
      {"findbinary[searcharea]=4D5A", false},
      {"exists[export]=Install", false},
      {"MD5=83C36C493D7A254F9DE2ED63B3F92548", false},
      {"filetype=pe,verfield=CompanyName|Bad", false},
      {"", false},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(HasContentParameter(text), expected);
  }
}

TEST(QuestionForLibrary, SizeFirstThenAnEmptyListThenAContentWord) {
  struct Case {
    std::string rule_parameter;
    int64_t size;
    LibraryQuestion question;
    std::string asked;
  };
  // Emptiness is judged on the rule's own text: "filesize=5" at size 5 leaves nothing to ask, yet
  // gives kNoContentWord, not kEmptyList.
  const Case cases[] = {
      {"filesize=5,md5=AB", 5, LibraryQuestion::kAsked, "md5=AB"},
      {"filesize=5,md5=AB", 6, LibraryQuestion::kSizeDoesNotHold, ""},
      {"", 5, LibraryQuestion::kEmptyList, ""},
      {"filesize=5", 5, LibraryQuestion::kNoContentWord, ""},
      {"company=X", 5, LibraryQuestion::kNoContentWord, "company=X"},
      {"crc32=0A,filesize>=1", 9, LibraryQuestion::kAsked, "crc32=0A"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule_parameter + " " + std::to_string(c.size));
    // Starts non-empty to show that old text is replaced, even for an empty rule.
    std::string parameters = "left over";
    EXPECT_EQ(QuestionForLibrary(c.rule_parameter, c.size, parameters), c.question);
    if (c.question != LibraryQuestion::kSizeDoesNotHold) {
      EXPECT_EQ(parameters, c.asked);
    }
  }
}

TEST(RunAdvancedCheck, PrefersTheExtendedEntryPoint) {
  RecordingCheckLibrary both;
  // Without a digest, content or facts, the plain AdvancedCheckEx is the only extended form that
  // can be chosen.
  both.answer = [](const std::string&, const std::string&) { return true; };
  EXPECT_TRUE(RunAdvancedCheck(&both, 2, "/f", "md5=AB"));
  EXPECT_EQ(both.calls, (std::vector<RecordingCheckLibrary::Call>{{"/f", "md5=AB", 2}}));

  RecordingCheckLibrary plain_only(true, false);
  EXPECT_FALSE(RunAdvancedCheck(&plain_only, 2, "/f", "md5=AB"));
  // AdvancedCheck takes no scanner id, so the record holds -1 instead of the 2 passed in.
  EXPECT_EQ(plain_only.calls, (std::vector<RecordingCheckLibrary::Call>{{"/f", "md5=AB", -1}}));

  RecordingCheckLibrary neither(false, false);
  EXPECT_FALSE(RunAdvancedCheck(&neither, 2, "/f", "md5=AB"));
  EXPECT_TRUE(neither.calls.empty());
  EXPECT_FALSE(RunAdvancedCheck(nullptr, 2, "/f", "md5=AB"));
}

}  // namespace
}  // namespace kx::rules
