#include "rules/rule_catalogue.h"

#include <gtest/gtest.h>

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "rules/comma_text.h"

namespace kx::rules {
namespace {

TEST(RuleCatalogue, CommandRowsAtTheirIndexes) {
  const struct {
    size_t row;
    std::string_view name, group;
    int32_t min, max, file_name, adv_file, adv_registry, adv_build, description, tag;
  } cases[] = {
      {0, "NoOp", "Files", 1, 99, -1, 0, -1, 0, -1, 0},
      {7, "BrowserHelperEx", "Registry", 2, 2, -1, 1, -1, 1, -1, 15},
      {14, "DownloadFile", "Files", 1, 2, 0, 1, -1, 1, -1, 1},
      {15, "File", "Files", 2, 3, 1, 2, -1, 2, 0, 1},
      {17, "HostRedirect", "Special File Formats", 1, 4, -1, -1, -1, 3, -1, 1},
      {19, "IELinks", "Registry", 1, 2, -1, -1, -1, 1, -1, 83},
      {27, "NTFile", "Files", 2, 3, 1, 2, -1, 2, 0, 1},
      {34, "RegyChange", "Registry", 4, 6, -1, 5, 4, 4, 0, 1},
      {43, "StripADS", "Files", 5, 5, 1, 3, -1, 3, 0, 4},
      {48, "TempFile", "Files", 1, 2, 0, 1, -1, 1, -1, 11},
      {56, "Winsock", "Windows API", 2, 4, 1, -1, -1, 3, -1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto& row = ValidRdiCommands[c.row];
    EXPECT_EQ(row.Name, c.name);
    EXPECT_EQ(row.Group, c.group);
    EXPECT_EQ(std::vector<int32_t>({row.MinFields, row.MaxFields, row.FileNameField,
                                    row.AdvancedFileField, row.AdvancedRegistryField,
                                    row.AdvancedBuildField, row.DescriptionField, row.Tag}),
              std::vector<int32_t>({c.min, c.max, c.file_name, c.adv_file, c.adv_registry,
                                    c.adv_build, c.description, c.tag}));
  }
  EXPECT_EQ(
      ValidRdiCommands[15].Example,
      R"(File:"<$FILE_DATA>","<$WINDIR>\Malware.txt","filesize=182,md5=83C36C493D7A254F9DE2ED63B3F92548")");
  EXPECT_EQ(ValidRdiCommands[15].Help,
            "File is the regular command to detect any files on your system.");
  EXPECT_EQ(ValidRdiCommands[48].Example, "n/a");
  EXPECT_EQ(ValidRdiCommands[35].Name, "RegyFix");
  EXPECT_EQ(ValidRdiCommands[35].Example, "");
  EXPECT_EQ(ValidRdiCommands[44].Syntax,
            "<description(string)>,<folder ame(string)>[,advanced build parameters]");
}

// Every example is a rule line of its own command with a field count the
// command allows, and its advanced file parameters are catalogue names.
TEST(RuleCatalogue, CommandRowsAreConsistent) {
  const std::set<std::string_view> groups = {"Files", "Registry", "Special File Formats",
                                             "Windows API"};
  std::set<std::string_view> names;
  for (const auto& row : ValidRdiCommands) {
    SCOPED_TRACE(row.Name);
    EXPECT_TRUE(names.insert(row.Name).second) << "duplicate command";
    EXPECT_TRUE(groups.count(row.Group));
    EXPECT_LE(row.MinFields, row.MaxFields);
    EXPECT_EQ(row.UnusedField1, kNoField);
    EXPECT_EQ(row.UnusedField2, kNoField);
    for (int32_t index : {row.FileNameField, row.AdvancedFileField, row.AdvancedRegistryField,
                          row.AdvancedBuildField, row.DescriptionField}) {
      EXPECT_GE(index, kNoField);
      EXPECT_LT(index, row.MaxFields);
    }
    EXPECT_FALSE(row.Syntax.empty());
    EXPECT_FALSE(row.Help.empty());
    if (row.Example.empty() || row.Example == "n/a") continue;

    const std::string prefix = std::string(row.Name) + ":";
    ASSERT_EQ(row.Example.substr(0, prefix.size()), prefix);
    const auto fields = SplitCommaText(row.Example.substr(prefix.size()));
    EXPECT_GE(static_cast<int32_t>(fields.size()), row.MinFields);
    EXPECT_LE(static_cast<int32_t>(fields.size()), row.MaxFields);
    if (row.AdvancedFileField == kNoField ||
        static_cast<size_t>(row.AdvancedFileField) >= fields.size()) {
      continue;
    }
    for (const auto& entry : SplitCommaText(fields[static_cast<size_t>(row.AdvancedFileField)])) {
      const std::string name = entry.substr(0, entry.find('='));
      EXPECT_NE(FindAdvancedParam(name), nullptr) << name;
    }
  }
}

TEST(RuleCatalogue, ParameterGroupsRunInOrder) {
  std::vector<std::pair<std::string_view, int>> runs;
  for (const auto& row : ValidAdvancedParams) {
    if (runs.empty() || runs.back().first != row.Group) runs.emplace_back(row.Group, 0);
    ++runs.back().second;
  }
  const std::vector<std::pair<std::string_view, int>> expected = {
      {"Basic Attributes", 13},
      {"File Hashes", 4},
      {"Binary Anywhere Matching", 10},
      {"Flow Control", 17},
      {"Flow Control (Environment)", 5},
      {"Debugging", 3},
      {"Portable Executable (Header)", 6},
      {"Portable Executable (Exports)", 5},
      {"Portable Executable (Sections)", 16},
      {"Portable Executable (Resources)", 12},
      {"Portable Executable (Versions)", 6},
      {"Authenticity", 5},
      {"Special File Formats", 5},
      {"Z... notation outdated", 34},
  };
  EXPECT_EQ(runs, expected);
}

TEST(RuleCatalogue, TellingParameterRows) {
  const struct {
    size_t row;
    std::string_view name, group;
    int32_t min, max;
    std::string_view syntax, pattern, help;
  } cases[] = {
      {3, "size[file]", "Basic Attributes", 1, -1, "<size(int)>", "[0-9]+",
       "Defines which size the scanned file must have."},
      {4, "size[file]>", "Basic Attributes", 1, -1, "<size(int)>", "[0-9]*",
       "Defines which minimum size the scanned file must have."},
      {5, "size[file]<", "Basic Attributes", 1, -1, "<size(int)>", "[0-9]*",
       "Defines which maximum size the scanned file must have."},
      {107, "filesize", "Z... notation outdated", 1, -1, "<size(int)>", "[0-9]*",
       "Defines which size the scanned file must have."},
      {108, "filesize>", "Z... notation outdated", 1, -1, "<size(int)>", "[0-9]*",
       "Defines which minimum size the scanned file must have."},
      {109, "filesize<", "Z... notation outdated", 1, -1, "<size(int)>", "[0-9]*",
       "Defines which maximum size the scanned file must have."},
      {13, "md5", "File Hashes", 32, 32, "<hash(string[32])>", "[0-9A-F]{32}",
       "A simple MD5 check of the whole file."},
      {14, "endmd5", "File Hashes", 36, 99,
       "<sizefromend(int)>|<deltatoend(int)>|<hash(string[32])>", "[0-9A-Z|]*",
       "A MD5 check of the last bytes, optionally with an offset."},
      {16, "crc32", "File Hashes", 8, 8, "<hash(string[8])>", "[0-9A-Z]*",
       "A simple CRC check of the whole file."},
      {22, "findtext[searcharea]", "Binary Anywhere Matching", 1, 99, "<text(string)>", "",
       "Searches in file in range defined by textbegin and textend using the Boyer-Moore "
       "algorithm."},
      {23, "findbinary[searcharea]", "Binary Anywhere Matching", 1, -1, "<text(hexstring)>",
       "[0-9A-F]*",
       "Searches for hex pattern in file in range defined by textbegin and textend using the "
       "Boyer-Moore algorithm."},
      {137, "textinstream", "Z... notation outdated", 1, 99, "text(string)", "",
       "Searches in file in range defined by textbegin and textend using the Boyer-Moore "
       "algorithm."},
      {138, "bininstream", "Z... notation outdated", 1, -1, "text(hexstring)", "[0-9A-F]*",
       "Searches for hex pattern in file in range defined by textbegin and textend using the "
       "Boyer-Moore algorithm."},
      {59, "exists[export]", "Portable Executable (Exports)", 1, -1, "<functionname(string)>", "",
       "The name of an exported function."},
      {130, "exportfunc", "Z... notation outdated", 1, -1, "functionname(string)", "",
       "The name of an exported function."},
      {97, "authx509", "Authenticity", 3, 199, "<field(string)>:<data(field)>",
       R"([0-9A-Za-z:.,;/\-& ]*)", "Checks the code signature of signable file formats."},
      {29, "ignore", "Flow Control", 1, 99,
       "<scanner-id(byte)>[+scanner-id(byte)[+scanner-id(byte)]]", R"([0-2](\+[0-2])*)",
       "Tells the scanner to break if it is of a given type. 0=VornakKX, 1=Wardlet, "
       "2=VornakFS"},
      {25, "ephex", "Binary Anywhere Matching", 34, 514, "<offset(int)>|<hh>[hh[hh[hh[hh]...]]]",
       R"([0-9]*|[0-9A-F\?]*)", "Bytes with offset from entry point, ?? as wildcard allowed."},
      {26, "filetype", "Binary Anywhere Matching", 2, 64, "<text(string)>",
       "ARJ|Audio|Basic|BMP|C|Cabinet|CHM|CSV|dBase|DelphiForm|ELF|EML|FLAC|HTML|Ini|JavaScript|"
       "JPEG|Link|MP3|NSIS|OGG|Pascal|PE|PEC|PHP|Picture|PNG|PZS|RAR|RIFF|RTF|SQL|sqlite|Tab|TAR|"
       "Text|UPX|Video|VisualBasicScript|Wave|XML|Zip",
       "Tests the file type, see wiki."},
      {35, "skipcount", "Flow Control", 1, 5, "<linecount(int)>", "[0-9]*",
       "Skips the next X lines if reached (use as last parameter usually to use previous as "
       "conditions)"},
      {81, "exists[res]!", "Portable Executable (Resources)", 3, -1,
       "<type(string)>|<name(string)>", R"(.+\|.+)",
       "Checks if a resource with that name and of that type is missing."},
      {140, "pesec", "Z... notation outdated", 1, -1, "count(int)", "[0-9]+",
       "Defines how many sections the file must have."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto& row = ValidAdvancedParams[c.row];
    EXPECT_EQ(row.Name, c.name);
    EXPECT_EQ(row.Group, c.group);
    EXPECT_EQ(row.MinLength, c.min);
    EXPECT_EQ(row.MaxLength, c.max);
    EXPECT_EQ(row.Syntax, c.syntax);
    EXPECT_EQ(row.Pattern, c.pattern);
    EXPECT_EQ(row.Help, c.help);
  }
}

TEST(RuleCatalogue, ParameterRowsAreConsistent) {
  std::set<std::string_view> names;
  for (const auto& row : ValidAdvancedParams) {
    SCOPED_TRACE(row.Name);
    EXPECT_TRUE(names.insert(row.Name).second) << "duplicate parameter";
    EXPECT_GE(row.MinLength, 1);
    if (row.MaxLength != kNoMaxLength) {
      EXPECT_LE(row.MinLength, row.MaxLength);
    }
    EXPECT_FALSE(row.Syntax.empty());
    EXPECT_FALSE(row.Help.empty());
    // Outdated names show their syntax without angle brackets.
    if (row.Group == "Z... notation outdated" && !row.Name.starts_with("filesize")) {
      EXPECT_EQ(row.Syntax.find('<'), std::string_view::npos);
    }
    if (row.Pattern.empty()) continue;
    int error = 0;
    PCRE2_SIZE offset = 0;
    pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(row.Pattern.data()),
                                     row.Pattern.size(), 0, &error, &offset, nullptr);
    EXPECT_NE(code, nullptr) << row.Pattern << " does not compile at " << offset;
    pcre2_code_free(code);
  }
}

// Each pair joins a current name to the outdated one it replaced: the pairs
// cover every outdated name, no name stands in two pairs, and both sides
// take the same value with the same operator.
TEST(RuleCatalogue, LongAndShortNamesPairCurrentWithOutdatedRows) {
  constexpr std::string_view kOutdatedGroup = "Z... notation outdated";
  const auto operator_of = [](std::string_view name) {
    return name.empty() || std::string_view("!<>").find(name.back()) == std::string_view::npos
               ? '\0'
               : name.back();
  };
  // The outdated rows write their syntax without angle brackets and a digest
  // as 32 n's.
  const auto outdated_syntax = [](std::string_view syntax) {
    std::string plain;
    for (char ch : syntax) {
      if (ch != '<' && ch != '>') plain += ch;
    }
    const std::string_view kHash = "hash(string[32])";
    if (const size_t at = plain.find(kHash); at != std::string::npos) {
      plain.replace(at, kHash.size(), std::string(32, 'n'));
    }
    return plain;
  };
  std::set<std::string_view> long_names, short_names;
  for (const auto& pair : AdvParamConvertPairs) {
    SCOPED_TRACE(std::string(pair.LongName) + " / " + std::string(pair.ShortName));
    EXPECT_TRUE(long_names.insert(pair.LongName).second) << "long name in two pairs";
    EXPECT_TRUE(short_names.insert(pair.ShortName).second) << "short name in two pairs";
    const TValidAdvancedParam* current = FindAdvancedParam(pair.LongName);
    ASSERT_NE(current, nullptr);
    EXPECT_NE(current->Group, kOutdatedGroup);
    // "vermissing" says its negation in the word itself.
    if (pair.ShortName != "vermissing") {
      EXPECT_EQ(operator_of(pair.LongName), operator_of(pair.ShortName));
    }
    // The two size bounds of a resource only ever had their long rows.
    const TValidAdvancedParam* outdated = FindAdvancedParam(pair.ShortName);
    if (pair.ShortName == "ressize>" || pair.ShortName == "ressize<") {
      EXPECT_EQ(outdated, nullptr);
      continue;
    }
    ASSERT_NE(outdated, nullptr);
    EXPECT_EQ(outdated->Group, kOutdatedGroup);
    EXPECT_EQ(outdated_syntax(current->Syntax), outdated->Syntax);
    EXPECT_EQ(current->MinLength, outdated->MinLength);
    EXPECT_EQ(current->Pattern, outdated->Pattern);
  }
  // Every outdated name but the size entries has its current form.
  for (const auto& row : ValidAdvancedParams) {
    if (row.Group != kOutdatedGroup || row.Name.starts_with("filesize")) continue;
    EXPECT_TRUE(short_names.contains(row.Name)) << row.Name << " has no long name";
  }
}

TEST(RuleCatalogue, Lookups) {
  EXPECT_EQ(FindRdiCommand("File"), &ValidRdiCommands[15]);
  EXPECT_EQ(FindRdiCommand("file"), nullptr);  // command words keep their case
  EXPECT_EQ(FindRdiCommand(""), nullptr);
  EXPECT_EQ(FindAdvancedParam("md5"), &ValidAdvancedParams[13]);
  EXPECT_EQ(FindAdvancedParam("filesize<"), &ValidAdvancedParams[109]);
  // The size check also reads "file.size", which never had a row.
  EXPECT_EQ(FindAdvancedParam("file.size"), nullptr);
  EXPECT_EQ(FindAdvancedParam("FileSize"), nullptr);
}

TEST(RuleCatalogue, SmallLists) {
  EXPECT_EQ(std::vector<std::string_view>(RuleCategories.begin(), RuleCategories.end()),
            (std::vector<std::string_view>{"Dialer", "Trojan", "Keylogger", "Spyware", "Adware",
                                           "Worm", "Hijacker", "Tracks", "Security", "Malware",
                                           "LSP", "Test", "Cookie", "PUPS"}));
  EXPECT_EQ(std::vector<std::string_view>(RuleCommentMasks.begin(), RuleCommentMasks.end()),
            (std::vector<std::string_view>{"// {Cat:?*}{Cnt:?*}", R"(// {Det:?*,????-??-??})",
                                           "// {Cnt:?*}{Thread:?*}{Post:?*}"}));
  EXPECT_EQ(
      std::vector<std::string_view>(FixedLocationCommands.begin(), FixedLocationCommands.end()),
      (std::vector<std::string_view>{"WinDir", "SystemDir", "ProgramDir", "TempDir", "WinFile",
                                     "SystemFile", "ProgramFile", "TempFile", "AutoRunByValue",
                                     "AutoRunByFilename", "PersonalGroup"}));
  for (const auto name : FixedLocationCommands) EXPECT_NE(FindRdiCommand(name), nullptr) << name;
}

}  // namespace
}  // namespace kx::rules
