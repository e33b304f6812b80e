// asscan of archives end to end: the service with the real check library,
// EICAR and a content rule in every container it opens, the reply and
// "/log" lines of a detection in a member and of what was not scanned.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "archives/test_archive_writer.h"
#include "platform/file_system.h"
#include "tests/support/program_run.h"
#include "tests/support/real_check_rules.h"
#include "tests/support/service_process.h"
#include "tests/support/temp_dir.h"
#include "tests/test_installation.h"
#include "web/scan_client.h"
#include "web/scan_protocol.h"

namespace kx {
namespace {

using archives::testing::kEicar;
using archives::testing::TestEntry;
using archives::testing::WriteTestArchive;

constexpr char kMarker[] = "KX-ARCHIVE-TEST-MARKER";
const std::string kEicarRule =
    "result=1\r\nstatus=infected\r\nproduct=EICAR-Test-File\r\ndescription=EICAR test file\r\n"
    "category=\r\nruleid=00E1CA00\r\nlevel=full\r\n";

// The test installation with two rules for the real check library: EICAR
// by its size and MD5, and a text by a content search in files up to 1000
// bytes; and a whitelist that lists one archive.
class ArchiveScan : public ::testing::Test {
 protected:
  void SetUp() override {
    listed_inner_ = testing::WriteRealCheckRules(install_.home_, kMarker, testing::TestKeys(),
                                                 testing::kWhitelistKey);
  }

  std::unique_ptr<testing::ServiceProcess> Start(const std::string& archives_section) {
    const std::string config = install_.WriteSettings("\n[archives]\n" + archives_section + "\n",
                                                      true, testing::BuildDir() + "/advcheck.so");
    // A standard error file of its own: the port is read from it.
    auto service = std::make_unique<testing::ServiceProcess>(
        config, install_.dir_.path() + "/stderr" + std::to_string(++started_) + ".txt");
    EXPECT_NE(service->port(), 0) << service->Stderr();
    return service;
  }

  std::string Sample(const std::string& name, const std::string& bytes) const {
    return install_.dir_.Write("samples/" + name, bytes);
  }

  // The reply with its scantook value written as 0: a scan that inflates
  // archives may pass half a second in a sanitized build.
  static std::string Body(const testing::ServiceProcess& service, const std::string& target) {
    std::string body = web::ScanClient("127.0.0.1", service.port(), 60000).Get(target).body;
    const size_t at = body.rfind("scantook=");
    if (at != std::string::npos && target.starts_with("/asscan")) {
      const size_t end = body.find("\r\n", at);
      body.replace(at, end == std::string::npos ? std::string::npos : end - at, "scantook=0");
    }
    return body;
  }

  testing::Installation install_;
  std::string listed_inner_;
  int started_ = 0;
};

TEST_F(ArchiveScan, DetectionInEveryContainerNamesTheMembers) {
  const std::vector<TestEntry> docs = {{"docs", "", TestEntry::Type::kDirectory},
                                       {"docs/readme.txt", "read me\n"},
                                       {"docs/eicar.com", kEicar}};
  // Not the whitelisted archive: eicar.com alone in a zip.
  const std::string inner = WriteTestArchive("zip", "", {{"eicar.com", kEicar}, {"b.txt", "b"}});
  const std::string middle = WriteTestArchive("zip", "", {{"inner.zip", inner}});
  struct Case {
    std::string file;
    std::string bytes;
    std::string tail;  // the lines after the rule lines, scantook aside
  };
  const std::vector<Case> cases = {
      {"docs.zip", WriteTestArchive("zip", "", docs), "member=docs/eicar.com\r\n"},
      {"docs.tar", WriteTestArchive("ustar", "", docs), "member=docs/eicar.com\r\n"},
      {"docs.tar.gz", WriteTestArchive("ustar", "gzip", docs), "member=docs/eicar.com\r\n"},
      {"eicar.com.gz", WriteTestArchive("raw", "gzip", {{"data", kEicar}}), "member=eicar.com\r\n"},
      {"eicar.com.bz2", WriteTestArchive("raw", "bzip2", {{"data", kEicar}}),
       "member=eicar.com\r\n"},
      {"eicar.com.xz", WriteTestArchive("raw", "xz", {{"data", kEicar}}), "member=eicar.com\r\n"},
      {"docs.7z", WriteTestArchive("7zip", "", docs), "member=docs/eicar.com\r\n"},
      {"nested.tar", WriteTestArchive("ustar", "", {{"a.txt", "a"}, {"middle.zip", middle}}),
       "member=middle.zip\r\nmember=inner.zip\r\nmember=eicar.com\r\n"},
      // A zip by its content, whatever its name.
      {"report.dat", WriteTestArchive("zip", "", docs), "member=docs/eicar.com\r\n"},
  };
  auto service = Start("extensions = zip");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string path = Sample(c.file, c.bytes);
    EXPECT_EQ(Body(*service, "/asscan?filename=" + path),
              kEicarRule + "filename=" + path + "\r\n" + c.tail + "scantook=0\r\n");
  }
  const std::string docs_zip = install_.dir_.path() + "/samples/docs.zip";
  // avscan asks about the file itself only.
  EXPECT_EQ(Body(*service, "/avscan?filename=" + docs_zip),
            "filename=" + docs_zip + "\r\nscantook=0\r\n");
  EXPECT_NE(Body(*service, "/log")
                .find("] Infected: " + docs_zip + " > docs/eicar.com (EICAR-Test-File [00E1CA00])"),
            std::string::npos);
}

TEST_F(ArchiveScan, WhitelistContentRuleBombAndFilesThatAreNoArchive) {
  auto service = Start("extensions = zip");
  // A bomb under the default limits: cut off by the ratio, said so.
  const std::string bomb =
      Sample("zeros.gz",
             WriteTestArchive("raw", "gzip", {{"data", "", TestEntry::Type::kFile, 64u << 20}}));
  EXPECT_EQ(Body(*service, "/asscan?filename=" + bomb),
            "result=0\r\nstatus=clean\r\nfilename=" + bomb +
                "\r\nskipped=zeros (compression ratio above 200)\r\nscantook=0\r\n");
  // A whitelisted member is not opened: what it holds is known good.
  const std::string listed =
      Sample("listed.zip", WriteTestArchive("zip", "", {{"x.zip", listed_inner_}}));
  EXPECT_EQ(Body(*service, "/asscan?filename=" + listed),
            "result=0\r\nstatus=clean\r\nfilename=" + listed + "\r\nscantook=0\r\n");
  // A member detected by a size and content rule, its level tested on its
  // own name.
  const std::string marked =
      Sample("marked.zip",
             WriteTestArchive("zip", "", {{"notes/marker.txt", std::string("x ") + kMarker}}));
  EXPECT_EQ(Body(*service, "/asscan?filename=" + marked),
            "result=1\r\nstatus=infected\r\nproduct=Test.Marker\r\ndescription=Marker\r\n"
            "category=\r\nruleid=00000AAA\r\nlevel=full\r\nfilename=" +
                marked + "\r\nmember=notes/marker.txt\r\nscantook=0\r\n");
  // A text file named .zip (zip listed in the extensions): clean, silent.
  const std::string text = Sample("x.zip", "just text\n");
  EXPECT_EQ(Body(*service, "/asscan?filename=" + text),
            "result=0\r\nstatus=clean\r\nfilename=" + text + "\r\nscantook=0\r\n");
}

// A listed member is clean though a rule detects it, wherever the walk
// holds it and whatever lies beside it; a member a rule detects is found
// after a listed one.
TEST_F(ArchiveScan, AListedMemberIsCleanThoughARuleDetectsIt) {
  auto service = Start("extensions = zip");
  const std::string good = testing::ListedMarkerText(kMarker);
  const std::string plain = Sample("plain.txt", good);
  EXPECT_EQ(Body(*service, "/asscan?filename=" + plain),
            "result=0\r\nstatus=whitelisted\r\nfilename=" + plain + "\r\nscantook=0\r\n");
  for (const auto& [name, bytes] : std::vector<std::pair<std::string, std::string>>{
           {"good.zip", WriteTestArchive("zip", "", {{"a/marker.txt", good}})},
           {"good.tar.gz", WriteTestArchive("ustar", "gzip", {{"a/marker.txt", good}})},
           {"marker.txt.gz", WriteTestArchive("raw", "gzip", {{"data", good}})}}) {
    SCOPED_TRACE(name);
    const std::string path = Sample(name, bytes);
    EXPECT_EQ(Body(*service, "/asscan?filename=" + path),
              "result=0\r\nstatus=clean\r\nfilename=" + path + "\r\nscantook=0\r\n");
  }
  const std::string both = Sample(
      "both.zip",
      WriteTestArchive("zip", "",
                       {{"a/marker.txt", good}, {"b/marker.txt", std::string("x ") + kMarker}}));
  EXPECT_EQ(Body(*service, "/asscan?filename=" + both),
            "result=1\r\nstatus=infected\r\nproduct=Test.Marker\r\ndescription=Marker\r\n"
            "category=\r\nruleid=00000AAA\r\nlevel=full\r\nfilename=" +
                both + "\r\nmember=b/marker.txt\r\nscantook=0\r\n");
}

// Members of one size, one after the other in the same archive: the check
// library must search each one's own bytes, never what it kept of the one
// before.
TEST_F(ArchiveScan, MembersOfOneSizeAreEachSearchedByTheirOwnBytes) {
  auto service = Start("extensions = zip");
  const std::string marked = std::string("x ") + kMarker;
  const std::string plain(marked.size(), 'x');
  const std::string path =
      Sample("twins.tar",
             WriteTestArchive(
                 "ustar", "",
                 {{"a/marker.txt", plain}, {"b/marker.txt", marked}, {"c/marker.txt", plain}}));
  EXPECT_EQ(Body(*service, "/asscan?filename=" + path),
            "result=1\r\nstatus=infected\r\nproduct=Test.Marker\r\ndescription=Marker\r\n"
            "category=\r\nruleid=00000AAA\r\nlevel=full\r\nfilename=" +
                path + "\r\nmember=b/marker.txt\r\nscantook=0\r\n");
}

// The check library tests a member's names on its path in the archive,
// wherever the walk holds its bytes (a bare gzip stream's member in memory,
// a zip's in a file of its own), and finds nothing beside it.
TEST_F(ArchiveScan, RulesOnAMembersNameTestItsPathInTheArchive) {
  rules::WriteContainerFile(install_.home_ + "Includes/named.rdi",
                            {":: Test.Named",
                             "0x00000CCC:File:\"Named\",\"<$WINDIR>\\setup.exe\","
                             "\"filename=setup.exe,filepath=*.zip/tools,textinstream=NAMED\"",
                             ":: Test.Beside",
                             "0x00000DDD:File:\"Beside\",\"<$WINDIR>\\lonely.txt\","
                             "\"textinstream=BESIDE,exists[file]=*\""},
                            testing::TestKeys());
  auto service = Start("");
  const std::string named = "MZ NAMED";
  const std::string zip = Sample("bundle.zip", WriteTestArchive("zip", "",
                                                                {{"tools/setup.exe", named},
                                                                 {"tools/other.exe", named},
                                                                 {"lonely.txt", "BESIDE"}}));
  EXPECT_EQ(Body(*service, "/asscan?filename=" + zip),
            "result=1\r\nstatus=infected\r\nproduct=Test.Named\r\ndescription=Named\r\n"
            "category=\r\nruleid=00000CCC\r\nlevel=full\r\nfilename=" +
                zip + "\r\nmember=tools/setup.exe\r\nscantook=0\r\n");
  // Not in a .zip's tools folder: the path differs, the name alone holds.
  const std::string gz = Sample("setup.exe.gz", WriteTestArchive("raw", "gzip", {{"data", named}}));
  EXPECT_EQ(Body(*service, "/asscan?filename=" + gz),
            "result=0\r\nstatus=clean\r\nfilename=" + gz + "\r\nscantook=0\r\n");
  const std::string beside =
      Sample("lonely.txt.gz", WriteTestArchive("raw", "gzip", {{"data", "BESIDE"}}));
  EXPECT_EQ(Body(*service, "/asscan?filename=" + beside),
            "result=0\r\nstatus=clean\r\nfilename=" + beside + "\r\nscantook=0\r\n");
  // Beside the file itself there are files: the same bytes unpacked are detected.
  const std::string alone = Sample("lonely.txt", "BESIDE");
  EXPECT_EQ(Body(*service, "/asscan?filename=" + alone),
            "result=1\r\nstatus=infected\r\nproduct=Test.Beside\r\ndescription=Beside\r\n"
            "category=\r\nruleid=00000DDD\r\nlevel=full\r\nfilename=" +
                alone + "\r\nscantook=0\r\n");
}

// A clean answer is given again for an unchanged file only where it rested
// on the file alone: a rule that also asks whether another file exists
// must be asked again, and detects once that file is there.
TEST_F(ArchiveScan, CleanAnswerIsRememberedOnlyWhileItRestsOnTheFileAlone) {
  // A name beside the scanned file, which is where the parameter looks.
  const std::string flag = install_.dir_.path() + "/samples/flag.dat";
  rules::WriteContainerFile(install_.home_ + "Includes/wider.rdi",
                            {":: Test.Flagged",
                             "0x00000BBB:File:\"Flagged\",\"<$WINDIR>\\flagged.txt\","
                             "\"textinstream=FLAG,exists[file]=flag.dat\""},
                            testing::TestKeys());
  auto service = Start("extensions = zip");
  const std::string flagged = Sample("flagged.txt", "FLAG raised\n");
  const std::string plain = Sample("plain.txt", "x " + std::string(kMarker).substr(0, 5));
  const std::string zip = Sample("quiet.zip", WriteTestArchive("zip", "", {{"a.txt", "quiet"}}));
  // The digest cache remembers only versions older than its settle time.
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  const auto clean = [](const std::string& path) {
    return "result=0\r\nstatus=clean\r\nfilename=" + path + "\r\nscantook=0\r\n";
  };
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    EXPECT_EQ(Body(*service, "/asscan?filename=" + flagged), clean(flagged));
    EXPECT_EQ(Body(*service, "/asscan?filename=" + plain), clean(plain));
    EXPECT_EQ(Body(*service, "/asscan?filename=" + zip), clean(zip));
  }
  std::ofstream(flag) << "now it exists";
  EXPECT_EQ(Body(*service, "/asscan?filename=" + flagged),
            "result=1\r\nstatus=infected\r\nproduct=Test.Flagged\r\ndescription=Flagged\r\n"
            "category=\r\nruleid=00000BBB\r\nlevel=full\r\nfilename=" +
                flagged + "\r\nscantook=0\r\n");
}

TEST_F(ArchiveScan, WhatWasNotScannedIsSaid) {
  archives::testing::TestArchiveOptions encrypted;
  encrypted.options = "zip:encryption=zipcrypt";
  encrypted.passphrase = "secret";
  const std::string locked =
      Sample("locked.zip", WriteTestArchive("zip", "", {{"secret.exe", kEicar}}, encrypted));
  const std::string whole = WriteTestArchive("zip", "", {{"a.txt", std::string(3000, 'a')}});
  const std::string truncated = Sample("truncated.zip", whole.substr(0, 40));
  const std::string inner = WriteTestArchive("zip", "", {{"eicar.com", kEicar}, {"b.txt", "b"}});
  const std::string deep = Sample(
      "deep.zip",
      WriteTestArchive("zip", "", {{"b.zip", WriteTestArchive("zip", "", {{"c.zip", inner}})}}));
  const std::string big = Sample(
      "big.zip",
      WriteTestArchive("zip", "", {{"big.bin", std::string(2000, 'b')}, {"eicar.com", kEicar}}));

  auto service = Start("max_depth = 2\nmax_file_size = 1000");
  const struct {
    std::string path, body;
  } cases[] = {
      {locked, "result=0\r\nstatus=clean\r\nfilename=" + locked +
                   "\r\nskipped=secret.exe (encrypted)\r\nscantook=0\r\n"},
      {truncated, "result=0\r\nstatus=clean\r\nfilename=" + truncated +
                      "\r\nskipped=(damaged archive: Truncated ZIP file header)\r\nscantook=0\r\n"},
      {deep, "result=0\r\nstatus=clean\r\nfilename=" + deep +
                 "\r\nskipped=b.zip > c.zip (depth limit 2)\r\nscantook=0\r\n"},
      // The rest is still scanned: the detection after the skipped member.
      {big, kEicarRule + "filename=" + big +
                "\r\nmember=eicar.com\r\nskipped=big.bin (file size limit 1000)\r\nscantook=0\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(Body(*service, "/asscan?filename=" + c.path), c.body) << service->Stderr();
  }
  const std::string log = Body(*service, "/log");
  EXPECT_NE(log.find("] Not scanned: " + locked + " > secret.exe (encrypted)"), std::string::npos)
      << log;
  EXPECT_NE(log.find("] Not scanned: " + truncated + " (damaged archive: "), std::string::npos);

  // Turned off, archives are files like any other.
  service.reset();
  service = Start("enabled = false");
  EXPECT_EQ(Body(*service, "/asscan?filename=" + big),
            "result=0\r\nstatus=clean\r\nfilename=" + big + "\r\nscantook=0\r\n");
}

// In the lines of the service's own making "%" is escaped too, so that a
// member named with a literal "%0A" does not read like a line feed (the
// filename= line keeps its form); a member whose CRC fails is still
// scanned, and the reply says so in a line of its own.
TEST_F(ArchiveScan, UnreadableEscapesAndSilentMismatches) {
  const std::string odd =
      Sample("odd%.tar", WriteTestArchive("ustar", "", {{"a%0Ab\n.com", kEicar}}));
  archives::testing::TestArchiveOptions stored;
  stored.options = "zip:compression=store";
  // Stored members changed after the archive was written: their CRCs fail.
  const auto corrupted = [&](const std::vector<TestEntry>& entries) {
    std::string zip = WriteTestArchive("zip", "", entries, stored);
    zip.replace(zip.find("original"), 8, "modified");
    return zip;
  };
  const std::string bad =
      Sample("bad.zip", corrupted({{"bad.txt", "original text"}, {"eicar.com", kEicar}}));
  const std::string bad_only = Sample("bad-only.zip", corrupted({{"bad.txt", "original text"}}));

  auto service = Start("");
  std::string reply = Body(*service, "/asscan?filename=" + web::PercentEncode(odd));
  EXPECT_TRUE(reply.starts_with("result=1\r\nstatus=infected\r\n")) << reply;
  EXPECT_TRUE(
      reply.ends_with("\r\nfilename=" + odd + "\r\nmember=a%250Ab%0A.com\r\nscantook=0\r\n"))
      << reply;
  const std::string crc = "mismatch=bad.txt (ZIP bad CRC: ";
  reply = Body(*service, "/asscan?filename=" + bad);
  EXPECT_TRUE(reply.starts_with(kEicarRule + "filename=" + bad + "\r\nmember=eicar.com\r\n" + crc))
      << reply;
  reply = Body(*service, "/asscan?filename=" + bad_only);
  EXPECT_TRUE(reply.starts_with("result=0\r\nstatus=clean\r\nfilename=" + bad_only + "\r\n" + crc))
      << reply;
  // A clean answer with a mismatch is not remembered without it.
  EXPECT_EQ(Body(*service, "/asscan?filename=" + bad_only), reply);

  const std::string odd_logged = odd.substr(0, odd.size() - 5) + "%25.tar";
  const std::string log = Body(*service, "/log");
  EXPECT_NE(
      log.find("] Infected: " + odd_logged + " > a%250Ab%0A.com (EICAR-Test-File [00E1CA00])"),
      std::string::npos)
      << log;
}

TEST(ArchiveSettingsAtStart, MalformedValueStopsTheStartWithOneLine) {
  testing::Installation install;
  const std::string config = install.WriteSettings("\n[archives]\nmax_depth = 0\n");
  const testing::ProgramRun run =
      testing::RunCommand("'" + testing::BuildDir() + "/KXFSSvc' --config '" + config + "'");
  EXPECT_EQ(run.exit_code, 2);
  EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
  EXPECT_NE(run.err.find("[archives] max_depth"), std::string::npos) << run.err;
}

}  // namespace
}  // namespace kx
