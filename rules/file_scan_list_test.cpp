/*
 * Checks how rule lines are split, parsed and stored, and how the two lists differ on the same
 * rule file. The first tests work on bare lines: tables of cases go through the splitter, the
 * parser and the shortcuts that avoid a full parse, and one shortcut is compared with the parse it
 * replaces. The RuleListLoad tests write files into a temporary folder and pass a mask or a name
 * through one RuleFileReader, so the lines arrive decoded in either list. Expected counts and line
 * numbers there are worked out by hand from kRuleFile, so adding or moving a line in that text
 * changes several tests.
 */
#include "rules/file_scan_list.h"

#include <gtest/gtest.h>

#include <random>

#include "digests/digests.h"
#include "digests/hex.h"
#include "platform/file_system.h"
#include "rules/rule_catalogue.h"
#include "tests/support/temp_dir.h"

namespace kx::rules {
namespace {

// The fixture's reader and the tests that write containers both take their keys from here; with
// differing keys the reader could not decode what the tests encode.
IncludeFileKeys TestKeys() {
  return IncludeFileKeys(std::string(40, '\x11'), std::string(40, '\x22'), 7, 0x20);
}

// A line gets its RuleID from one of two sources: the number after a "0x" prefix, or else a CRC
// over its command and fields. Each row says which source applies, and the other one must leave no
// trace in the result.
TEST(SplitRuleLine, Identities) {
  struct Case {
    const char* line;
    const char* command;
    uint32_t calloran;
    uint32_t rdi_line;  // 0: computed below as the CRC of the line's parts
    // True for lines without a "0x" prefix: CalloranID is then 0 and RuleID equals RDILineID. When
    // false, RDILineID stays 0 and RuleID equals CalloranID.
    bool by_crc;
  };
  const Case cases[] = {
      {"0x00012345:File:\"d\",\"n\"", "File", 0x00012345, 0, false},
      {"File:\"d\",\"n\"", "File", 0, 0, true},
      // Fewer than eight digits: the eight characters after "0x" count,
      // colon and letters included, each non-digit as 0 ("1A:File:").
      {"0x1A:File:a,b", "File", digests::HexToInt32("1A:File:"), 0, false},
      // A capital X is no prefix: the command is "0X00012345".
      {"0X00012345:File:a,b", "0X00012345", 0, 0, true},
      {"no colon", "", 0, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const RuleLineParts parts = SplitRuleLine(c.line);
    EXPECT_EQ(parts.command, c.command);
    EXPECT_EQ(parts.CalloranID, c.calloran);
    if (c.by_crc) {
      // The CRC runs over a rebuilt text, not the line itself: "File:a,b" becomes
      // "File:RDIRule#a,b". A line without a colon has an empty command, so its text starts with
      // ":RDIRule#".
      const std::string crc_text =
          std::string(parts.command) + ":RDIRule#" + std::string(parts.field_text);
      EXPECT_EQ(parts.RDILineID, digests::HexToInt32(digests::CRC32OfStringHex(crc_text)));
      EXPECT_NE(parts.RDILineID, 0u);
      EXPECT_EQ(parts.RuleID, parts.RDILineID);
    } else {
      EXPECT_EQ(parts.RDILineID, 0u);
      EXPECT_EQ(parts.RuleID, c.calloran);
    }
    // With false as second argument the split must give the same command and fields but no
    // identity: RuleID is 0 even for the rows whose prefix would supply one.
    const RuleLineParts fast = SplitRuleLine(c.line, false);
    EXPECT_EQ(fast.command, parts.command);
    EXPECT_EQ(fast.field_text, parts.field_text);
    EXPECT_EQ(fast.RuleID, 0u);
  }
  // The loop builds its CRC text from the parts under test, so an error in the split could appear
  // on both sides. This check writes the whole text out as a literal.
  EXPECT_EQ(SplitRuleLine("File:a,b").RDILineID, digests::Crc32("File:RDIRule#a,b"));
}

// Covers the two field layouts. File and NTFile read description, name, parameters; DownloadFile
// and TempFile start at the name and get a fixed description. In the unquoted row "File:My File,x"
// the blank counts as a separator, so the fields are "My", "File" and "x", and "x" ends up as the
// parameter.
TEST(TFileScanItem, ParseRuleLine) {
  struct Case {
    const char* line;
    bool parses;
    const char* description;
    const char* raw_filename;
    const char* parameter;
  };
  const Case cases[] = {
      {"File:\"<$FILE_DATA>\",\"<$WINDIR>\\Malware.txt\",\"filesize=182,md5=83C3\"", true,
       "<$FILE_DATA>", "<$WINDIR>\\Malware.txt", "filesize=182,md5=83C3"},
      {"NTFile:d,n", true, "d", "n", ""},
      {"File:d,n,p,ignored", true, "d", "n", "p"},
      {"DownloadFile:setup.exe", true, "<$FILE_INSTALLER>", "*\\setup.exe", ""},
      {"TempFile:\"t.tmp\",\"md5=BB\"", true, "<$FILE_TEMP>", "*\\t.tmp", "md5=BB"},
      // Unquoted blanks split fields; quotes keep them.
      {"File:My File,x", true, "My", "File", "x"},
      {"File:\"My File\",x", true, "My File", "x", ""},
      {"File:\"only one\"", false, "", "", ""},
      {"DownloadFile:", false, "", "", ""},
      {"file:d,n", false, "", "", ""},
      {"RegyValue:d,HKLM,k,v", false, "", "", ""},
      {":: Product", false, "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    TFileScanItem rule;
    // Set before parsing because the product comes from the section, not from the line: the parse
    // must leave it alone whether it succeeds or not.
    rule.SetProduct("kept");
    EXPECT_EQ(rule.ParseRuleLine(c.line), c.parses);
    EXPECT_EQ(rule.Description(), c.description);
    EXPECT_EQ(rule.RawFilename(), c.raw_filename);
    EXPECT_EQ(rule.Parameter(), c.parameter);
    EXPECT_EQ(rule.Product(), "kept");
    // A line that is no rule must leave the item untouched, identities included; a fresh item has
    // RuleID 0.
    if (!c.parses) {
      EXPECT_EQ(rule.RuleID(), 0u);
    }
  }
}

TEST(TFileScanItem, RuleLinesShortTextsAndFilename) {
  TFileScanItem rule;
  ASSERT_TRUE(rule.ParseRuleLine("0x0000ABCD:File:\"<$FILE_DATA>\",\"<$WINDIR>\\x.exe\""));
  rule.SetProduct("Spy.One");
  rule.SetCategory("Spyware");
  EXPECT_EQ(rule.RuleLines(),
            "product=Spy.One\r\ndescription=<$FILE_DATA>\r\ncategory=Spyware\r\n"
            "ruleid=0000ABCD\r\nlevel=full\r\n");
  rule.SetLevel(dlSuspicious);
  EXPECT_TRUE(rule.RuleLines().ends_with("level=suspicious\r\n"));
  EXPECT_EQ(rule.DisplayName(), "<$FILE_DATA>");
  EXPECT_EQ(TFileScanItem().DisplayName(), "TFileScanItem");

  // Descriptions are cut to 255 characters: 300 go in, 255 are kept.
  rule.SetDescription(std::string(300, 'd'));
  EXPECT_EQ(rule.Description(), std::string(255, 'd'));

  // Resolved once, then kept.
  int calls = 0;
  // Stands in for the path tables: "<$WINDIR>" is exactly 9 characters, so replacing the first 9
  // leaves "\x.exe" behind the folder. The counter shows whether the second Filename() call came
  // from the cache.
  const PathExpander expand = [&calls](std::string_view text) {
    ++calls;
    std::string out(text);
    return out.replace(0, 9, "C:\\Windows");
  };
  EXPECT_EQ(rule.Filename(expand), "C:\\Windows\\x.exe");
  EXPECT_EQ(rule.Filename(expand), "C:\\Windows\\x.exe");
  EXPECT_EQ(calls, 1);
  // Without process-wide path variables a text stands for itself.
  EXPECT_EQ(rule.Filenames(), std::vector<std::string>{"<$WINDIR>\\x.exe"});
}

// FileRuleParameterOf takes a shorter way to the same answer as ParseRuleFields, so the parser
// serves as the reference: both must agree on which lines are file rules and on the exact
// parameter text. The fixed lines cover doubled quotes, an unclosed quote, empty last fields and
// short prefixes.
TEST(FileRuleParameterOf, AgreesWithTheFullParse) {
  std::vector<std::string> lines = {
      "File:\"d\",\"n\",\"filesize=5,md5=AA\"",
      "File:d,n",
      "File:d",
      "NTFile:d,n,\"a \"\"quoted\"\" value\",extra",
      "DownloadFile:setup.exe,\"md5=BB\"",
      "TempFile:t.tmp",
      "TempFile:",
      "0x0000BEEF:File:d,n,md5=01",
      "0x1A:File:d,n,md5=01",
      "file:d,n,md5=01",
      "HostRedirect:x",
      ":: Product",
      "File:d,n,\"unclosed, quote",
      "File:d,n,",
      "File:d,n, ",
      "File:\"\"\"\",\"\",\"\"\"\"",
  };
  // And lines cut from pieces that stress the comma text.
  std::mt19937 random(5);
  // The modulus in the loop below is the number of pieces, 10; change both together. The seed is
  // fixed, so a failing line comes back on the next run.
  const char* pieces[] = {"File:", "TempFile:", "d", "n", ",", " ", "\"", "\"\"", "md5=1", "x,y"};
  for (int i = 0; i < 2000; ++i) {
    std::string line;
    // The length is drawn once, when k is set: a draw of 0 to 8 gives 1 to 9 pieces, so no
    // generated line is empty.
    for (int k = random() % 9; k >= 0; --k) line += pieces[random() % 10];
    lines.push_back(line);
  }
  for (const std::string& line : lines) {
    SCOPED_TRACE(line);
    TFileScanItem rule;
    // Must live as long as `parameter`, whose view may point into it when the field holds doubled
    // quotes.
    std::string scratch;
    const std::optional<std::string_view> parameter = FileRuleParameterOf(line, scratch);
    // No value means "not a file rule", while an empty view means a file rule without parameters;
    // the two must not be mixed up.
    ASSERT_EQ(parameter.has_value(), rule.ParseRuleFields(line));
    if (parameter) {
      EXPECT_EQ(*parameter, rule.Parameter());
    }
  }
}

// The cut has a fixed length because a full prefix such as "0x00012345:" is 11 characters. In
// "0x1A:File:xNTFile:a" the same cut removes "0x1A:File:x" and leaves "NTFile:a", so the command
// read is NTFile. A line shorter than the cut gives an empty command.
TEST(RuleCommandOf, CutsElevenCharactersAfter0x) {
  const std::pair<const char*, const char*> cases[] = {
      {"File:a,b", "File"},
      {"0x00012345:NTFile:a,b", "NTFile"},
      {"0x1A:File:\"d\",\"n\"", ""},      // the cut eats into the fields; no ":" left
      {"0x1A:File:xNTFile:a", "NTFile"},  // stored, though parsing reads another command
      {"0X00012345:File:a", "0X00012345"},
      {"HostRedirect:h", "HostRedirect"},
      {"no colon", ""},
      {"0x", ""},
  };
  for (const auto& [line, command] : cases) {
    SCOPED_TRACE(line);
    EXPECT_EQ(RuleCommandOf(line), command);
  }
}

// Where a line ends is not stored but follows from the start of the next line or the end of the
// block, so an error at a block boundary shows up as a wrong length or as a neighbour's text.
TEST(TAlternativeFileScanList, LinesSurviveBlockBoundaries) {
  std::mt19937 random(7);
  std::vector<std::string> lines;
  TAlternativeFileScanList list;
  for (int i = 0; i < 4000; ++i) {
    // Lengths run from 0 to 1199, so empty lines occur too, and the letter changes with every
    // line, which makes text taken from a neighbour visible.
    std::string line(random() % 1200, static_cast<char>('a' + i % 26));
    if (i == 1500) line.assign(3 << 20, 'L');  // longer than a block
    list.Add(line);
    lines.push_back(std::move(line));
  }
  ASSERT_EQ(list.Count(), lines.size());
  // Reading back starts after the last Add, so early lines are checked once many later blocks
  // exist.
  for (size_t i = 0; i < lines.size(); ++i) ASSERT_EQ(list[i], lines[i]) << i;
  EXPECT_GE(list.MemoryBytes(), size_t{3} << 20);
  list.Clear();
  EXPECT_EQ(list.Count(), 0u);
  // Clear must give the memory back, not just reset the count: a single page of positions alone
  // takes 65536 * 8 bytes, far above this limit.
  EXPECT_LT(list.MemoryBytes(), size_t{1} << 10);
}

// A rule file with every kind of line, as both lists read it.
constexpr const char* kRuleFile =
    "// a rule file\r\n"
    "File:\"<$FILE_DATA>\",\"before.txt\",\"md5=11\"\r\n"
    ":: Spy.One|extra\r\n"
    "// {Cat:Spyware}\r\n"
    "// {Det:alice,2008-01-31}\r\n"
    "File:\"<$FILE_DATA>\",\"<$WINDIR>\\one.txt\",\"filesize=182,md5=AA\"\r\n"
    "0x00012345:NTFile:\"<$FILE_EXE>\",\"<$SYSDIR>\\one.exe\"\r\n"
    "File:\"only one field\"\r\n"
    "DownloadFile:setup.exe\r\n"
    "TempFile:\"t.tmp\",\"md5=BB\"\r\n"
    "HostRedirect:\"*.spy.example\",,killlocal\r\n"
    "HostRedirect:\r\n"
    "RegyValue:\"x\",HKLM,\"Software\\x\",\"v\"\r\n"
    "file:\"lower\",\"case.txt\"\r\n"
    "0x1A:File:\"short\",\"prefix.txt\"\r\n"
    "no colon here\r\n"
    "\r\n"
    ":: Ad.Two\r\n"
    "// {Det:bob}\r\n"
    "File:\"<$FILE_DATA>\",\"two.txt\",\"md5=CC\"\r\n";

// GoogleTest builds a new fixture for each test, so files that one test adds to the folder are not
// seen by the next.
class RuleListLoad : public ::testing::Test {
 protected:
  void SetUp() override { dir_.Write("Includes/rules.rdi", kRuleFile); }
  std::string Mask() const { return dir_.path() + "/Includes/*.rdi"; }

  testing::TempDir dir_;
  std::unique_ptr<platform::FileSystem> fs_ = platform::NewNativeFileSystem();
  // Declared after fs_ because it keeps a reference to the file system: members are built in this
  // order and destroyed in reverse, so the reference stays valid throughout.
  RuleFileReader reader_{*fs_, TestKeys()};
};

TEST_F(RuleListLoad, CollectionParsesRulesWithTheirSections) {
  TFileScanList list;
  list.LoadRuleFolder(reader_, Mask(), true);
  struct Expected {
    const char* raw_filename;
    const char* product;
    const char* category;
    const char* detective;
    const char* date;
  };
  // Before the first header the product is "Unknown". A header's product ends at "|", so "::
  // Spy.One|extra" gives "Spy.One".
  const Expected expected[] = {
      {"before.txt", "Unknown", "", "", ""},
      {"<$WINDIR>\\one.txt", "Spy.One", "Spyware", "alice", "2008-01-31"},
      {"<$SYSDIR>\\one.exe", "Spy.One", "Spyware", "alice", "2008-01-31"},
      {"*\\setup.exe", "Spy.One", "Spyware", "alice", "2008-01-31"},
      {"*\\t.tmp", "Spy.One", "Spyware", "alice", "2008-01-31"},
      {"prefix.txt", "Spy.One", "Spyware", "alice", "2008-01-31"},
      // The header clears the section; "{Det:" without a comma keeps the brace.
      {"two.txt", "Ad.Two", "", "bob}", ""},
  };
  ASSERT_EQ(list.Count(), std::size(expected));
  for (size_t i = 0; i < list.Count(); ++i) {
    SCOPED_TRACE(i);
    const TFileScanItem& rule = list.Items(i);
    EXPECT_EQ(rule.RawFilename(), expected[i].raw_filename);
    EXPECT_EQ(rule.Product(), expected[i].product);
    EXPECT_EQ(rule.Category(), expected[i].category);
    EXPECT_EQ(rule.Detective(), expected[i].detective);
    EXPECT_EQ(rule.Date(), expected[i].date);
  }
  EXPECT_EQ(list.Items(2).CalloranID(), 0x00012345u);
  // The collection accepts the short-prefix line because the parser still finds File behind it;
  // the line list drops the same line.
  EXPECT_EQ(list.Items(5).CalloranID(), digests::HexToInt32("1A:File:"));
  EXPECT_EQ(list.Items(3).Description(), "<$FILE_INSTALLER>");
  EXPECT_EQ(list.Items(3).Parameter(), "");

  ASSERT_EQ(list.Hosts().Count(), 1u);
  EXPECT_EQ(list.Hosts().Items(0).HostName(), "*.spy.example");
  EXPECT_EQ(list.Hosts().Items(0).Product(), "Spy.One");
  EXPECT_EQ(list.Hosts().Items(0).Category(), "Spyware");

  TFileScanList without_hosts;
  // Leaving out host rules must not change the file rules: still 7.
  without_hosts.LoadRuleFolder(reader_, Mask(), false);
  EXPECT_EQ(without_hosts.Count(), 7u);
  EXPECT_EQ(without_hosts.Hosts().Count(), 0u);
}

TEST_F(RuleListLoad, LineListKeepsFileRuleLinesAndHeaders) {
  TAlternativeFileScanList list;
  list.LoadRuleFolder(reader_, Mask(), true);
  const std::vector<std::string> expected = {
      "File:\"<$FILE_DATA>\",\"before.txt\",\"md5=11\"",
      ":: Spy.One|extra",
      "File:\"<$FILE_DATA>\",\"<$WINDIR>\\one.txt\",\"filesize=182,md5=AA\"",
      "0x00012345:NTFile:\"<$FILE_EXE>\",\"<$SYSDIR>\\one.exe\"",
      "File:\"only one field\"",
      "DownloadFile:setup.exe",
      "TempFile:\"t.tmp\",\"md5=BB\"",
      ":: Ad.Two",
      "File:\"<$FILE_DATA>\",\"two.txt\",\"md5=CC\"",
  };
  ASSERT_EQ(list.Count(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(list[i], expected[i]);
  // Also 7, as in the collection, but not the same 7: `File:"only one field"` is kept here for its
  // command word, while the "0x1A:" line is missing because the 11-character cut leaves it without
  // a colon.
  EXPECT_EQ(list.FileCount(), 7u);
  EXPECT_EQ(list.ProductCount(), 2u);
  ASSERT_EQ(list.Hosts().Count(), 1u);
  // Unlike the collection, this list passes the header text to host rules whole, "|extra"
  // included, and gives them no category.
  EXPECT_EQ(list.Hosts().Items(0).Product(), "Spy.One|extra");
  EXPECT_EQ(list.Hosts().Items(0).Category(), "");

  // A second load appends; Clear resets lines and counts, not the hosts.
  list.LoadRuleFolder(reader_, Mask(), true);
  EXPECT_EQ(list.Count(), 2 * expected.size());
  EXPECT_EQ(list.FileCount(), 14u);
  list.Clear();
  EXPECT_EQ(list.Count(), 0u);
  EXPECT_EQ(list.FileCount(), 0u);
  EXPECT_EQ(list.ProductCount(), 0u);
  EXPECT_EQ(list.Hosts().Count(), 2u);
  list.Hosts().Clear();
  // Loading after Clear has to count from zero again; counts left over would give 14 and 4.
  list.LoadRuleFolder(reader_, Mask(), true);
  EXPECT_EQ(list.FileCount(), 7u);
  EXPECT_EQ(list.ProductCount(), 2u);
}

TEST_F(RuleListLoad, ReportsIgnoredLinesWithReasons) {
  TAlternativeFileScanList list;
  RuleLoadReport report;
  report.collect_ignored_lines = true;
  list.LoadRuleFolder(reader_, Mask(), true, &report);
  const std::string file = dir_.path() + "/Includes/rules.rdi";
  const std::vector<std::pair<size_t, std::string>> expected = {
      {8, "too few fields: File needs at least 2"},
      {12, "too few fields: HostRedirect needs at least 1"},
      {13, "command \"RegyValue\" is not one the scanner reads"},
      {14, "command \"file\" in the wrong letter case: write File"},
      {15,
       "bad prefix: an identity prefix is \"0x\" (lower-case x), eight hexadecimal digits "
       "and \":\""},
      {16, "no \":\""},
  };
  ASSERT_EQ(report.ignored_lines.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(report.ignored_lines[i].file, file);
    EXPECT_EQ(report.ignored_lines[i].line_number, expected[i].first);
    EXPECT_EQ(report.ignored_lines[i].reason, expected[i].second);
  }
  EXPECT_EQ(report.ignored_lines[0].text, "File:\"only one field\"");
  EXPECT_TRUE(report.unreadable_files.empty());
}

TEST_F(RuleListLoad, UnreadableFileIsSkippedAndRecorded) {
  dir_.Write("Includes/broken.rdi", "ab");  // too short for an include file
  dir_.Write("Includes/empty-rules.rdi", "// {Cat:Test}\r\n:: Only.Header\r\n");
  dir_.Write("Includes/notes.txt", "File:d,n,md5=00");  // not selected by the mask

  RuleLoadReport report;
  TAlternativeFileScanList lines;
  lines.LoadRuleFolder(reader_, Mask(), true, &report);
  EXPECT_EQ(lines.FileCount(), 7u);
  // Two headers come from rules.rdi and one from empty-rules.rdi.
  EXPECT_EQ(lines.ProductCount(), 3u);  // a file of headers still counts them
  ASSERT_EQ(report.unreadable_files.size(), 1u);
  EXPECT_EQ(report.unreadable_files[0].file, dir_.path() + "/Includes/broken.rdi");
  EXPECT_NE(report.unreadable_files[0].reason.find("broken.rdi"), std::string::npos);

  TFileScanList rules;
  rules.LoadRuleFolder(reader_, Mask(), true);  // no report: silently skipped
  EXPECT_EQ(rules.Count(), 7u);
  // A file that does not exist adds nothing and is no problem.
  RuleLoadReport missing;
  rules.LoadRuleFile(reader_, dir_.path() + "/Includes/gone.rdi", true, &missing);
  EXPECT_EQ(rules.Count(), 7u);
  EXPECT_TRUE(missing.unreadable_files.empty());
}

TEST_F(RuleListLoad, FileThatFailsPartWayAddsNothing) {
  // Lines, host rules and ignored-line notes of a container that is cut
  // short reach the list before the end shows the damage; they go again.
  // Random digests keep the body large (several MB, decrypted ahead on a
  // thread of its own) however well the rest compresses.
  std::mt19937_64 random(3);
  // Two random 32-bit numbers as hexadecimal text, which compression can hardly shrink.
  auto digest = [&] {
    return digests::Int32ToHex(static_cast<uint32_t>(random())) +
           digests::Int32ToHex(static_cast<uint32_t>(random()));
  };
  std::vector<std::string> big;
  // Each round adds one line for each thing a failed load has to undo: a product header, a file
  // rule, a host rule and a line that is reported as ignored.
  for (int i = 0; i < 60000; ++i) {
    big.push_back(":: Cut." + digest());
    big.push_back("File:d,cut" + std::to_string(i) + ".exe,md5=" + digest() + digest());
    big.push_back("HostRedirect:cut" + digest() + ".example");
    big.push_back("Unknown:x" + digest());
  }
  std::string container = EncodeContainer(big, TestKeys());
  // Encoded with the right keys and then halved, so the start decodes normally and the failure
  // comes only once lines have been delivered.
  container.resize(container.size() / 2);
  ASSERT_GT(container.size(), size_t{3} << 19);  // well past what is decrypted in line
  dir_.Write("Includes/cut.rdi", container);

  RuleLoadReport report;
  report.collect_ignored_lines = true;
  TAlternativeFileScanList lines;
  // The folder also holds the intact rules.rdi. Undoing the cut file must go back to the state
  // before that file, not to an empty list, whichever of the two is read first.
  lines.LoadRuleFolder(reader_, Mask(), true, &report);
  TAlternativeFileScanList alone;
  alone.LoadRuleFile(reader_, dir_.path() + "/Includes/rules.rdi", true);
  ASSERT_EQ(lines.Count(), alone.Count());
  for (size_t i = 0; i < lines.Count(); ++i) EXPECT_EQ(lines[i], alone[i]);
  EXPECT_EQ(lines.FileCount(), alone.FileCount());
  EXPECT_EQ(lines.ProductCount(), alone.ProductCount());
  EXPECT_EQ(lines.Hosts().Count(), alone.Hosts().Count());
  ASSERT_EQ(report.unreadable_files.size(), 1u);
  EXPECT_EQ(report.unreadable_files[0].file, dir_.path() + "/Includes/cut.rdi");
  // Notes about rules.rdi may stay in the report; those made while reading the cut file must be
  // gone.
  for (const IgnoredRuleLine& ignored : report.ignored_lines) {
    EXPECT_FALSE(ignored.text.starts_with("Unknown:x"));
  }
}

// The other files here are plain text; this one is an encoded container read through the same
// reader. It is loaded by name, so rules.rdi adds nothing to the count.
TEST_F(RuleListLoad, ReadsEncryptedContainers) {
  const std::vector<std::string> lines = {":: Packed", "File:d,packed.exe,md5=00"};
  WriteContainerFile(dir_.path() + "/Includes/packed.rdi", lines, TestKeys());
  TAlternativeFileScanList list;
  list.LoadRuleFile(reader_, dir_.path() + "/Includes/packed.rdi", true);
  ASSERT_EQ(list.Count(), 2u);
  EXPECT_EQ(list[1], "File:d,packed.exe,md5=00");
}

// Tools describe each command by LoaderUseOfCommand: it must be what both
// lists do with a line of that command.
TEST_F(RuleListLoad, LoaderUseOfCommandIsWhatTheListsLoad) {
  std::string text;
  for (const TValidRdiCommand& command : ValidRdiCommands) {
    // Three fields are enough for every command the lists load, so no line is lost for having too
    // few and the command word alone decides.
    text += std::string(command.Name) + ":a,b,c\r\n";
  }
  // Replaces the fixture's rule file, so the counts below come from these lines alone.
  dir_.Write("Includes/rules.rdi", text);
  TAlternativeFileScanList lines;
  lines.LoadRuleFile(reader_, dir_.path() + "/Includes/rules.rdi", true);
  TFileScanList collection;
  collection.LoadRuleFile(reader_, dir_.path() + "/Includes/rules.rdi", true);
  size_t file_rules = 0, host_rules = 0;
  for (const TValidRdiCommand& command : ValidRdiCommands) {
    const CommandUse use = LoaderUseOfCommand(command.Name);
    // The comparison is 0 or 1, so this counts the commands of each use.
    file_rules += use == CommandUse::kFileRule;
    host_rules += use == CommandUse::kHostRule;
  }
  EXPECT_EQ(lines.FileCount(), file_rules);
  EXPECT_EQ(collection.Count(), file_rules);
  EXPECT_EQ(lines.Hosts().Count(), host_rules);
  EXPECT_EQ(collection.Hosts().Count(), host_rules);
  // The checks above compare totals; these pin down single commands, including that the letter
  // case matters.
  EXPECT_EQ(LoaderUseOfCommand("TempFile"), CommandUse::kFileRule);
  EXPECT_EQ(LoaderUseOfCommand("HostRedirect"), CommandUse::kHostRule);
  EXPECT_EQ(LoaderUseOfCommand("file"), CommandUse::kIgnored);
}

}  // namespace
}  // namespace kx::rules
