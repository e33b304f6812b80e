// The service under faults: a rule file rewritten in place while scans run,
// rule files changed under a running service, and databases cut short or
// damaged before start-up. Counts are fixed and every wait is bounded.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "digests/digests.h"
#include "digests/hex.h"
#include "lassh/brxLassh.h"
#include "platform/file_system.h"
#include "rules/brxHashTree.h"
#include "rules/brxIncludeFile.h"
#include "rules/rule_reloader.h"
#include "rules/vnqkFileScan.h"
#include "tests/support/fake_check_library.h"
#include "tests/support/fake_clock.h"
#include "tests/support/program_run.h"
#include "tests/support/service_process.h"
#include "tests/support/temp_dir.h"
#include "tests/test_installation.h"
#include "web/scan_client.h"

namespace kx {
namespace {

using testing::Installation;

// Writes `bytes` over the file in place (no temporary file, no rename), in
// small pieces, so that readers meet it empty, half written and whole.
void RewriteInPlace(const std::string& path, const std::string& bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC);
  ASSERT_GE(fd, 0);
  for (size_t at = 0; at < bytes.size(); at += 64) {
    const size_t piece = std::min<size_t>(64, bytes.size() - at);
    ASSERT_EQ(::write(fd, bytes.data() + at, piece), static_cast<ssize_t>(piece));
    std::this_thread::yield();
  }
  ::close(fd);
}

TEST(ServiceFaults, RuleFileRewrittenInPlaceDuringScansThenTheFinalRulesServe) {
  testing::TempDir dir;
  const std::string target = dir.Write("scan/x.bin", "any content");
  dir.MakeDir("Includes");
  const std::string rule_file = dir.path() + "/Includes/main.rdi";
  const rules::IncludeFileKeys keys = testing::TestKeys();

  // Version v: its own product and a parameter of its own length, so that
  // every version has a size of its own (the reload notices sizes only).
  // Even versions are containers, odd ones line-form files with an
  // encrypted line.
  constexpr int kVersions = 30;
  std::vector<std::string> versions;
  for (int v = 0; v < kVersions; ++v) {
    // An encrypted line must not encrypt to a line break: the writer refuses
    // such a line, and another padding of the same length gives other bytes.
    for (int salt = 0; versions.size() == static_cast<size_t>(v); ++salt) {
      std::string padding;
      for (int i = 0; i < 8 + 5 * v; ++i)
        padding += "0123456789ABCDEF"[(v * 7 + i * 13 + salt) % 16];
      const std::vector<std::string> lines = {":: Product.V" + std::to_string(v),
                                              "#%// {Cat:Test} " + padding,
                                              "File:\"Rule\",\"x.bin\",\"md5=YES" + padding + "\"",
                                              "HostRedirect:\"*.evil.test\",\"\",killlocal"};
      try {
        versions.push_back(v % 2 ? rules::EncodeLineForm(lines, keys)
                                 : rules::EncodeContainer(lines, keys));
      } catch (const rules::IncludeFileError&) {
        ASSERT_LT(salt, 16);
      }
    }
  }
  for (int v = 0; v + 1 < kVersions; ++v) {
    ASSERT_NE(versions[v].size(), versions.back().size()) << "version " << v;
  }
  const auto fs = platform::NewNativeFileSystem();
  const uint64_t target_size = fs->Stat(target)->size;
  for (const rules::ReloadMode mode :
       {rules::ReloadMode::kBeforeAnswering, rules::ReloadMode::kInBackground}) {
    SCOPED_TRACE(mode == rules::ReloadMode::kInBackground ? "in the background"
                                                          : "before answering");
    platform::WriteFileAtomic(rule_file, versions[0]);
    testing::FakeClock clock;
    rules::FileCheckerOptions options;
    options.rule_mask = dir.path() + "/Includes/*.rdi";
    options.write_counter = [](std::string_view, int32_t) {};
    options.expand_path = [](std::string_view text) { return std::string(text); };
    auto library = std::make_unique<testing::RecordingCheckLibrary>();
    library->answer = [](const std::string&, const std::string& params) {
      return params.find("YES") != std::string::npos;
    };
    options.library = std::move(library);
    rules::TVornakFileChecker checker(*fs, clock, keys, std::string(16, 'k'), std::move(options));
    clock.Advance(std::chrono::minutes(2));  // past the quiet minute after loading

    // The service's scans: no lock between them; each takes the rules the
    // reloader gives it. A file read half written refuses its reload (the
    // rules in use stay); the next listing is tried again.
    rules::ScanSubject subject;
    subject.name = subject.native_path = target;
    subject.size = target_size;
    std::atomic<int> scans{0}, reloads{0}, refused{0}, wrong{0};
    {
      rules::RuleReloader reloader(
          checker, mode,
          [&](const std::string* refusal, const std::string&) { ++(refusal ? refused : reloads); });
      std::atomic<bool> writing{true};
      std::vector<std::thread> scanners;
      for (int s = 0; s < 3; ++s) {
        scanners.emplace_back([&] {
          while (writing) {
            const auto rules = reloader.RulesForScan();
            const std::optional<rules::TFileScanItem> rule = checker.FindMatch(*rules, subject);
            // Half a file gives no rule or a whole one, never a mangled one.
            if (rule && !rule->Product().starts_with("Product.V")) ++wrong;
            (void)checker.FindHost(*rules, "ads.evil.test", "10.0.0.1");
            ++scans;
          }
        });
      }
      for (int v = 1; v < kVersions; ++v) {
        RewriteInPlace(rule_file, versions[v]);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      // Scans go on until a reload has been put in use.
      for (int i = 0; i < 500 && reloads == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      writing = false;
      for (auto& t : scanners) t.join();
    }  // the reloader finishes a load under way
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_GT(reloads.load(), 0) << scans.load() << " scans saw no reload, " << refused.load()
                                 << " refused";

    checker.ReloadIfChanged();
    const std::optional<rules::TFileScanItem> rule = checker.FindMatch(target);
    ASSERT_TRUE(rule);
    EXPECT_EQ(rule->Product(), "Product.V" + std::to_string(kVersions - 1));
    EXPECT_TRUE(checker.CurrentRules()->report.unreadable_files.empty());
    EXPECT_EQ(checker.CurrentRules()->FileCount(), 1u);
  }
}

// Rule changes once the services have run their first minute, in both
// reload modes at once (two services, one wait):
//   - a rule file dropped in was answered from the old rules by the scan
//     that noticed it, so a rule author's sample scanned clean: now that
//     scan answers from the new rules (the background mode keeps the old
//     order: answered from the rules in use until the new ones are);
//   - a damaged rule file written over a good one dropped its rules without
//     a word ("/stats" from 4 files to 1, EICAR clean): now every rule stays
//     in use, "/log" and standard error name the file, and the next good
//     change reloads;
//   - a line-form file cut short, and a rule folder moved away, are said
//     too (the folder's rules stay in use);
//   - a whitelist rewritten with kxtool was read at the next start only:
//     with reload_whitelists it answers at once, a copy cut short keeps the
//     list in use and is said; without, the list read at start stays.
TEST(ServiceReload, RuleChangesAfterTheFirstMinuteInBothModes) {
  struct Service {
    explicit Service(const std::string& extra) : config(install.WriteSettings(extra)) {
      service =
          std::make_unique<testing::ServiceProcess>(config, install.dir_.path() + "/stderr.txt");
    }
    web::ScanClient Client() const { return web::ScanClient("127.0.0.1", service->port(), 20000); }
    std::string Scan(const std::string& path) const {
      return Client().Get(web::ScanClient::FileCommand("asscan", path)).body;
    }
    // Writes the rule file under a name the mask does not select and renames
    // it into place, as the README says rule files are to be replaced.
    void PutRuleFile(const std::string& name, const std::string& bytes) const {
      const std::string temporary = install.home_ + "Includes/" + name + ".tmp";
      platform::WriteFileAtomic(temporary, bytes);
      ASSERT_EQ(std::rename(temporary.c_str(), (install.home_ + "Includes/" + name).c_str()), 0);
    }
    Installation install;
    std::string config;
    std::unique_ptr<testing::ServiceProcess> service;
  };
  const Service now("");
  const Service later("background_reload = true");
  const Service lists("reload_whitelists = true");
  ASSERT_NE(now.service->port(), 0) << now.service->Stderr();
  ASSERT_NE(later.service->port(), 0) << later.service->Stderr();
  ASSERT_NE(lists.service->port(), 0) << lists.service->Stderr();
  const auto started = std::chrono::steady_clock::now();
  const std::string main_rules = *platform::ReadWholeFile(now.install.home_ + "Includes/main.rdi");
  auto sample_rules = [](const std::string& sample) {
    return rules::EncodeContainer({":: New.Product", "0x00E1CA01:File:d,n,\"" + sample + "\""},
                                  testing::TestKeys());
  };
  const std::string new_sample = "samples/md5-new-sample.bin";
  const std::string now_sample = now.install.dir_.Write(new_sample, "new");
  const std::string later_sample = later.install.dir_.Write(new_sample, "new");
  EXPECT_NE(now.Scan(now_sample).find("status=clean"), std::string::npos);
  // Answered clean (and remembered so) before the whitelist lists it.
  for (const Service* service : {&now, &lists}) {
    EXPECT_NE(service->Scan(service->install.clean_).find("status=clean"), std::string::npos);
  }
  std::this_thread::sleep_until(started + std::chrono::seconds(61));

  // A whitelist rewritten with kxtool while the services run.
  for (const Service* service : {&now, &lists}) {
    const testing::ProgramRun built = testing::RunKxtool(
        "--config '" + service->config + "' whitelist build '" + service->install.home_ +
        "Includes/PosSystem.rds' '" + service->install.clean_ + "'");
    ASSERT_EQ(built.exit_code, 0) << built.out << built.err;
  }
  EXPECT_NE(lists.Scan(lists.install.clean_).find("result=0\r\nstatus=whitelisted\r\n"),
            std::string::npos);
  EXPECT_NE(lists.Client().Get("/log").body.find(
                "] Whitelists have changed and were reloaded: " + lists.install.home_ +
                "Includes/PosSystem.rds (1 digest)."),
            std::string::npos)
      << lists.Client().Get("/log").body;
  EXPECT_NE(
      lists.Client().Get("/metrics").body.find("\nkxfssvc_whitelist_records{list=\"system\"} 1\n"),
      std::string::npos);
  EXPECT_NE(now.Scan(now.install.clean_).find("status=clean"), std::string::npos);
  const std::string pos_os = lists.install.home_ + "Includes/PosOS.rds";
  const std::string whole = *platform::ReadWholeFile(pos_os);
  platform::WriteFileAtomic(pos_os, whole.substr(0, whole.size() - 4));
  EXPECT_NE(lists.Scan(lists.install.listed_).find("status=whitelisted"), std::string::npos);
  const std::string cut = "Whitelists have changed but did not reload: " + pos_os + ": ends inside";
  EXPECT_NE(lists.Client().Get("/log").body.find("] " + cut), std::string::npos)
      << lists.Client().Get("/log").body;
  EXPECT_NE(lists.service->Stderr().find("KXFSSvc: warning: " + cut), std::string::npos)
      << lists.service->Stderr();

  // A rule file dropped in, then its sample scanned.
  now.PutRuleFile("new.rdi", sample_rules(now_sample));
  EXPECT_NE(now.Scan(now_sample).find("result=1\r\nstatus=infected\r\nproduct=New.Product\r\n"),
            std::string::npos);
  EXPECT_EQ(now.Client().Get("/stats").body, "files=3\r\nproducts=2\r\nlasshes=1\r\n");
  EXPECT_NE(now.Client().Get("/log").body.find("] Database files have changed and were reloaded."),
            std::string::npos);

  later.PutRuleFile("new.rdi", sample_rules(later_sample));
  const std::string first_answer = later.Scan(later_sample);
  EXPECT_NE(first_answer.find("status=clean"), std::string::npos) << first_answer;
  bool detected = false;
  for (int i = 0; i < 100 && !detected; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    detected = later.Scan(later_sample).find("status=infected") != std::string::npos;
  }
  EXPECT_TRUE(detected);

  // A damaged copy written over a good rule file.
  now.PutRuleFile("main.rdi", main_rules.substr(0, main_rules.size() / 2));
  const std::string path = now.install.home_ + "Includes/main.rdi";
  EXPECT_NE(now.Scan(now.install.detect_).find("result=1\r\n"), std::string::npos);
  EXPECT_EQ(now.Client().Get("/stats").body, "files=3\r\nproducts=2\r\nlasshes=1\r\n");
  const std::string refused = "Database files have changed but did not reload: " + path + ": ";
  EXPECT_NE(now.Client().Get("/log").body.find("] " + refused), std::string::npos)
      << now.Client().Get("/log").body;
  EXPECT_NE(now.service->Stderr().find("KXFSSvc: warning: " + refused), std::string::npos)
      << now.service->Stderr();
  // Not tried again while the folder stays as it is.
  EXPECT_NE(now.Scan(now_sample).find("result=1\r\n"), std::string::npos);
  const std::string err = now.service->Stderr();
  size_t refusals = 0;
  for (size_t at = 0; (at = err.find(refused, at)) != std::string::npos; ++at) ++refusals;
  EXPECT_EQ(refusals, 1u) << err;

  // The next good change reloads: main.rdi whole again, new.rdi gone.
  now.PutRuleFile("main.rdi", main_rules);
  ASSERT_EQ(std::remove((now.install.home_ + "Includes/new.rdi").c_str()), 0);
  EXPECT_NE(now.Scan(now_sample).find("status=clean"), std::string::npos);
  EXPECT_EQ(now.Client().Get("/stats").body, "files=2\r\nproducts=1\r\nlasshes=1\r\n");

  // A line-form file cut short inside a line reloaded in silence: now
  // "/log" and standard error name it.
  const std::string lines = rules::EncodeLineForm(
      {":: Cut.Product", "File:d,\"cut.bin\",\"filesize=4096,md5=0123\""}, testing::TestKeys());
  now.PutRuleFile("lines.rdi", lines.substr(0, lines.size() - 12));
  EXPECT_NE(now.Scan(now_sample).find("status=clean"), std::string::npos);
  const std::string warned =
      "Database files have changed and were reloaded. Warnings: " + now.install.home_ +
      "Includes/lines.rdi: ends inside line 2";
  EXPECT_NE(now.Client().Get("/log").body.find("] " + warned), std::string::npos)
      << now.Client().Get("/log").body;
  EXPECT_NE(now.service->Stderr().find(warned), std::string::npos) << now.service->Stderr();

  // The rule folder moved away was listed as empty: no rules, EICAR clean.
  // Now every rule stays in use, and "/log" and standard error say why.
  const std::string stats = now.Client().Get("/stats").body;
  const std::string folder = now.install.home_ + "Includes";
  ASSERT_EQ(std::rename(folder.c_str(), (folder + ".away").c_str()), 0);
  EXPECT_NE(now.Scan(now.install.detect_).find("result=1\r\n"), std::string::npos);
  EXPECT_EQ(now.Client().Get("/stats").body, stats);
  const std::string unlisted =
      "Database files have changed but did not reload: " + folder + "/: No such file or directory";
  EXPECT_NE(now.Client().Get("/log").body.find("] " + unlisted), std::string::npos)
      << now.Client().Get("/log").body;
  EXPECT_NE(now.service->Stderr().find(unlisted), std::string::npos) << now.service->Stderr();
  ASSERT_EQ(std::rename((folder + ".away").c_str(), folder.c_str()), 0);
  EXPECT_NE(now.Scan(now.install.detect_).find("result=1\r\n"), std::string::npos);
  EXPECT_EQ(now.Client().Get("/stats").body, stats);
}

lassh::LasshKey TestLasshKey() {
  lassh::LasshKey key{};
  const std::string key_bytes = digests::HexPairsToBytes(testing::kLasshKey, false);
  std::copy(key_bytes.begin(), key_bytes.end(), key.begin());
  return key;
}

// The bytes of a LASSH database of three records out of order: garbage
// under the scrambling, the first of a fixed series that is out of order.
std::string LasshBytesOutOfOrder() {
  for (int step = 1;; step += 2) {
    std::string bytes;
    for (int i = 0; i < 3 * 17; ++i) bytes += static_cast<char>((i * step + 7) % 256);
    lassh::LasshDatabase database;
    if (database.Assign(bytes, TestLasshKey()).first_out_of_order) return bytes;
  }
}

TEST(ServiceFaults, DamagedDatabasesGiveAClearLineAndAnEmptyTableWhileTheServiceRuns) {
  const std::string full_stats = "files=2\r\nproducts=1\r\nlasshes=1\r\n";
  const struct Case {
    std::string name;
    std::string file;  // below Includes/
    // The new content from the old one.
    std::function<std::string(const std::string&)> damage;
    std::string line;   // what stderr must say, beside the file's name
    std::string stats;  // the tables as /stats shows them
    std::string summary;
    bool becomes_folder = false;  // an empty folder takes the file's place; `damage` is unused
  } cases[] = {
      // Cut after whole cipher blocks, so that what is left decrypts right
      // and the inflater runs out of input.
      {"rule file cut short", "main.rdi",
       [](const std::string& old) { return old.substr(0, 11 + (old.size() - 11) / 2 / 32 * 32); },
       "(the file is cut short or damaged)", "files=0\r\nproducts=0\r\nlasshes=1\r\n",
       "0 rule lines"},
      {"rule file damaged", "main.rdi",
       [](std::string old) {
         for (size_t i = 11; i < old.size(); ++i) old[i] = static_cast<char>(old[i] ^ 0x5A);
         return old;
       },
       "does not inflate", "files=0\r\nproducts=0\r\nlasshes=1\r\n", "0 rule lines"},
      {"rule file of two bytes", "main.rdi", [](const std::string&) { return std::string("RD"); },
       "it has 2 bytes; an include file has at least 3", "files=0\r\nproducts=0\r\nlasshes=1\r\n",
       "0 rule lines"},
      {"whitelist cut in its first record", "PosOS.rds",
       [](const std::string& old) { return old.substr(0, 7); },
       "ignored 7 bytes after the last whole record; the file may be truncated", full_stats,
       "whitelists 0 + 0 records"},
      {"whitelist out of order", "PosOS.rds",
       [](const std::string& old) {
         return rules::BuildHashTreeImage({digests::DigestStringMD5("b")},
                                          digests::HexPairsToBytes(testing::kWhitelistKey, false)) +
                old;
       },
       "record 1 is below the one before it", full_stats, "whitelists 2 + 0 records"},
      {"whitelist that is a folder", "PosOS.rds", [](const std::string&) { return std::string(); },
       "whitelist not loaded: cannot read hash tree file", full_stats, "whitelists 0 + 0 records",
       /*becomes_folder=*/true},
      {"LASSH database cut in its first record", "WDLASSH.rds",
       [](const std::string& old) { return old.substr(0, 10); },
       "ignored 10 bytes after the last whole record; the file may be truncated",
       "files=2\r\nproducts=1\r\nlasshes=0\r\n", "0 LASSH records"},
      {"LASSH database damaged", "WDLASSH.rds",
       [](const std::string&) { return LasshBytesOutOfOrder(); },
       "is below the one before it, so lookups may miss records",
       "files=2\r\nproducts=1\r\nlasshes=3\r\n", "3 LASSH records"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Installation install;
    const std::string path = install.home_ + "Includes/" + c.file;
    const std::string damaged = c.damage(*platform::ReadWholeFile(path));
    if (c.becomes_folder) {
      std::filesystem::remove(path);
      std::filesystem::create_directory(path);
    } else {
      platform::WriteFileAtomic(path, damaged);
    }
    testing::ServiceProcess service(install.config_, install.dir_.path() + "/stderr.txt");
    ASSERT_NE(service.port(), 0) << service.Stderr();
    const std::string err = service.Stderr();
    bool named = false;
    for (size_t at = 0; (at = err.find(c.line, at)) != std::string::npos; ++at) {
      const size_t line_start = err.rfind('\n', at) + 1;  // npos + 1 is 0
      const std::string line = err.substr(line_start, err.find('\n', at) - line_start);
      if (line.find(c.file) != std::string::npos) named = true;
    }
    EXPECT_TRUE(named) << "no line naming " << c.file << " says \"" << c.line << "\":\n" << err;
    EXPECT_NE(err.find(c.summary), std::string::npos) << err;
    const web::ScanClient client("127.0.0.1", service.port(), 20000);
    EXPECT_EQ(client.Get("/stats").body, c.stats);
    // Still serving scans.
    EXPECT_NE(client.Get("/asscan?filename=" + install.clean_).body.find("status="),
              std::string::npos);
  }
}

}  // namespace
}  // namespace kx
