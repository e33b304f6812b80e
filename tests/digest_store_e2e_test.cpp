// The digest store end to end: the service restarted between two scans of
// the same files takes their digests from the store instead of reading them.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "digests/hex.h"
#include "rules/brxHashTree.h"
#include "rules/brxIncludeFile.h"
#include "tests/support/service_process.h"
#include "tests/test_installation.h"
#include "web/scan_client.h"

namespace kx {
namespace {

using testing::Installation;

// Bytes the process has read through read(2) and its kin so far (rchar):
// file contents read for digests count, the store's mapped pages do not.
uint64_t BytesRead(pid_t pid) {
  std::ifstream io("/proc/" + std::to_string(pid) + "/io");
  std::string name;
  uint64_t value = 0;
  while (io >> name >> value) {
    if (name == "rchar:") return value;
  }
  ADD_FAILURE() << "no rchar in /proc/" << pid << "/io";
  return 0;
}

struct Scan {
  std::vector<std::string> replies;
  uint64_t bytes_read = 0;
};

Scan ScanAll(const testing::ServiceProcess& service, const std::vector<std::string>& files,
             const std::string& command = "avscan") {
  const web::ScanClient client("127.0.0.1", service.port(), 20000);
  Scan scan;
  const uint64_t before = BytesRead(service.pid());
  for (const std::string& file : files) {
    std::string reply = client.Get(web::ScanClient::FileCommand(command, file)).body;
    reply.erase(reply.find("scantook="), std::string::npos);  // depends on the moment
    scan.replies.push_back(reply);
  }
  scan.bytes_read = BytesRead(service.pid()) - before;
  return scan;
}

TEST(DigestStoreEndToEnd, ScanAfterARestartReadsNoFileContent) {
  Installation install;
  constexpr size_t kFileSize = 256 * 1024;
  std::vector<std::string> files;
  for (int i = 0; i < 16; ++i) {
    files.push_back(
        install.dir_.Write("tree-" + std::to_string(i), std::string(kFileSize, 'a' + i)));
  }
  files.push_back(install.listed_);
  // Files changed less than two seconds before their read are not stored.
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  const std::string config =
      install.WriteSettings("digest_store = " + install.dir_.path() + "/digests.lmdb\n");
  const uint64_t content = (files.size() - 1) * kFileSize;

  Scan first, second;
  for (Scan* scan : {&first, &second}) {
    testing::ServiceProcess service(
        config, install.dir_.path() + "/stderr" + (scan == &first ? "1" : "2") + ".txt");
    ASSERT_NE(service.port(), 0) << service.Stderr();
    *scan = ScanAll(service, files);
    service.Signal(SIGTERM);
    EXPECT_EQ(service.Wait(10000 * testing::SanitizerWaitFactor()), 0) << service.Stderr();
    EXPECT_EQ(service.Stderr().find("digest store"), std::string::npos) << service.Stderr();
  }
  EXPECT_GE(first.bytes_read, content);  // the oracle sees file reads
  EXPECT_LT(second.bytes_read, content / 16) << "the files were read again";
  EXPECT_EQ(second.replies, first.replies);
  EXPECT_NE(first.replies.back().find("whitelisted"), std::string::npos) << first.replies.back();
}

// Clean answers are stored with the digests and hold after a restart only
// for the same rules, whitelists, settings and check library: a whitelist
// rewritten since lists a file found clean, a rule file added since
// detects one.
TEST(DigestStoreEndToEnd, CleanAnswersOutliveARestartForTheSameRulesOnly) {
  Installation install;
  constexpr size_t kFileSize = 256 * 1024;
  const std::string searched =
      install.dir_.Write("samples/searched.txt", "LATER " + std::string(kFileSize, 'x'));
  const std::string listed = install.dir_.Write("samples/listed.txt", "listed later");
  rules::WriteContainerFile(install.home_ + "Includes/search.rdi",
                            {":: Test.Search",
                             "0x00000CCC:File:\"Search\",\"<$WINDIR>\\searched.txt\","
                             "\"textinstream=NEVER\""},
                            testing::TestKeys());
  const std::string config =
      install.WriteSettings("digest_store = " + install.dir_.path() + "/digests.lmdb\n", true,
                            testing::BuildDir() + "/advcheck.so");
  // Neither files nor rules are trusted in the two seconds after a change.
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  const auto scan_once = [&](const std::string& name) {
    testing::ServiceProcess service(config, install.dir_.path() + "/stderr-" + name + ".txt");
    EXPECT_NE(service.port(), 0) << service.Stderr();
    Scan scan = ScanAll(service, {searched, listed}, "asscan");
    service.Signal(SIGTERM);
    EXPECT_EQ(service.Wait(10000 * testing::SanitizerWaitFactor()), 0) << service.Stderr();
    return scan;
  };
  const Scan first = scan_once("first");
  EXPECT_GE(first.bytes_read, kFileSize);
  ASSERT_EQ(first.replies.size(), 2u);
  EXPECT_EQ(first.replies[0], "result=0\r\nstatus=clean\r\nfilename=" + searched + "\r\n");
  EXPECT_EQ(first.replies[1], "result=0\r\nstatus=clean\r\nfilename=" + listed + "\r\n");
  const Scan same_rules = scan_once("same-rules");
  EXPECT_LT(same_rules.bytes_read, kFileSize / 16) << "the file was read again";
  EXPECT_EQ(same_rules.replies, first.replies);

  std::vector<digests::Md5Digest> whitelist = {digests::DigestStringMD5("a system file"),
                                               digests::DigestStringMD5("listed later")};
  std::sort(whitelist.begin(), whitelist.end());
  rules::WriteHashTreeFile(install.home_ + "Includes/PosOS.rds", whitelist,
                           digests::HexPairsToBytes(testing::kWhitelistKey, false));
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  const Scan other_whitelist = scan_once("other-whitelist");
  ASSERT_EQ(other_whitelist.replies.size(), 2u);
  EXPECT_EQ(other_whitelist.replies[0], first.replies[0]);
  EXPECT_NE(other_whitelist.replies[1].find("status=whitelisted"), std::string::npos)
      << other_whitelist.replies[1];

  rules::WriteContainerFile(install.home_ + "Includes/more.rdi",
                            {":: Test.Later",
                             "0x00000DDD:File:\"Later\",\"<$WINDIR>\\searched.txt\","
                             "\"textinstream=LATER\""},
                            testing::TestKeys());
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  const Scan other_rules = scan_once("other-rules");
  ASSERT_EQ(other_rules.replies.size(), 2u);
  EXPECT_NE(other_rules.replies[0].find("status=infected"), std::string::npos)
      << other_rules.replies[0];
}

// A service killed with SIGKILL while it scans and commits, again and
// again, starts on the store it left (no warning, nothing set aside) and
// answers as a service without a store does. Half the files hold the
// whitelisted bytes, so a digest of the wrong file would change an answer.
TEST(DigestStoreEndToEnd, KilledWhileCommittingAnswersAsAFreshScan) {
  Installation install;
  std::vector<std::string> files;
  for (int i = 0; i < 3000; ++i) {
    files.push_back(install.dir_.Write(
        "tree-" + std::to_string(i), i % 2 == 0 ? "a system file" : "other " + std::to_string(i)));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  const std::string store = install.dir_.path() + "/digests.lmdb";
  const std::string config = install.WriteSettings("digest_store = " + store + "\n");
  for (const int kill_after_ms : {150, 300, 450}) {
    SCOPED_TRACE(kill_after_ms);
    testing::ServiceProcess service(
        config, install.dir_.path() + "/stderr-killed-" + std::to_string(kill_after_ms) + ".txt");
    ASSERT_NE(service.port(), 0) << service.Stderr();
    EXPECT_EQ(service.Stderr().find("digest store"), std::string::npos) << service.Stderr();
    std::atomic<int> asked{0};
    std::thread scanner([&] {
      const web::ScanClient client("127.0.0.1", service.port(), 2000);
      try {
        for (const std::string& file : files) {
          client.Get(web::ScanClient::FileCommand("avscan", file));
          ++asked;
        }
      } catch (const std::exception&) {
        // the service was killed
      }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(kill_after_ms));
    service.Signal(SIGKILL);
    service.Wait(10000);
    scanner.join();
    EXPECT_GT(asked, 0) << "the killed service answered nothing";
    // Commits come every 0.2 s: later kills fall during or between them.
  }
  Scan kept, fresh;
  {
    testing::ServiceProcess service(config, install.dir_.path() + "/stderr-kept.txt");
    ASSERT_NE(service.port(), 0) << service.Stderr();
    EXPECT_EQ(service.Stderr().find("digest store"), std::string::npos) << service.Stderr();
    kept = ScanAll(service, files);
  }
  {
    testing::ServiceProcess service(install.WriteSettings(""),
                                    install.dir_.path() + "/stderr-fresh.txt");
    ASSERT_NE(service.port(), 0) << service.Stderr();
    fresh = ScanAll(service, files);
  }
  EXPECT_EQ(kept.replies, fresh.replies);
  EXPECT_NE(fresh.replies[0].find("whitelisted"), std::string::npos) << fresh.replies[0];
  EXPECT_LT(kept.bytes_read, fresh.bytes_read) << "nothing was kept across the kills";
}

}  // namespace
}  // namespace kx
