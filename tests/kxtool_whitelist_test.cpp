// kxtool whitelist end to end: a built whitelist lists exactly the digests
// of what it was given, and bad input stops the build with a message.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "digests/ascii.h"
#include "digests/digests.h"
#include "digests/hex.h"
#include "rules/brxHashTree.h"
#include "tests/support/program_run.h"
#include "tests/support/temp_dir.h"

namespace kx {
namespace {

// Gives each test its own temporary folder with a settings file in it. The tool runs there as a
// separate program, while the test opens the built file itself through THashFinder, so what a
// build wrote is checked apart from the tool's own check command.
class KxtoolWhitelist : public ::testing::Test {
 protected:
  void SetUp() override {
    // Must hold the same hex digits as key_ below: the tool gets the key from its settings as
    // text, the finder gets it as bytes. Change both together.
    dir_.Write("kx.conf", "[keys]\nhashtree_key = 0F1E2D3C4B5A69788796A5B4C3D2E1F0\n");
  }
  std::string Md5Of(std::string_view content) const {
    return digests::DigestToHex(digests::DigestStringMD5(content));
  }
  testing::TempDir dir_;
  const std::string key_ = digests::HexPairsToBytes("0F1E2D3C4B5A69788796A5B4C3D2E1F0", false);
};

TEST_F(KxtoolWhitelist, BuiltFromFilesAndFoldersListsTheirDigests) {
  // Two files hold "alpha", so four files make three records: records go by content, not by path.
  // The deeper folder shows that the walk recurses, and loose.sys that a plain file can stand
  // beside a folder.
  dir_.Write("tree/a.dll", "alpha");
  dir_.Write("tree/sub/deeper/b.exe", "beta");
  dir_.Write("tree/sub/copy-of-a.dll", "alpha");
  dir_.Write("loose.sys", "gamma");

  const testing::ProgramRun build =
      testing::RunKxtoolWithConfigIn(dir_.path(), "whitelist build PosOS.rds tree loose.sys");
  ASSERT_EQ(build.exit_code, 0) << build.err;
  EXPECT_EQ(build.out, "wrote 3 records to PosOS.rds\n");

  rules::THashFinder finder(key_);
  finder.LoadHashFile(dir_.path() + "/PosOS.rds");
  // With three distinct digests found below, a count of three leaves no room for a record nobody
  // asked for.
  EXPECT_EQ(finder.RecordCount(), 3);
  for (const char* content : {"alpha", "beta", "gamma"}) {
    SCOPED_TRACE(content);
    EXPECT_TRUE(finder.ContainsDigest(Md5Of(content)));
    const testing::ProgramRun check =
        testing::RunKxtoolWithConfigIn(dir_.path(), "whitelist check PosOS.rds " + Md5Of(content));
    EXPECT_EQ(check.exit_code, 0) << check.err;
    EXPECT_EQ(check.out, "listed\n");
  }
  // A digest that is not listed exits with 1, apart from the 2 that bad input gives, so a script
  // can tell the two.
  const testing::ProgramRun stranger =
      testing::RunKxtoolWithConfigIn(dir_.path(), "whitelist check PosOS.rds " + Md5Of("delta"));
  EXPECT_EQ(stranger.exit_code, 1) << stranger.err;
  EXPECT_EQ(stranger.out, "not listed\n");
}

TEST_F(KxtoolWhitelist, BuiltFromADigestList) {
  // Upper case, CRLF, a blank line, leading spaces and a trailing tab must all be accepted. "one"
  // comes twice, first upper-cased, so three digests give two records only if case is ignored when
  // duplicates are dropped.
  dir_.Write("digests.txt", digests::AsciiUpper(Md5Of("one")) + "\r\n\n  " + Md5Of("two") + "\t\n" +
                                Md5Of("one") + "\n");
  const testing::ProgramRun build = testing::RunKxtoolWithConfigIn(
      dir_.path(), "whitelist build PosSystem.rds --digests digests.txt");
  ASSERT_EQ(build.exit_code, 0) << build.err;
  EXPECT_EQ(build.out, "wrote 2 records to PosSystem.rds\n");
  rules::THashFinder finder(key_);
  finder.LoadHashFile(dir_.path() + "/PosSystem.rds");
  EXPECT_TRUE(finder.ContainsDigest(Md5Of("one")));
  EXPECT_TRUE(finder.ContainsDigest(Md5Of("two")));
  EXPECT_FALSE(finder.ContainsDigest(Md5Of("three")));
}

// The empty file's digest is what every file that reads as empty gets:
// listing it by accident would whitelist all of them.
TEST_F(KxtoolWhitelist, EmptyFileDigestIsListed) {
  // Both empty files share one digest: the message counts two files left out, yet keeping them
  // adds a single record, two with "alpha".
  dir_.Write("tree/a.dll", "alpha");
  dir_.Write("tree/empty.log", "");
  dir_.Write("tree/sub/empty.ini", "");
  dir_.Write("digests.txt", Md5Of("") + "\n" + Md5Of("beta") + "\n");
  const struct {
    std::string args;
    std::string out;
    // File contents, hashed before the lookup; "" is the empty file, while an empty list checks
    // nothing.
    std::vector<std::string> listed, unlisted;
  } cases[] = {
      {"whitelist build out.rds tree",
       "wrote 1 record to out.rds\nleft out 2 empty files (--include-empty keeps them)\n",
       {"alpha"},
       {""}},
      {"whitelist build out.rds --include-empty tree",
       "wrote 2 records to out.rds\n",
       {"alpha", ""},
       {}},
      {"whitelist build out.rds --digests digests.txt",
       "wrote 1 record to out.rds\nleft out 1 empty file (--include-empty keeps them)\n",
       {"beta"},
       {""}},
  };
  // The cases build the same out.rds in turn, so a build must replace the old file: the second
  // lists the empty digest and the third must not.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    const testing::ProgramRun build = testing::RunKxtoolWithConfigIn(dir_.path(), c.args);
    // Stops the whole test, since the finder could otherwise read the file an earlier case left.
    ASSERT_EQ(build.exit_code, 0) << build.err;
    EXPECT_EQ(build.out, c.out);
    rules::THashFinder finder(key_);
    finder.LoadHashFile(dir_.path() + "/out.rds");
    for (const std::string& content : c.listed) EXPECT_TRUE(finder.ContainsDigest(Md5Of(content)));
    for (const std::string& content : c.unlisted)
      EXPECT_FALSE(finder.ContainsDigest(Md5Of(content)));
  }
}

TEST_F(KxtoolWhitelist, BadInputFailsWithOneLine) {
  dir_.Write("digests.txt", Md5Of("one") + "\n\n" + Md5Of("two").substr(1) + "\n");
  // Exists so that the check of 0123 has a file to name, and the complaint must be about the
  // digest.
  dir_.Write("PosOS.rds", "");
  const struct {
    std::string args;
    std::string message;
  } cases[] = {
      {"whitelist build out.rds --digests digests.txt", "digests.txt line 3: "},
      {"whitelist build out.rds missing-folder", "missing-folder does not exist"},
      {"whitelist build out.rds", "give either --digests FILE or at least one file"},
      {"whitelist check PosOS.rds 0123", "0123 is not a valid MD5 digest!"},
      {"whitelist check missing.rds " + Md5Of("one"), "missing.rds"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    const testing::ProgramRun run = testing::RunKxtoolWithConfigIn(dir_.path(), c.args);
    EXPECT_EQ(run.exit_code, 2);
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
  }
  // All three build cases aim at out.rds, so one look after the loop covers them, including the
  // list whose first digest was valid.
  EXPECT_EQ(dir_.Read("out.rds"), "");  // nothing was written
}

}  // namespace
}  // namespace kx
