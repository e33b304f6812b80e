#include "rules/rule_reloader.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "digests/digests.h"
#include "rules/brxHashTree.h"
#include "rules/file_checker_test_fixture.h"

namespace kx::rules {
namespace {

using testing::RecordingCheckLibrary;

// Whitelists rewritten while the reloader watches, in both modes: a list
// replaced whole answers from its new digests (same size, so only its
// identity tells), a copy cut short or one the disk fails to give whole
// keeps the list in use and says why once, a removed file lists nothing.
// Without the setting the lists read at start stay.
TEST_F(FileChecker, ChangedWhitelistsAreReloadedAndABrokenOneKeepsTheListInUse) {
  WriteRules("rules.rdi", {"File:d,x,md5=YES"});
  const std::string a = WriteScanned("a.bin", "a"), b = WriteScanned("b.bin", "b");
  const digests::Md5Digest a_md5 = digests::DigestStringMD5("a");
  const digests::Md5Digest b_md5 = digests::DigestStringMD5("b");
  const std::string pos_os = Includes() + "PosOS.rds";
  const std::string pos_system = Includes() + "PosSystem.rds";
  for (const ReloadMode mode : {ReloadMode::kBeforeAnswering, ReloadMode::kInBackground}) {
    SCOPED_TRACE(mode == ReloadMode::kInBackground ? "in the background" : "before answering");
    std::remove(pos_system.c_str());
    WriteHashTreeFile(pos_os, {a_md5}, kWhitelistKey);
    reload_whitelists_ = false;
    auto fixed = MakeChecker();
    reload_whitelists_ = true;
    auto checker = MakeChecker();
    clock_.Advance(std::chrono::minutes(1));
    std::mutex mutex;
    std::condition_variable reported;
    std::vector<std::string> reports;
    RuleReloader reloader(*checker, mode, nullptr, nullptr,
                          [&](const TVornakFileChecker::WhitelistReload& reload) {
                            std::lock_guard lock(mutex);
                            for (const auto& line : reload.reloaded) reports.push_back(line);
                            for (const auto& line : reload.refusals) reports.push_back(line);
                            reported.notify_all();
                          });
    RuleReloader fixed_reloader(*fixed, mode, nullptr);
    // One scan's look at the folder, then (in the background) the report.
    auto scan = [&](size_t reports_expected) {
      (void)reloader.RulesForScan();
      (void)fixed_reloader.RulesForScan();
      std::unique_lock lock(mutex);
      EXPECT_TRUE(reported.wait_for(lock, std::chrono::seconds(10),
                                    [&] { return reports.size() >= reports_expected; }));
      return reports.empty() ? std::string() : reports.back();
    };
    EXPECT_TRUE(checker->IsWhitelisted(a));
    const uint64_t generation = checker->WhitelistGeneration();

    WriteHashTreeFile(pos_os, {b_md5}, kWhitelistKey);
    EXPECT_EQ(scan(1), pos_os + " (1 digest)");
    EXPECT_TRUE(checker->IsWhitelisted(b));
    EXPECT_FALSE(checker->IsWhitelisted(a));
    EXPECT_NE(checker->WhitelistGeneration(), generation);
    EXPECT_EQ(counters_.back(), (std::pair<std::string, int32_t>("PosOSCount", 1)));
    EXPECT_TRUE(fixed->IsWhitelisted(a));
    EXPECT_FALSE(fixed->IsWhitelisted(b));

    const std::string two = BuildHashTreeImage({a_md5, b_md5}, kWhitelistKey);
    dir_.Write("Includes/PosSystem.rds", two.substr(0, 20));
    EXPECT_EQ(scan(2), pos_system + ": ends inside record 2 (4 bytes after the last whole one): " +
                           "cut short or still being written (the list in use stays until the " +
                           "file changes)");
    scan(2);  // not tried again
    EXPECT_EQ(reports.size(), 2u);
    EXPECT_EQ(checker->PosSystemRecordCount(), 0);

    fs_.FailReadAfter(pos_os, kHashTreeRecordSize);
    WriteHashTreeFile(pos_os, {a_md5, digests::DigestStringMD5("c")}, kWhitelistKey);
    EXPECT_EQ(scan(3), "cannot read hash tree file " + pos_os +
                           ": Input/output error (the list in use stays until the file changes)");
    EXPECT_TRUE(checker->IsWhitelisted(b));
    fs_.ClearFaults();

    dir_.Write("Includes/PosSystem.rds", two);
    ASSERT_EQ(std::remove(pos_os.c_str()), 0);
    scan(5);
    EXPECT_EQ(std::vector<std::string>(reports.begin() + 3, reports.end()),
              (std::vector<std::string>{pos_os + " (removed)", pos_system + " (2 digests)"}));
    EXPECT_EQ(checker->PosOSRecordCount(), 0);
    EXPECT_TRUE(checker->IsWhitelisted(a));
    EXPECT_TRUE(fixed->IsWhitelisted(a));
    EXPECT_FALSE(fixed->IsWhitelisted(b));
  }
}

class ReloaderTest : public FileChecker {
 protected:
  void SetUp() override {
    WriteRules("rules.rdi", {"File:d,old,md5=YES"});
    checker_ = MakeChecker();
    clock_.Advance(std::chrono::minutes(1));
  }

  // Holds the next load inside its reading of rules.rdi until Release().
  void HoldTheNextLoad() {
    fs_.on_native_path = [this](std::string_view path) {
      if (!path.ends_with("rules.rdi") || held_) return;
      held_ = true;
      reading_.set_value();
      release_.get_future().wait();
    };
  }
  void WaitUntilLoading() { reading_.get_future().wait(); }
  void Release() { release_.set_value(); }

  RuleReloader::Report Recorder() {
    return [this](const std::string* refusal, const std::string& notes) {
      std::lock_guard lock(reports_mutex_);
      reports_.push_back(refusal ? *refusal : notes.empty() ? "reloaded" : "reloaded; " + notes);
      reported_.notify_all();
    };
  }
  std::vector<std::string> Reports() {
    std::lock_guard lock(reports_mutex_);
    return reports_;
  }
  bool WaitForReports(size_t n) {
    std::unique_lock lock(reports_mutex_);
    return reported_.wait_for(lock, std::chrono::seconds(10), [&] { return reports_.size() >= n; });
  }

  std::unique_ptr<TVornakFileChecker> checker_;
  std::atomic<bool> held_{false};
  std::promise<void> reading_, release_;
  std::mutex reports_mutex_;
  std::condition_variable reported_;
  std::vector<std::string> reports_;
};

// A rule file dropped in was answered from the old rules by the scan that
// noticed it (the new ones loaded in the background), so its sample scanned
// clean. Now that scan, and every scan starting during the load, answer
// from the new rules.
TEST_F(ReloaderTest, ScanThatNoticesAChangeAndThoseStartingMeanwhileUseTheNewRules) {
  RuleReloader reloader(*checker_, ReloadMode::kBeforeAnswering, Recorder());
  EXPECT_EQ(reloader.RulesForScan(), checker_->CurrentRules());  // no change yet

  HoldTheNextLoad();
  WriteRules("rules.rdi", {"File:d,new,md5=YES", "File:d,two,md5=YES"});
  auto noticing = std::async(std::launch::async, [&] { return reloader.RulesForScan(); });
  WaitUntilLoading();
  auto starting = std::async(std::launch::async, [&] { return reloader.RulesForScan(); });
  EXPECT_EQ(starting.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  // What does not scan files takes the rules in use without waiting.
  EXPECT_EQ(checker_->CurrentRules()->FileCount(), 1u);
  Release();
  EXPECT_EQ(noticing.get()->FileCount(), 2u);
  EXPECT_EQ(starting.get()->FileCount(), 2u);
  EXPECT_EQ(Reports(), std::vector<std::string>{"reloaded"});
}

TEST_F(ReloaderTest, BackgroundReloadAnswersFromTheRulesInUseUntilTheNewOnesAre) {
  RuleReloader reloader(*checker_, ReloadMode::kInBackground, Recorder());
  HoldTheNextLoad();
  WriteRules("rules.rdi", {"File:d,new,md5=YES", "File:d,two,md5=YES"});
  EXPECT_EQ(reloader.RulesForScan()->FileCount(), 1u);  // notices, goes on
  WaitUntilLoading();
  EXPECT_EQ(reloader.RulesForScan()->FileCount(), 1u);  // meanwhile: no wait
  Release();
  ASSERT_TRUE(WaitForReports(1));
  EXPECT_EQ(Reports(), std::vector<std::string>{"reloaded"});
  EXPECT_EQ(reloader.RulesForScan()->FileCount(), 2u);
}

TEST_F(ReloaderTest, RefusedListingIsNotTriedAgainUntilTheFolderChanges) {
  RuleReloader reloader(*checker_, ReloadMode::kBeforeAnswering, Recorder());
  dir_.Write("Includes/rules.rdi", "RD");
  for (int scan = 0; scan < 3; ++scan) EXPECT_EQ(reloader.RulesForScan()->FileCount(), 1u);
  ASSERT_EQ(Reports().size(), 1u);
  EXPECT_TRUE(Reports()[0].starts_with(Includes() + "rules.rdi: ")) << Reports()[0];
  WriteRules("rules.rdi", {"File:d,new,md5=YES", "File:d,two,md5=YES"});
  EXPECT_EQ(reloader.RulesForScan()->FileCount(), 2u);
  EXPECT_EQ(Reports().back(), "reloaded");
}

// A rule folder moved away, a file put in its place or a folder the
// service may not search was listed as empty: the next scan put no rules
// in use and "/log" said they were reloaded.
TEST_F(ReloaderTest, UnlistableRuleFolderEmptiesNoRules) {
  const std::string folder = Includes();
  const std::string bare = folder.substr(0, folder.size() - 1);
  const auto move = [](const std::string& from, const std::string& to) {
    ASSERT_EQ(::rename(from.c_str(), to.c_str()), 0) << from;
  };
  const struct {
    const char* name;
    std::function<void()> make, undo;
    int error;
  } cases[] = {
      {"moved away", [&] { move(bare, bare + ".away"); }, [&] { move(bare + ".away", bare); },
       ENOENT},
      {"a file in its place",
       [&] {
         move(bare, bare + ".away");
         dir_.Write("Includes", "not a folder");
       },
       [&] {
         ASSERT_EQ(::unlink(bare.c_str()), 0);
         move(bare + ".away", bare);
       },
       ENOTDIR},
      {"not searchable", [&] { fs_.FailList(folder, EACCES); }, [&] { fs_.ClearFaults(); }, EACCES},
  };
  RuleReloader reloader(*checker_, ReloadMode::kBeforeAnswering, Recorder());
  size_t reports = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.make();
    for (int scan = 0; scan < 3; ++scan) EXPECT_EQ(reloader.RulesForScan()->FileCount(), 1u);
    // Said once, with the folder and why, not at every scan.
    ASSERT_EQ(Reports().size(), ++reports);
    EXPECT_EQ(Reports().back(), folder + ": " + ErrnoText(c.error) +
                                    " (the rule folder cannot be listed; the rules in use stay "
                                    "until it can)");
    // A folder that fails between the look and the load refuses the load.
    EXPECT_FALSE(checker_->Reload("any").reloaded);
    c.undo();
    // Listed as before: the rules in use are its rules.
    EXPECT_EQ(reloader.RulesForScan()->FileCount(), 1u);
    EXPECT_EQ(Reports().size(), reports);
  }
  // Listed again, it is watched as ever.
  WriteRules("rules.rdi", {"File:d,new,md5=YES", "File:d,two,md5=YES"});
  EXPECT_EQ(reloader.RulesForScan()->FileCount(), 2u);
  EXPECT_EQ(Reports().back(), "reloaded");
}

// A line-form file cut short (head -c N, renamed into place) reloaded
// without a word, its last lines gone or cut. Now every cut that ends
// inside a line is said: an encrypted line cut refuses the reload, a clear
// one is named in the report with the lines it made the rules ignore.
TEST_F(ReloaderTest, CutShortLineFormFileIsNeverReloadedInSilence) {
  RuleReloader reloader(*checker_, ReloadMode::kBeforeAnswering, Recorder());
  const std::string whole = EncodeLineForm(
      {":: Cut.Product", "// {Cat:Trojan}{Cnt:2}", "TempFile:\"dropper-*.tmp\",\"md5=YES\"",
       "#%File:d,\"secret.bin\",\"md5=YES\""},
      TestKeys());
  const size_t encrypted_from = whole.find("#%");
  dir_.Write("Includes/lines.rdi", whole);
  ASSERT_EQ(reloader.RulesForScan()->FileCount(), 2u);
  const std::string file = Includes() + "lines.rdi";
  for (size_t cut = 3; cut < whole.size(); ++cut) {
    const std::string kept = whole.substr(0, cut);
    // Whole lines (a CR ends one too): nothing tells that the file was cut.
    if (kept.ends_with('\r') || kept.ends_with('\n')) continue;
    SCOPED_TRACE(cut);
    // Each cut has another size than the one before, which the listing shows.
    dir_.Write("Includes/lines.rdi", kept);
    const size_t before = Reports().size();
    reloader.RulesForScan();
    ASSERT_EQ(Reports().size(), before + 1);
    const std::string report = Reports().back();
    if (cut > encrypted_from + 2) {
      EXPECT_TRUE(report.starts_with(file + ": ")) << report;
      EXPECT_NE(report.find("cut short"), std::string::npos) << report;
    } else {
      EXPECT_TRUE(report.starts_with("reloaded; " + file + ": ")) << report;
    }
  }
  // A cut inside the rule line: the line ignored is counted, with why.
  dir_.Write("Includes/lines.rdi", whole.substr(0, whole.find("TempFile:") + 9));
  reloader.RulesForScan();
  EXPECT_EQ(Reports().back(), "reloaded; " + file +
                                  ": 1 line ignored, the first (line 3) for too few fields: "
                                  "TempFile needs at least 1, ends inside line 3 (no line break "
                                  "after it): it may be cut short");
}

TEST_F(ReloaderTest, ReloadNamesEachFileWhoseLinesAreIgnored) {
  RuleReloader reloader(*checker_, ReloadMode::kBeforeAnswering, Recorder());
  WriteRules("a.rdi", {"File:d,kept,md5=YES", "File:\"one-field\"", "Filex:d,e", "no colon"});
  // Comments, blank lines, notes and the commands the scanner leaves to
  // others are no loss.
  dir_.Write("Includes/b.rdi",
             EncodeLineForm({"HostRedirect:", "// a comment", "", "AppID:\"{6B1D}\",\"ExampleBar\"",
                             "##a note", "#%File:d,n,md5=YES"},
                            TestKeys()));
  reloader.RulesForScan();
  // Descending listing order: rules.rdi, b.rdi, a.rdi.
  EXPECT_EQ(Reports().back(),
            "reloaded; " + Includes() +
                "b.rdi: 1 line ignored, the first (line 1) for too few "
                "fields: HostRedirect needs at least 1; " +
                Includes() +
                "a.rdi: 3 lines ignored, the first (line 2) for too few fields: File needs at "
                "least 2");
}

// A line decoded with other keys, or bytes that were never text, loaded
// as garbled lines that no rule could use.
TEST_F(ReloaderTest, LineThatIsNoTextRefusesTheReload) {
  RuleReloader reloader(*checker_, ReloadMode::kBeforeAnswering, Recorder());
  const IncludeFileKeys other(std::string(40, '\x33'), std::string(40, '\x44'), 5, 0x20);
  std::string garbled;
  for (int i = 0; garbled.empty(); ++i) {
    try {  // a line whose encryption would hold a line break is refused
      garbled = EncodeLineForm({"#%File:d,\"secret" + std::to_string(i) + "\",md5=YES"}, other);
    } catch (const IncludeFileError&) {
    }
  }
  dir_.Write("Includes/other.rdi", garbled);
  EXPECT_EQ(reloader.RulesForScan()->FileCount(), 1u);
  ASSERT_EQ(Reports().size(), 1u);
  EXPECT_TRUE(Reports()[0].starts_with(Includes() + "other.rdi: ")) << Reports()[0];
  EXPECT_NE(Reports()[0].find("is no text"), std::string::npos) << Reports()[0];
}

}  // namespace
}  // namespace kx::rules
