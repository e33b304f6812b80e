/*
 * Tests the selection of folder entries by mask, mostly against a fake file system whose entries
 * and their order are known. The three mask forms run through FindFilesByMask and
 * ListFolderEntries, which take the folder from the mask, list it and filter the entries. Two
 * tables check the folder part and the name matching by themselves, and a last test repeats the
 * search on a real folder.
 */
#include "matching/file_masks.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "matching/regex.h"
#include "tests/support/fake_file_system.h"
#include "tests/support/temp_dir.h"

namespace kx::matching {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

platform::DirEntry File(std::string name) { return {std::move(name), false, 1}; }
platform::DirEntry Folder(std::string name) { return {std::move(name), true, 0}; }

class FileMasksTest : public ::testing::Test {
 protected:
  // The entries are unsorted and ElementsAre compares order too, so results are held to the order
  // of the listing. The folder old.rdi has a name that the file masks would pick if the kind were
  // not checked.
  FileMasksTest() {
    fs_.AddFolder("C:\\KX\\Includes\\",
                  {File("b.rdi"), File("QA Tests.rdi"), Folder("old.rdi"), File("README"),
                   File("\t padded.rdi"), File("spaced.rdi  "), File("a.RDI"),
                   File("notes.rdi.txt"), Folder("archive")});
  }
  // googletest builds a new fixture for each test, so folders added and listings recorded in one
  // test do not reach another.
  testing::FakeFileSystem fs_;
};

TEST_F(FileMasksTest, PlainMaskMatchesNamesAsADirectorySearch) {
  // The search sees names as stored ("spaced.rdi  " does not end in ".rdi");
  // what it finds is trimmed.
  EXPECT_THAT(FindFilesByMask(fs_, "C:\\KX\\Includes\\*.rdi"),
              ElementsAre("C:\\KX\\Includes\\b.rdi", "C:\\KX\\Includes\\QA Tests.rdi",
                          "C:\\KX\\Includes\\padded.rdi", "C:\\KX\\Includes\\a.RDI"));
  // "*.*" is every name, also one without a dot.
  EXPECT_THAT(FindFilesByMask(fs_, "C:\\KX\\Includes\\*.*"),
              ElementsAre("C:\\KX\\Includes\\b.rdi", "C:\\KX\\Includes\\QA Tests.rdi",
                          "C:\\KX\\Includes\\README", "C:\\KX\\Includes\\padded.rdi",
                          "C:\\KX\\Includes\\spaced.rdi", "C:\\KX\\Includes\\a.RDI",
                          "C:\\KX\\Includes\\notes.rdi.txt"));
  EXPECT_THAT(FindFilesByMask(fs_, "C:\\KX\\Includes\\?.rdi"),
              ElementsAre("C:\\KX\\Includes\\b.rdi", "C:\\KX\\Includes\\a.RDI"));
}

TEST_F(FileMasksTest, PrefixedMaskComparesTheFullPath) {
  // Wildcards over the whole path, case ignored; names are trimmed before
  // they are compared. "*.*" needs a dot here.
  EXPECT_THAT(FindFilesByMask(fs_, "<wc>C:\\KX\\Includes\\*.RDI"),
              ElementsAre("C:\\KX\\Includes\\b.rdi", "C:\\KX\\Includes\\QA Tests.rdi",
                          "C:\\KX\\Includes\\padded.rdi", "C:\\KX\\Includes\\spaced.rdi",
                          "C:\\KX\\Includes\\a.RDI"));
  std::vector<std::string> dotted = FindFilesByMask(fs_, "<wc>C:\\KX\\Includes\\*.*");
  // Of the seven files only README has no dot, which leaves six.
  EXPECT_EQ(std::count(dotted.begin(), dotted.end(), "C:\\KX\\Includes\\README"), 0);
  EXPECT_EQ(dotted.size(), 6u);
  EXPECT_THAT(FindFilesByMask(fs_, "<substr>C:\\KX\\Includes\\qa"),
              ElementsAre("C:\\KX\\Includes\\QA Tests.rdi"));
  // The left operand is the whole text C:\KX\Includes\a, which keeps QA Tests.rdi out; the
  // subfolder archive would fit it but is no file.
  EXPECT_THAT(FindFilesByMask(fs_, "<bool>C:\\KX\\Includes\\a OR .txt"),
              ElementsAre("C:\\KX\\Includes\\a.RDI", "C:\\KX\\Includes\\notes.rdi.txt"));
}

TEST_F(FileMasksTest, RegularExpressionMaskIsSearchedInTheFullPath) {
  // Matching part of the path is enough: the search is not anchored.
  EXPECT_THAT(FindFilesByMask(fs_, "<regexpr>C:\\\\KX\\\\Includes\\\\[ab]\\."),
              ElementsAre("C:\\KX\\Includes\\b.rdi", "C:\\KX\\Includes\\a.RDI"));
  // Names are trimmed before the search, so "$" finds the end of spaced.rdi right after its
  // extension.
  EXPECT_THAT(FindFilesByMask(fs_, "<regexpr>C:\\\\KX\\\\Includes\\\\.*\\.rdi$"),
              ElementsAre("C:\\KX\\Includes\\b.rdi", "C:\\KX\\Includes\\QA Tests.rdi",
                          "C:\\KX\\Includes\\padded.rdi", "C:\\KX\\Includes\\spaced.rdi",
                          "C:\\KX\\Includes\\a.RDI"));
  // The unclosed group is noticed only when a path is compared, so this check needs a folder with
  // at least one file.
  EXPECT_THROW(FindFilesByMask(fs_, "<regexpr>C:\\\\KX\\\\Includes\\\\(.rdi"), RegexError);
}

TEST_F(FileMasksTest, ListFolderEntriesChoosesKindsAndNameForm) {
  EXPECT_THAT(ListFolderEntries(fs_, "C:\\KX\\Includes\\*", false, true, NameForm::kBareName),
              ElementsAre("old.rdi", "archive"));
  EXPECT_THAT(
      ListFolderEntries(fs_, "<wc>C:\\KX\\Includes\\*.rdi", true, true, NameForm::kBareName),
      ElementsAre("b.rdi", "QA Tests.rdi", "old.rdi", "padded.rdi", "spaced.rdi", "a.RDI"));
  EXPECT_THAT(ListFolderEntries(fs_, "C:\\KX\\Includes\\*", false, false, NameForm::kFullPath),
              IsEmpty());
}

TEST_F(FileMasksTest, MissingFolderGivesEmptyList) {
  EXPECT_THAT(FindFilesByMask(fs_, "C:\\KX\\Missing\\*.rdi"), IsEmpty());
  EXPECT_THAT(FindFilesByMask(fs_, "<wc>C:\\KX\\Missing\\*.rdi"), IsEmpty());
  EXPECT_THAT(FindFilesByMask(fs_, "<regexpr>C:\\\\KX\\\\Missing\\\\"), IsEmpty());
  // This folder exists, but the empty name pattern fits only an empty name.
  EXPECT_THAT(FindFilesByMask(fs_, "C:\\KX\\Includes\\"), IsEmpty());  // no name part
}

TEST_F(FileMasksTest, MaskWithoutFolderListsTheCurrentFolder) {
  fs_.AddFolder(".", {File("x.rdi")});
  // "." is only what gets listed; it is not put in front of the name, so the result is x.rdi and
  // not ./x.rdi.
  EXPECT_THAT(FindFilesByMask(fs_, "*.rdi"), ElementsAre("x.rdi"));
  EXPECT_THAT(fs_.Listed(), ElementsAre("."));
}

// In the row for C:\\a\\\.b the last "\\" pair ends after seven characters; undoing the escapes in
// those seven gives C:\a\, and the escaped dot belongs to the name.
TEST(MaskFolderTest, Table) {
  const struct {
    std::string_view mask;
    // Includes the closing separator, because ListFolderEntries appends names directly and, for a
    // plain mask, starts the name pattern at this length.
    std::string_view folder;
  } cases[] = {
      {"C:\\KX\\Includes\\*.rdi", "C:\\KX\\Includes\\"},
      {"C:*.rdi", "C:"},
      {"*.rdi", ""},
      {"/opt/kx/Includes\\*.rdi", "/opt/kx/Includes\\"},
      {"/srv/rules/*.rdi", "/srv/rules/"},
      {"<wc>C:\\KX\\Includes\\*.rdi", "C:\\KX\\Includes\\"},
      {"<substr>C:\\KX\\Includes\\qa", "C:\\KX\\Includes\\"},
      {"<bm>C:\\KX\\x>y", "C:\\KX\\"},
      {"<no closing bracket\\x", "<no closing bracket\\"},
      {"<regexpr>C:\\\\KX\\\\Includes\\\\.*\\.rdi$", "C:\\KX\\Includes\\"},
      // Folders from path variables arrive with ".", "(" and ")" escaped.
      {"<regexpr>C:\\\\Program Files \\(x86\\)\\\\KX\\.2\\\\.*", "C:\\Program Files (x86)\\KX.2\\"},
      // Escapes are read in pairs: "\\\." is a backslash and a dot.
      {"<regexpr>C:\\\\a\\\\\\.b", "C:\\a\\"},
      {"<regexpr>/opt/kx/Includes/.*\\.rdi$", "/opt/kx/Includes/"},
      {"<regexpr>.*\\.rdi", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mask);
    EXPECT_EQ(MaskFolder(c.mask), c.folder);
  }
}

// "readme.*" fits README on a second try: the whole pattern needs a dot, so it is tried again as
// "readme", which still rules out READMEX.
TEST(MatchesDirectorySearchTest, Table) {
  const struct {
    std::string_view name;
    std::string_view pattern;
    bool expected;
  } cases[] = {
      {"x.rdi", "*.rdi", true},
      {"X.RDI", "*.rdi", true},
      {"x.rdi.bak", "*.rdi", false},
      {"x.rdix", "*.rdi", false},
      {"a.b.c", "*.c", true},
      {"README", "*.*", true},
      {"README", "readme.*", true},
      {"README.txt", "readme.*", true},
      {"READMEX", "readme.*", false},
      {"ab", "a?", true},
      {"abc", "a?", false},
      {"", "*", true},
      {"x", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.name << " against " << c.pattern);
    EXPECT_EQ(MatchesDirectorySearch(c.name, c.pattern), c.expected);
  }
}

TEST(FileMasksNativeTest, ListsARealFolder) {
  kx::testing::TempDir dir;
  dir.Write("Includes/one.rdi", "1");
  dir.Write("Includes/Two.RDI", "2");
  dir.Write("Includes/other.txt", "3");
  dir.MakeDir("Includes/folder.rdi");
  const auto fs = platform::NewNativeFileSystem();
  // The closing slash makes the masks below list Includes itself; without it the folder part would
  // end before that name.
  const std::string folder = dir.path() + "/Includes/";

  std::vector<std::string> plain = FindFilesByMask(*fs, folder + "*.rdi");
  // A real folder promises no order of entries, hence the sort; it goes by byte value, which puts
  // Two.RDI before one.rdi.
  std::sort(plain.begin(), plain.end());
  EXPECT_THAT(plain, ElementsAre(folder + "Two.RDI", folder + "one.rdi"));

  std::vector<std::string> prefixed = FindFilesByMask(*fs, "<wc>" + folder + "*.RDI");
  std::sort(prefixed.begin(), prefixed.end());
  EXPECT_EQ(prefixed, plain);
}

}  // namespace
}  // namespace kx::matching
