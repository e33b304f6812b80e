// kxtool whitelist end to end: a built whitelist lists exactly the digests
// of what it was given, and bad input stops the build with a message.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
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

// Runs the built kxtool program inside a temporary folder and judges it from outside, by exit
// code, printed text and the file it leaves behind. Each test writes its input files first, runs a
// build or import, then loads the resulting whitelist through THashFinder and asks for digests
// computed here from the same contents. That readback depends on the settings file and the finder
// holding the same key. The last test drives the packaged dpkg trigger script instead, with its
// own settings file.
class KxtoolWhitelist : public ::testing::Test {
 protected:
  // Runs before each test, so a test can call kxtool at once. The key text must stay the same as
  // the one decoded into key_, or the finder would read the whitelist with another key than the
  // settings name.
  void SetUp() override {
    dir_.Write("kx.conf", "[keys]\nhashtree_key = 0F1E2D3C4B5A69788796A5B4C3D2E1F0\n");
  }
  std::string Md5Of(std::string_view content) const {
    return digests::DigestToHex(digests::DigestStringMD5(content));
  }
  testing::TempDir dir_;
  const std::string key_ = digests::HexPairsToBytes("0F1E2D3C4B5A69788796A5B4C3D2E1F0", false);
};

TEST_F(KxtoolWhitelist, BuiltFromFilesAndFoldersListsTheirDigests) {
  // Four files but three distinct contents: copy-of-a.dll repeats a.dll under another name and
  // must not add a record. The tree covers files at two depths, and loose.sys is named directly,
  // so both kinds of argument are used in one build.
  dir_.Write("tree/a.dll", "alpha");
  dir_.Write("tree/sub/deeper/b.exe", "beta");
  dir_.Write("tree/sub/copy-of-a.dll", "alpha");
  dir_.Write("loose.sys", "gamma");

  const testing::ProgramRun build =
      testing::RunKxtoolWithConfigIn(dir_.path(), "whitelist build PosOS.rds tree loose.sys");
  // Stops the test here on failure, since everything below reads the file this build should have
  // written.
  ASSERT_EQ(build.exit_code, 0) << build.err;
  EXPECT_EQ(build.out, "wrote 3 records to PosOS.rds\n");

  rules::THashFinder finder(key_);
  finder.LoadHashFile(dir_.path() + "/PosOS.rds");
  EXPECT_EQ(finder.RecordCount(), 3);
  for (const char* content : {"alpha", "beta", "gamma"}) {
    SCOPED_TRACE(content);
    EXPECT_TRUE(finder.ContainsDigest(Md5Of(content)));
    const testing::ProgramRun check =
        testing::RunKxtoolWithConfigIn(dir_.path(), "whitelist check PosOS.rds " + Md5Of(content));
    EXPECT_EQ(check.exit_code, 0) << check.err;
    EXPECT_EQ(check.out, "listed\n");
  }
  // An unlisted digest gives exit code 1, apart from the 2 that bad input gives, so a caller can
  // tell "no" from "could not check".
  const testing::ProgramRun stranger =
      testing::RunKxtoolWithConfigIn(dir_.path(), "whitelist check PosOS.rds " + Md5Of("delta"));
  EXPECT_EQ(stranger.exit_code, 1) << stranger.err;
  EXPECT_EQ(stranger.out, "not listed\n");
}

TEST_F(KxtoolWhitelist, BuiltFromADigestList) {
  // Mixes what a hand-edited list may hold: upper case, a CRLF ending, a blank line, leading
  // spaces and a trailing tab. The digest of "one" comes twice, first in upper case, so three
  // digest lines make two records.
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
  dir_.Write("tree/a.dll", "alpha");
  dir_.Write("tree/empty.log", "");
  dir_.Write("tree/sub/empty.ini", "");
  dir_.Write("digests.txt", Md5Of("") + "\n" + Md5Of("beta") + "\n");
  // The cases run in order and all write out.rds. The second lists the empty digest and the third
  // expects it gone, so a build has to replace the earlier file and not add to it.
  const struct {
    std::string args;
    std::string out;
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
  // In the first case the tree's three files give one record, with two empty ones left out. With
  // --include-empty the two empty files share one digest, so the count is 2 and not 3.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    const testing::ProgramRun build = testing::RunKxtoolWithConfigIn(dir_.path(), c.args);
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
    // Exactly one newline means one complete line of message, with no usage text or second error
    // after it.
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
  }
  EXPECT_EQ(dir_.Read("out.rds"), "");  // nothing was written
}

// The package lists say what the archive shipped: a file changed or removed
// since is listed all the same, since the disk is never read.
TEST_F(KxtoolWhitelist, ImportDpkgListsWhatThePackagesShipped) {
  dir_.Write("usr/bin/tool", "changed since it was installed");
  // Together the two lists name five files: two here and three in lib.md5sums. "doc" appears in
  // both and the empty digest is left out, which leaves three records.
  dir_.Write("dpkg/info/tool.md5sums", Md5Of("tool as shipped") + "  usr/bin/tool\n" +
                                           Md5Of("doc") + "  usr/share/doc/tool/README\n");
  // The malformed line is the fifth, counting the blank second line. The blank is not reported as
  // skipped, so the message speaks of 1 line.
  dir_.Write("dpkg/info/lib.md5sums", digests::AsciiUpper(Md5Of("lib")) +
                                          "  usr/lib/removed.so\n\n" + Md5Of("doc") +
                                          "  usr/share/doc/lib/README\n" + Md5Of("") +
                                          "  usr/share/empty\n" + "not a digest line\n");
  // Holds a well-formed digest line under another extension; its digest must stay out, which shows
  // that the import picks its lists by the .md5sums name.
  dir_.Write("dpkg/info/tool.list", Md5Of("not a list of digests") + "  x\n");
  dir_.Write("dpkg/status", "");
  const testing::ProgramRun run = testing::RunKxtoolWithConfigIn(
      dir_.path(), "whitelist import-dpkg --admindir dpkg PosSystem.rds");
  ASSERT_EQ(run.exit_code, 0) << run.err;
  // Compared by its start because the elapsed seconds that follow differ from run to run.
  EXPECT_TRUE(
      run.out.starts_with("wrote 3 records to PosSystem.rds from 5 files of 2 packages in "))
      << run.out;
  EXPECT_NE(run.out.find(" s (left out the empty file's digest"), std::string::npos) << run.out;
  EXPECT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), 1) << run.out;
  EXPECT_EQ(
      run.err,
      "skipped 1 line without a digest and a path, the first at dpkg/info/lib.md5sums line 5\n");
  rules::THashFinder finder(key_);
  finder.LoadHashFile(dir_.path() + "/PosSystem.rds");
  for (const char* shipped : {"tool as shipped", "doc", "lib"}) {
    EXPECT_TRUE(finder.ContainsDigest(Md5Of(shipped))) << shipped;
  }
  for (const char* other : {"changed since it was installed", "", "not a list of digests"}) {
    EXPECT_FALSE(finder.ContainsDigest(Md5Of(other))) << other;
  }

  // A folder that is not the package manager's stops with one line.
  dir_.Write("nothing/info/readme", "");
  // The first folder does not exist; the second has an info folder but neither a status file nor
  // any .md5sums list.
  for (const char* admindir : {"missing", "nothing"}) {
    SCOPED_TRACE(admindir);
    const testing::ProgramRun bad = testing::RunKxtoolWithConfigIn(
        dir_.path(), std::string("whitelist import-dpkg --admindir ") + admindir + " out.rds");
    EXPECT_EQ(bad.exit_code, 2);
    EXPECT_NE(bad.err.find("--admindir"), std::string::npos) << bad.err;
    EXPECT_EQ(std::count(bad.err.begin(), bad.err.end(), '\n'), 1) << bad.err;
  }
}

// The package's dpkg trigger refreshes the system whitelist only when the
// settings ask for it and hold the keys, and never fails the package run.
TEST_F(KxtoolWhitelist, DpkgTriggerRefreshesTheSystemWhitelistOnlyWhenAskedTo) {
  dir_.Write("dpkg/info/tool.md5sums", Md5Of("tool") + "  usr/bin/tool\n");
  dir_.MakeDir("home/Includes");
  const std::string keys = "[KEYS]\nhashtree_key = 0F1E2D3C4B5A69788796A5B4C3D2E1F0\n";
  // Ends inside the [service] section, so a dpkg_whitelist line appended straight after it belongs
  // there. The order in which the cases join home, setting and keys therefore decides what they
  // test.
  const std::string home = "[service]\nhome = " + dir_.path() + "/home/\n";
  const std::string whitelist = dir_.path() + "/home/Includes/PosSystem.rds";
  // The last case also shows that the section name, setting name and value are accepted in mixed
  // case and with spaces around them. An empty err matches any error output, so that field matters
  // for the "no keys" case.
  const struct {
    const char* what;
    std::string settings;
    bool written;
    const char* err;
  } cases[] = {
      {"off by default", home + keys, false, ""},
      {"off", home + "dpkg_whitelist = false\n" + keys, false, ""},
      {"a comment", home + "; dpkg_whitelist = true\n" + keys, false, ""},
      {"in another section", "[other]\ndpkg_whitelist = true\n" + home + keys, false, ""},
      {"no keys", home + "dpkg_whitelist = true\n", false, "has no [keys] hashtree_key"},
      {"on", home + "  DPKG_Whitelist =  Yes \n" + keys, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Clears what an earlier case may have written, so the existence check below speaks for this
    // case alone. On the first pass there is nothing to remove, and the result is ignored.
    std::remove(whitelist.c_str());
    dir_.Write("trigger.conf", c.settings);
    const testing::ProgramRun run = testing::RunCommand(
        "KXFSSVC_SETTINGS='" + dir_.path() + "/trigger.conf' KXFSSVC_KXTOOL='" +
        testing::BuildDir() + "/kxtool' DPKG_ADMINDIR='" + dir_.path() + "/dpkg' '" +
        testing::BuildDir() + "/packaging/kxfssvc-dpkg-whitelist'");
    // Holds for the "no keys" case too: the script explains itself on stderr and still exits with
    // 0, as a package run needs.
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_NE(run.err.find(c.err), std::string::npos) << run.err;
    if (!c.written) {
      EXPECT_FALSE(std::filesystem::exists(whitelist));
      continue;
    }
    EXPECT_EQ(run.err, "");
    EXPECT_NE(run.out.find("system whitelist refreshed: wrote 1 record to " + whitelist),
              std::string::npos)
        << run.out;
    rules::THashFinder finder(key_);
    finder.LoadHashFile(whitelist);
    EXPECT_TRUE(finder.ContainsDigest(Md5Of("tool")));
  }
  // A failed refresh says why and still lets the package run go on.
  dir_.Write("trigger.conf", home + "dpkg_whitelist = on\n" + keys);
  // The settings are in order this time and the package folder is missing, so the refresh is
  // attempted and kxtool itself fails. That it gets so far also shows "on" is taken as a yes.
  const testing::ProgramRun failed = testing::RunCommand(
      "KXFSSVC_SETTINGS='" + dir_.path() + "/trigger.conf' KXFSSVC_KXTOOL='" + testing::BuildDir() +
      "/kxtool' DPKG_ADMINDIR='" + dir_.path() + "/missing' '" + testing::BuildDir() +
      "/packaging/kxfssvc-dpkg-whitelist'");
  EXPECT_EQ(failed.exit_code, 0);
  // The text after "was not refreshed: " is kxtool's own message, passed on by the script.
  EXPECT_NE(failed.err.find("was not refreshed: kxtool: "), std::string::npos) << failed.err;
}

}  // namespace
}  // namespace kx
