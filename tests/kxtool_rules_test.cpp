// kxtool rules check end to end: the counts of a rule folder, every line the
// service would ignore with its reason, and the one-line errors.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/settings.h"
#include "rules/brxIncludeFile.h"
#include "tests/support/program_run.h"
#include "tests/support/temp_dir.h"

namespace kx {
namespace {

// Runs the tool's rule folder check and its catalogue of rule words, and compares the counts,
// reasons, warnings and exit codes. The check tests write small rule folders, while the catalogue
// tests vary which check library the tool can load. These settings serve two sides: SetUp writes
// them for the tool, and the first test parses the same text to pack a rule file the tool must be
// able to open. Exit code 0 means nothing was ignored, 1 that something was, and 2 that the
// command could not do its work.
const std::string kSettings = "[keys]\ncontainer_key_table = " + std::string(80, '3') +
                              "\nline_key_table = " + std::string(80, 'C') +
                              "\nline_scramble_modulus = 11\ncipher_fill_byte = 5A\n";

class KxtoolRulesTest : public ::testing::Test {
 protected:
  void SetUp() override { config_ = dir_.Write("kx.conf", kSettings); }

  // Keeps the output and the errors apart, because the tests look for the report in one and for
  // warnings in the other.
  testing::ProgramRun Kxtool(const std::string& arguments) const {
    return testing::RunKxtool("--config '" + config_ + "' " + arguments);
  }

  testing::TempDir dir_;
  std::string config_;
};

TEST_F(KxtoolRulesTest, CountsAndIgnoredLines) {
  const std::string folder = dir_.path() + "/Includes";
  dir_.Write("Includes/a.rdi",
             ":: Spy.One\r\n"
             "// {Cat:Spyware}\r\n"
             "File:\"<$FILE_DATA>\",\"<$WINDIR>\\one.txt\",\"filesize=182,md5=AA\"\r\n"
             "File:\"lonely\"\r\n"
             "HostRedirect:\"*.spy.example\",,killlocal\r\n"
             "Flie:d,n\r\n"
             "0X00000001:File:d,n\r\n"
             "just text\r\n");
  const auto keys =
      rules::IncludeFileKeys::FromSettings(platform::Settings::Parse(kSettings, "test"));
  rules::WriteContainerFile(folder + "/b.rdi", {":: Ad.Two", "DownloadFile:setup.exe,md5=BB"},
                            keys);
  dir_.Write("Includes/c.rdi", "x");  // too short for an include file

  const testing::ProgramRun run = Kxtool("rules check '" + folder + "'");
  EXPECT_EQ(run.exit_code, 1) << run.err;
  const std::string a = folder + "/a.rdi";
  for (const std::string& expected : {
           a + ":4: too few fields: File needs at least 2: File:\"lonely\"\n",
           a + ":6: unknown command \"Flie\": Flie:d,n\n",
           a + ":7: bad prefix: an identity prefix is \"0x\" (lower-case x), eight hexadecimal "
               "digits and \":\": 0X00000001:File:d,n\n",
           a + ":8: no \":\": just text\n",
           folder + "/c.rdi: not loaded: ",
       }) {
    EXPECT_NE(run.out.find(expected), std::string::npos) << expected << "\nin\n" << run.out;
  }
  EXPECT_TRUE(run.out.ends_with("file rule lines: 3\nproducts: 2\nhost rules: 1\n")) << run.out;

  dir_.Write("Clean/only.rdi", ":: P\r\nTempFile:t.tmp,crc32=01\r\n");
  const testing::ProgramRun clean = Kxtool("rules check '" + dir_.path() + "/Clean/'");
  EXPECT_EQ(clean.exit_code, 0) << clean.err;
  EXPECT_EQ(clean.out, "file rule lines: 1\nproducts: 1\nhost rules: 0\n");

  // The same file cut short, its last line without its line break.
  const std::string cut = dir_.Write("Cut/only.rdi", ":: P\r\nTempFile:t.tmp,crc32=0");
  const testing::ProgramRun cut_run = Kxtool("rules check '" + dir_.path() + "/Cut/'");
  EXPECT_EQ(cut_run.exit_code, 1) << cut_run.err;
  EXPECT_EQ(cut_run.out, cut +
                             ":2: no line break after the last line: the file may be cut short\n"
                             "file rule lines: 1\nproducts: 1\nhost rules: 0\n");
}

TEST_F(KxtoolRulesTest, OneLineErrors) {
  const testing::ProgramRun missing = Kxtool("rules check '" + dir_.path() + "/nowhere'");
  EXPECT_EQ(missing.exit_code, 2);
  EXPECT_NE(missing.err.find("is not a folder; give the folder that holds the rule files"),
            std::string::npos)
      << missing.err;

  // A folder without rule files is only worth a warning, so the exit code stays 0, unlike the
  // missing folder above.
  dir_.MakeDir("Empty");
  const testing::ProgramRun empty = Kxtool("rules check '" + dir_.path() + "/Empty'");
  EXPECT_EQ(empty.exit_code, 0);
  EXPECT_NE(empty.err.find("warning: no rule files"), std::string::npos) << empty.err;

  // Overwrites the file config_ names. The folder is still the empty one, so the missing key table
  // is reported even when there is no file to unpack.
  dir_.Write("kx.conf", "[keys]\n");
  const testing::ProgramRun no_keys = Kxtool("rules check '" + dir_.path() + "/Empty'");
  EXPECT_EQ(no_keys.exit_code, 2);
  EXPECT_NE(no_keys.err.find("container_key_table"), std::string::npos) << no_keys.err;
}

// The entry of one name in `rules catalogue --json`: its line.
std::string JsonEntry(const std::string& json, const std::string& name) {
  // The closing quote and comma are part of the search, so "File" cannot match a longer name that
  // starts the same way.
  const size_t at = json.find("{\"name\": \"" + name + "\", ");
  if (at == std::string::npos) return "";
  // Relies on the JSON having one entry per line: the text runs from the opening brace to the next
  // line break.
  return json.substr(at, json.find('\n', at) - at);
}

TEST_F(KxtoolRulesTest, CatalogueSaysWhatTheServiceAndTheLibraryDo) {
  const testing::ProgramRun run = Kxtool("rules catalogue --json");
  ASSERT_EQ(run.exit_code, 0) << run.err;
  // Each case lists pieces that must appear in the entry of that name, in no fixed order. The
  // service and the library are separate columns: "findtext[searcharea]" has an empty service text
  // and is still evaluated by the library. A missing limit is written as null, as for the fields
  // of NoOp.
  const struct {
    const char* name;
    std::vector<std::string> parts;
  } cases[] = {
      {"File",
       {"\"service\": \"file rule\"", "\"min_fields\": 2, \"max_fields\": 3",
        "\"file_name_field\": 1", "\"example\": \"File:"}},
      {"HostRedirect", {"\"service\": \"host rule\""}},
      {"RegyValue", {"\"service\": \"\""}},
      {"NoOp", {"\"max_fields\": null", "\"file_name_field\": null"}},
      {"md5",
       {"\"check_library\": \"evaluated\"", "\"service\": \"content word\"",
        "\"min_length\": 32, \"max_length\": 32"}},
      {"filesize", {"\"service\": \"size entry\""}},
      {"findtext[searcharea]", {"\"service\": \"\"", "\"check_library\": \"evaluated\""}},
      {"skipcount", {"\"check_library\": \"skipped\""}},
      {"target[link]", {"\"check_library\": \"fails the list: not supported\""}},
      {"file.size", {"\"service\": \"size entry\"", "\"check_library\": \"evaluated\""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string entry = JsonEntry(run.out, c.name);
    // An empty entry means the name is not in the catalogue; stopping here shows the start of the
    // output instead of a row of failed searches in an empty string.
    ASSERT_FALSE(entry.empty()) << run.out.substr(0, 400);
    for (const std::string& part : c.parts) EXPECT_NE(entry.find(part), std::string::npos) << entry;
  }
  EXPECT_NE(run.out.find("{\"long\": \"findtext[searcharea]\", \"short\": \"textinstream\"}"),
            std::string::npos);

  // The text form must carry the same facts as the JSON: 2 to 3 fields for File, and for md5 a
  // single 32 where the least and greatest length are equal.
  const testing::ProgramRun text = Kxtool("rules catalogue");
  ASSERT_EQ(text.exit_code, 0) << text.err;
  EXPECT_NE(text.out.find("\nFile [Files], 2 to 3 fields; the service loads it as a file rule\n"),
            std::string::npos);
  EXPECT_NE(text.out.find("\nmd5 [File Hashes], 32 characters; check library: evaluated; "
                          "content word\n"),
            std::string::npos);
}

// The library's column comes from the library or says why it cannot.
TEST_F(KxtoolRulesTest, CatalogueWithoutTheLibrarysAnswer) {
  // The macro is a string literal that the compiler joins with its neighbours. This library loads
  // but gives no answer about the words, so the catalogue still succeeds and marks the column
  // unknown.
  const testing::ProgramRun old =
      Kxtool("rules catalogue --json --library '" KX_ADVCHECK_EMPTY_FIXTURE "'");
  ASSERT_EQ(old.exit_code, 0) << old.err;
  EXPECT_NE(JsonEntry(old.out, "md5")
                .find("\"check_library\": \"unknown: the check library does not say\""),
            std::string::npos);

  // A kxtool with no advcheck.so beside it (nor an installed one).
  const std::string lonely = dir_.path() + "/alone/kxtool";
  dir_.MakeDir("alone");
  // The tool is copied to a folder of its own because it looks for the library beside itself; run
  // from the build folder it could find one.
  ASSERT_EQ(
      testing::RunCommand("cp '" + testing::BuildDir() + "/kxtool' '" + lonely + "'").exit_code, 0);
  const testing::ProgramRun none = testing::RunCommand("'" + lonely + "' rules catalogue --json");
  ASSERT_EQ(none.exit_code, 0) << none.err;
  EXPECT_NE(none.err.find("warning: no check library"), std::string::npos) << none.err;
  EXPECT_NE(JsonEntry(none.out, "md5").find("\"check_library\": \"unknown: no check library\""),
            std::string::npos);

  // A library the user names must load, so its absence is an error with exit code 2, while a
  // missing default one above only brings a warning.
  const testing::ProgramRun named =
      Kxtool("rules catalogue --library '" + dir_.path() + "/none.so'");
  EXPECT_EQ(named.exit_code, 2);
  EXPECT_NE(named.err.find("cannot load the check library"), std::string::npos) << named.err;
}

// A public hash list becomes rules of a digest with or without a size; every
// line not taken is counted, the first few shown with why.
TEST_F(KxtoolRulesTest, ImportHashesTakesDigestsAndSaysWhyItLeftLinesOut) {
  const std::string eicar = "44d88612fea8a8f36de82e1278abb02f";
  const std::string other = "0123456789ABCDEF0123456789ABCDEF";
  const std::string rule = "File:\"<$FILE_DATA>\",\"*\",";
  dir_.Write("list.hdb",
             "# a comment\n" + eicar + ":68:Eicar-Test-Signature:73\r\n" +  // 2
                 eicar + "::Eicar.NoSize\n" +                               // 3
                 other + ":*:Eicar.NoSize\n\n" +                            // 4
                 "d41d8cd98f00b204e9800998ecf8427e:0:Empty\n" +             // 6
                 std::string(64, 'a') + ":68:Sha256\n" +                    // 7
                 "zzzz:5:Bad\n" +                                           // 8
                 other + ":12a:BadSize\n" +                                 // 9
                 other + ":2147483648:TooBig\n" +                           // 10
                 other + ":0:NeverMatches\n" +                              // 11
                 other + ":5\n" +                                           // 12: no name
                 other + ":7:A|B\n");                                       // 13
  const auto keys =
      rules::IncludeFileKeys::FromSettings(platform::Settings::Parse(kSettings, "test"));
  const auto lines_of = [&](const std::string& file) {
    std::vector<std::string> lines;
    rules::TIncludeFile(keys).LoadFromFile(dir_.path() + "/" + file, lines);
    return lines;
  };

  dir_.MakeDir("Includes");
  testing::ProgramRun run = Kxtool("rules import-hashes '" + dir_.path() + "/list.hdb' '" +
                                   dir_.path() + "/Includes/hashes.rdi'");
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_NE(run.out.find("wrote 3 rules (1 with a size, 2 without) in 2 products to "),
            std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find(" s; 8 lines not taken\n"), std::string::npos) << run.out;
  for (const char* why : {
           "  line 6: the empty file's digest",
           "  line 7: a SHA-256 digest",
           "  line 8: no MD5 digest (32 hexadecimal digits)",
           "  line 9: the size is no decimal number",
           "  line 10: the size is beyond 2147483647",
           "  ... and 3 more\n",
       }) {
    EXPECT_NE(run.out.find(why), std::string::npos) << why << "\nin\n" << run.out;
  }
  EXPECT_EQ(lines_of("Includes/hashes.rdi"),
            (std::vector<std::string>{
                ":: Eicar-Test-Signature",
                rule + "\"filesize=68,md5=44D88612FEA8A8F36DE82E1278ABB02F\"",
                ":: Eicar.NoSize",
                rule + "\"md5=44D88612FEA8A8F36DE82E1278ABB02F\"",
                rule + "\"md5=" + other + "\"",
            }));
  // The service loads every line it wrote.
  run = Kxtool("rules check '" + dir_.path() + "/Includes'");
  EXPECT_EQ(run.exit_code, 0) << run.out;
  EXPECT_NE(run.out.find("file rule lines: 3\nproducts: 2\n"), std::string::npos) << run.out;

  // One product for all, in the line form; lines without a name are taken.
  run = Kxtool("rules import-hashes --product Feed --lines '" + dir_.path() + "/list.hdb' '" +
               dir_.path() + "/lines.rdi'");
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_NE(run.out.find("wrote 5 rules (3 with a size, 2 without) in 1 product"),
            std::string::npos)
      << run.out;
  const std::vector<std::string> lines = lines_of("lines.rdi");
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[0], ":: Feed");
  EXPECT_EQ(lines[4], rule + "\"filesize=5,md5=" + other + "\"");

  // A CSV export: its header names the columns, quoted fields and all.
  dir_.Write("export.csv",
             "# \"first_seen_utc\",\"sha256_hash\",\"md5_hash\",\"file_size\",\"signature\"\n"
             "\"2024-01-01\", \"" +
                 std::string(64, 'b') + "\", \"" + eicar +
                 "\", \"68\", \"Eicar\"\n"
                 "\"2024-01-02\", \"x\", \"" +
                 other +
                 "\", \"\", \"Agent \"\"T\"\", x\"\n"
                 "\"2024-01-03\"\n");
  run =
      Kxtool("rules import-hashes '" + dir_.path() + "/export.csv' '" + dir_.path() + "/csv.rdi'");
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_NE(run.out.find("1 line not taken\n  line 4: no field in the md5 column"),
            std::string::npos)
      << run.out;
  EXPECT_EQ(lines_of("csv.rdi"), (std::vector<std::string>{
                                     ":: Eicar",
                                     rule + "\"filesize=68,md5=44D88612FEA8A8F36DE82E1278ABB02F\"",
                                     ":: Agent \"T\", x",
                                     rule + "\"md5=" + other + "\"",
                                 }));

  // Nothing to take, or no header, is an error of one line.
  dir_.Write("none.hdb", "zz\n");
  for (const std::string& args : {"'" + dir_.path() + "/none.hdb' out.rdi",
                                  "--format csv '" + dir_.path() + "/list.hdb' out.rdi",
                                  "'" + dir_.path() + "/missing.hdb' out.rdi"}) {
    SCOPED_TRACE(args);
    run = Kxtool("rules import-hashes " + args);
    EXPECT_EQ(run.exit_code, 2);
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
  }
}

}  // namespace
}  // namespace kx
