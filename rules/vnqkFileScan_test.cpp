#include "rules/vnqkFileScan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <random>

#include "digests/digests.h"
#include "digests/hex.h"
#include "matching/utStringCompare.h"
#include "platform/file_system.h"
#include "platform/registry_store.h"
#include "platform/settings.h"
#include "rules/AdvancedParams.h"
#include "system/brxConfig.h"
#include "tests/support/fake_check_library.h"
#include "tests/support/fake_clock.h"
#include "tests/support/temp_dir.h"

namespace kx::rules {
namespace {

using testing::RecordingCheckLibrary;
using Calls = std::vector<RecordingCheckLibrary::Call>;

const std::string kWhitelistKey =
    digests::HexPairsToBytes("0F1E2D3C4B5A69788796A5B4C3D2E1F0", false);

IncludeFileKeys TestKeys() {
  return IncludeFileKeys(std::string(40, '\x11'), std::string(40, '\x22'), 7, 0x20);
}

// The host's files, with folder listings in descending name order (so a
// test sees that the listing's order is followed, not the names'), and
// sizes that a test may pretend.
class ListedFileSystem final : public platform::FileSystem {
 public:
  std::string NativePath(std::string_view path) const override { return native_->NativePath(path); }
  std::optional<platform::FileStat> Stat(std::string_view path) const override {
    auto stat = native_->Stat(path);
    if (auto it = sizes.find(std::string(path)); stat && it != sizes.end()) stat->size = it->second;
    return stat;
  }
  std::vector<platform::DirEntry> ListDirectory(std::string_view folder) const override {
    auto entries = native_->ListDirectory(folder);
    std::sort(entries.begin(), entries.end(),
              [](const auto& a, const auto& b) { return a.name > b.name; });
    return entries;
  }
  std::map<std::string, uint64_t> sizes;

 private:
  std::unique_ptr<platform::FileSystem> native_ = platform::NewNativeFileSystem();
};

std::string JoinLines(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& line : lines) text += line + "\r\n";
  return text;
}

class FileChecker : public ::testing::Test {
 protected:
  std::string Includes() const { return dir_.path() + "/Includes/"; }
  std::string Scan(std::string_view name) const {
    return dir_.path() + "/scan/" + std::string(name);
  }
  void WriteRules(std::string_view name, const std::vector<std::string>& lines) {
    dir_.Write("Includes/" + std::string(name), JoinLines(lines));
  }
  std::string WriteScanned(std::string_view name, std::string_view content) {
    return dir_.Write("scan/" + std::string(name), content);
  }

  // "<$SCAN>" stands for the folder of the scanned files.
  PathExpander Expander() const {
    return [scan = dir_.path() + "/scan"](std::string_view text) {
      std::string out(text);
      for (size_t at; (at = out.find("<$SCAN>")) != std::string::npos;) out.replace(at, 7, scan);
      return out;
    };
  }

  std::unique_ptr<TVornakFileChecker> MakeChecker(bool use_alternative = true,
                                                  bool with_library = true,
                                                  bool with_md5_entry = false) {
    FileCheckerOptions options;
    options.rule_mask = Includes() + "*.rdi";
    options.use_alternative = use_alternative;
    options.write_counter = [this](std::string_view name, int32_t value) {
      counters_.emplace_back(name, value);
    };
    options.expand_path = Expander();
    library_ = nullptr;
    if (with_library) {
      auto library = std::make_unique<RecordingCheckLibrary>(true, true, with_md5_entry);
      library_ = library.get();
      library_->answer = [](const std::string&, const std::string& params) {
        return params.find("YES") != std::string::npos;
      };
      options.library = std::move(library);
    }
    auto checker = std::make_unique<TVornakFileChecker>(fs_, clock_, TestKeys(), kWhitelistKey,
                                                        std::move(options));
    checker->SetScannerId(2);
    return checker;
  }

  testing::TempDir dir_;
  ListedFileSystem fs_;
  testing::FakeClock clock_;
  RecordingCheckLibrary* library_ = nullptr;  // owned by the checker
  std::vector<std::pair<std::string, int32_t>> counters_;
};

TEST_F(FileChecker, ReturnsTheFirstConfirmedRuleWithProductAndLevel) {
  WriteRules("rules.rdi",
             {
                 "File:d,\"*/nomatch.bin\",md5=01",                               // asked, says no
                 ":: Spy.One|v2",                                                 //
                 "File:\"only-one-field\"",                                       // never parses
                 "File:d,\"<$SCAN>/other.bin\",\"filesize=99,md5=YES1\"",         // wrong size
                 "File:d,\"<$SCAN>/sub/x\",\"\"",                                 // no parameters
                 "File:d,\"<$SCAN>/x\",\"filesize=5,findtext[searcharea]=YES\"",  // no content
                 "0x0000BEEF:File:\"<$FILE_DATA>\",\"<$SCAN>/TARGET.BIN\",\"filesize=5,md5=YES2\"",
                 "File:d,\"<$SCAN>/target.bin\",md5=YES3",  // would match, comes later
             });
  const std::string target = WriteScanned("target.bin", "12345");
  auto checker = MakeChecker();

  const TFileScanItem* rule = checker->FindMatch("<$SCAN>/target.bin");
  ASSERT_NE(rule, nullptr);
  EXPECT_EQ(rule->RuleLines(),
            "product=Spy.One|v2\r\ndescription=<$FILE_DATA>\r\ncategory=\r\n"
            "ruleid=0000BEEF\r\nlevel=full\r\n");
  EXPECT_EQ(library_->calls, (Calls{{target, "md5=01", 2}, {target, "md5=YES2", 2}}));

  // Another size skips the sized rules; the last rule, for another name,
  // detects it as suspicious.
  library_->calls.clear();
  const std::string other = WriteScanned("other.bin", "123");
  rule = checker->FindMatch(other);
  ASSERT_NE(rule, nullptr);
  EXPECT_EQ(rule->RawFilename(), "<$SCAN>/target.bin");
  EXPECT_EQ(rule->Level(), dlSuspicious);
  EXPECT_EQ(library_->calls, (Calls{{other, "md5=01", 2}, {other, "md5=YES3", 2}}));
}

TEST_F(FileChecker, DetectionLevelComparesTheLastPathParts) {
  struct Case {
    const char* rule_file;
    const char* scanned;
    TDetectionLevel level;
  };
  const Case cases[] = {
      {"<$SCAN>/target.bin", "target.bin", dlFullMatch},
      {"C:\\Windows\\TARGET.BIN", "target.bin", dlFullMatch},  // folder and case do not count
      {"<$SCAN>/*.bin", "target.bin", dlFullMatch},
      {"<$SCAN>/t?rget.*", "target.bin", dlFullMatch},
      {"<$SCAN>/other.bin", "target.bin", dlSuspicious},
      {"<$SCAN>/target", "target.bin", dlSuspicious},
  };
  WriteScanned("target.bin", "x");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule_file);
    WriteRules("rules.rdi", {std::string("File:d,\"") + c.rule_file + "\",md5=YES"});
    auto checker = MakeChecker();
    const TFileScanItem* rule = checker->FindMatch(Scan(c.scanned));
    ASSERT_NE(rule, nullptr);
    EXPECT_EQ(rule->Level(), c.level);
  }
  // A rule from a DownloadFile line names any folder.
  WriteRules("rules.rdi", {"DownloadFile:target.bin,md5=YES"});
  EXPECT_EQ(MakeChecker()->FindMatch(Scan("target.bin"))->Level(), dlFullMatch);
}

TEST_F(FileChecker, ProductCarriesOverIntoTheNextFileInListingOrder) {
  // Listed in descending name order: b.rdi, then a.rdi.
  WriteRules("b.rdi", {"File:d,\"b1\",md5=no", ":: From.B"});
  WriteRules("a.rdi", {"File:d,\"a1\",md5=YES", ":: From.A", "File:d,\"a2\",md5=YES"});
  WriteScanned("f", "");
  auto checker = MakeChecker();
  const TFileScanItem* rule = checker->FindMatch(Scan("f"));
  ASSERT_NE(rule, nullptr);
  EXPECT_EQ(rule->RawFilename(), "a1");
  EXPECT_EQ(rule->Product(), "From.B");
  EXPECT_EQ(checker->AlternativeList()->ProductCount(), 2u);
  EXPECT_EQ(checker->AlternativeList()->FileCount(), 3u);
}

TEST_F(FileChecker, LowThirtyTwoBitsOfLargeFiles) {
  WriteRules("rules.rdi", {"File:d,n,\"filesize=5,md5=YES\""});
  const std::string big = WriteScanned("big.bin", "");
  fs_.sizes[big] = (uint64_t{1} << 32) + 5;
  EXPECT_NE(MakeChecker()->FindMatch(big), nullptr);
  fs_.sizes[big] = uint64_t{1} << 32;
  EXPECT_EQ(MakeChecker()->FindMatch(big), nullptr);
  // A file that is not there has size 0 and still goes through the rules.
  WriteRules("rules.rdi", {"File:d,n,\"filesize<0,md5=YES\""});
  EXPECT_NE(MakeChecker()->FindMatch(Scan("missing.bin")), nullptr);
}

TEST_F(FileChecker, KnownDigestStandsInForReadingTheFile) {
  WriteRules("rules.rdi", {"File:d,n,\"filesize=7,md5=YES\""});
  const std::string scanned = WriteScanned("scanned.bin", "unknown");  // 7 bytes
  const std::string other = WriteScanned("other.bin", "unknown");
  const digests::Md5Digest good = digests::DigestStringMD5("known good");
  WriteHashTreeFile(Includes() + "PosOS.rds", {good}, kWhitelistKey);
  auto checker = MakeChecker(true, true, /*with_md5_entry=*/true);

  // The whitelist looks the known digest up, for its own path only.
  const KnownFileDigest known{scanned, {good, 7, true, {}}};
  EXPECT_TRUE(checker->IsWhitelisted(scanned, &known));
  EXPECT_FALSE(checker->IsWhitelisted(other, &known));
  EXPECT_FALSE(checker->IsWhitelisted(scanned));

  // The library gets it with the same call only where it is the whole
  // file's MD5 as the library would compute it now.
  const std::string hex = digests::DigestToHex(good);
  const struct {
    const char* what;
    KnownFileDigest known;
    std::string scanned;
    bool handed_over;
  } cases[] = {
      {"whole file, this path, this size", known, scanned, true},
      {"another path", known, other, false},
      {"not the whole file", {scanned, {good, 7, false, {}}}, scanned, false},
      {"another size than now", {scanned, {good, 8, true, {}}}, scanned, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    library_->calls.clear();
    EXPECT_NE(checker->FindMatch(c.scanned, &c.known), nullptr);
    EXPECT_EQ(library_->calls, (Calls{{c.scanned, "md5=YES", 2, c.handed_over ? hex : ""}}));
  }
  // A library without the entry point is asked as always.
  checker = MakeChecker();
  EXPECT_NE(checker->FindMatch(scanned, &known), nullptr);
  EXPECT_EQ(library_->calls, (Calls{{scanned, "md5=YES", 2}}));
}

TEST_F(FileChecker, WithoutEntryPointsNothingMatches) {
  WriteRules("rules.rdi", {"File:d,n,md5=YES"});
  WriteScanned("f", "");
  EXPECT_EQ(MakeChecker(true, false)->FindMatch(Scan("f")), nullptr);

  FileCheckerOptions options;
  options.rule_mask = Includes() + "*.rdi";
  options.write_counter = [](std::string_view, int32_t) {};
  options.library = std::make_unique<RecordingCheckLibrary>(false, false);
  TVornakFileChecker checker(fs_, clock_, TestKeys(), kWhitelistKey, std::move(options));
  EXPECT_EQ(checker.FindMatch(Scan("f")), nullptr);
}

TEST_F(FileChecker, LibraryErrorsReachTheCaller) {
  WriteRules("rules.rdi", {"File:d,n,md5=YES"});
  WriteScanned("f", "");
  auto checker = MakeChecker();
  library_->answer = [](const std::string&, const std::string&) -> bool {
    throw Error("library failed");
  };
  EXPECT_THROW(checker->FindMatch(Scan("f")), Error);
}

TEST_F(FileChecker, CollectionModeParsesAtLoadAndMatchesAlike) {
  WriteRules("rules.rdi", {"File:d,\"*/nomatch.bin\",md5=01", ":: Spy|x", "// {Cat:Spyware}",
                           "File:\"<$FILE_DATA>\",\"<$SCAN>/other.bin\",\"filesize=1,md5=YES\"",
                           "HostRedirect:*.spy.example"});
  const std::string target = WriteScanned("target.bin", "1");
  auto checker = MakeChecker(false);
  EXPECT_EQ(checker->AlternativeList(), nullptr);
  EXPECT_EQ(checker->FileList().Count(), 2u);
  EXPECT_EQ(counters_.front(), (std::pair<std::string, int32_t>{"FileDBCount", 2}));

  const TFileScanItem* rule = checker->FindMatch(target);
  ASSERT_NE(rule, nullptr);
  EXPECT_EQ(rule, &checker->FileList().Items(1));
  EXPECT_EQ(rule->Level(), dlSuspicious);
  EXPECT_EQ(rule->Product(), "Spy");
  EXPECT_EQ(rule->Category(), "Spyware");
  EXPECT_EQ(library_->calls, (Calls{{target, "md5=01", 2}, {target, "md5=YES", 2}}));
  ASSERT_NE(checker->FindHost("ads.spy.example", "10.0.0.1"), nullptr);
  EXPECT_EQ(checker->FindHost("ads.spy.example", "10.0.0.1")->Product(), "Spy");
}

TEST_F(FileChecker, FindsHostRulesOfTheLineList) {
  WriteRules("rules.rdi", {"HostRedirect:*.early.example", ":: Hijack.One",
                           "0x00000007:HostRedirect:\"*.bad.example\",,killlocal"});
  auto checker = MakeChecker();
  const THostScanItem* rule = checker->FindHost("WWW.BAD.EXAMPLE", "127.0.0.1");
  ASSERT_NE(rule, nullptr);
  EXPECT_EQ(rule->RuleID(), 7u);
  EXPECT_EQ(rule->Product(), "Hijack.One");
  EXPECT_EQ(checker->FindHost("x.early.example", "10.0.0.1")->Product(), "");
  EXPECT_EQ(checker->FindHost("good.example", "10.0.0.1"), nullptr);
}

TEST_F(FileChecker, CountersAndWhitelists) {
  WriteRules("rules.rdi", {":: P", "File:d,n,md5=01", "File:x"});
  const std::string listed = WriteScanned("listed.bin", "known good");
  const std::string other = WriteScanned("other.bin", "unknown");
  auto digest_of = [](std::string_view content) { return digests::DigestStringMD5(content); };

  // No whitelist files: nothing listed, and only the rule count written.
  {
    auto checker = MakeChecker();
    EXPECT_EQ(counters_, (std::vector<std::pair<std::string, int32_t>>{{"FileDBCount", 3}}));
    EXPECT_FALSE(checker->IsWhitelisted(listed));
  }

  struct Case {
    size_t os_records;      // random digests in PosOS.rds besides `in_os`
    bool in_os;             // the listed file's digest in PosOS.rds
    size_t system_records;  // and in PosSystem.rds
    bool in_system;
  };
  const Case cases[] = {
      {0, true, 0, false},  {1, false, 0, true},   {1, true, 1, false},     {2, false, 1, true},
      {0, false, 0, false}, {999, true, 0, false}, {500, false, 999, true},
  };
  std::mt19937_64 random(11);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.os_records) + " " + std::to_string(c.system_records));
    auto build = [&](const char* name, size_t count, bool with_listed) {
      std::vector<digests::Md5Digest> records;
      for (size_t i = 0; i < count; ++i) {
        records.push_back(digest_of("filler " + std::to_string(random())));
      }
      if (with_listed) records.push_back(digest_of("known good"));
      return WriteHashTreeFile(Includes() + name, records, kWhitelistKey);
    };
    const size_t os_count = build("PosOS.rds", c.os_records, c.in_os);
    const size_t system_count = build("PosSystem.rds", c.system_records, c.in_system);
    counters_.clear();
    auto checker = MakeChecker();
    EXPECT_EQ(counters_, (std::vector<std::pair<std::string, int32_t>>{
                             {"FileDBCount", 3},
                             {"PosOSCount", static_cast<int32_t>(os_count)},
                             {"PosSystemCount", static_cast<int32_t>(system_count)}}));
    EXPECT_EQ(checker->IsWhitelisted(listed), c.in_os || c.in_system);
    EXPECT_FALSE(checker->IsWhitelisted(other));
  }

  // A file that cannot be read digests as empty, which may itself be listed.
  WriteHashTreeFile(Includes() + "PosSystem.rds", {digest_of("")}, kWhitelistKey);
  auto checker = MakeChecker();
  EXPECT_TRUE(checker->IsWhitelisted(Scan("missing.bin")));
  EXPECT_FALSE(checker->IsWhitelisted(other));
}

TEST_F(FileChecker, CountersGoToTheConfigurationManagerByDefault) {
  WriteRules("rules.rdi", {":: P", "File:d,n,md5=01"});
  platform::MemoryRegistryStore store(32);
  system::InitializeConfigManager(store, "KXFSSvc");
  struct Finalize {
    ~Finalize() { system::FinalizeConfigManager(); }
  } finalize;
  FileCheckerOptions options;
  options.rule_mask = Includes() + "*.rdi";
  TVornakFileChecker checker(fs_, clock_, TestKeys(), kWhitelistKey, std::move(options));
  const auto key =
      store.OpenKey(platform::RegistryRoot::kLocalMachine,
                    "SOFTWARE\\Brannoch Limited\\KXFSSvc\\Welcome", platform::kKeyRead);
  ASSERT_TRUE(key);
  EXPECT_EQ(store.QueryValue(*key, "FileDBCount"), platform::RegistryValue::Dword(2));
}

TEST_F(FileChecker, ReloadsOnlyAfterTheFirstMinuteAndWhenTheListingChanged) {
  WriteRules("rules.rdi", {"File:d,old,md5=YES"});
  WriteScanned("f", "");
  auto checker = MakeChecker();
  const std::string first_signature = checker->FolderSignature();

  WriteRules("rules.rdi", {"File:d,new,md5=YES", "File:d,two,md5=YES"});
  clock_.Advance(std::chrono::seconds(59));
  EXPECT_FALSE(checker->ReloadIfChanged());
  EXPECT_EQ(checker->FindMatch(Scan("f"))->RawFilename(), "old");

  counters_.clear();
  clock_.Advance(std::chrono::seconds(1));
  EXPECT_TRUE(checker->ReloadIfChanged());
  EXPECT_NE(checker->FolderSignature(), first_signature);
  EXPECT_EQ(counters_, (std::vector<std::pair<std::string, int32_t>>{{"FileDBCount", 2}}));
  EXPECT_EQ(checker->FindMatch(Scan("f"))->RawFilename(), "new");
  EXPECT_FALSE(checker->ReloadIfChanged());

  // Same name and size: the signature cannot tell.
  WriteRules("rules.rdi", {"File:d,NEW,md5=YES", "File:d,TWO,md5=YES"});
  EXPECT_FALSE(checker->ReloadIfChanged());
  // The minute counts from construction, not from the last reload.
  WriteRules("other.rdi", {"File:x"});
  EXPECT_TRUE(checker->ReloadIfChanged());
  EXPECT_EQ(checker->AlternativeList()->FileCount(), 3u);
  // A file that no longer reads is skipped and reported.
  WriteRules("other.rdi", {});
  EXPECT_TRUE(checker->ReloadIfChanged());
  ASSERT_EQ(checker->LastLoadReport().unreadable_files.size(), 1u);
  EXPECT_EQ(checker->AlternativeList()->FileCount(), 2u);
}

TEST_F(FileChecker, ReloadInStepsKeepsTheRulesInUseUntilItFinishes) {
  WriteRules("rules.rdi", {"File:d,old,md5=YES"});
  WriteScanned("f", "");
  auto checker = MakeChecker();
  clock_.Advance(std::chrono::minutes(1));
  WriteRules("rules.rdi", {"File:d,new,md5=YES", "File:d,two,md5=YES"});

  std::optional<std::string> signature = checker->BeginReload();
  ASSERT_TRUE(signature);
  // One reload at a time: the others' scans do not start a second one.
  EXPECT_FALSE(checker->BeginReload());
  TVornakFileChecker::RuleSet loaded = checker->LoadRuleSet();
  EXPECT_EQ(checker->FindMatch(Scan("f"))->RawFilename(), "old");

  counters_.clear();
  TVornakFileChecker::RuleSet old = checker->FinishReload(std::move(loaded), *signature);
  EXPECT_EQ(old.alternative_list.FileCount(), 1u);
  EXPECT_EQ(checker->FindMatch(Scan("f"))->RawFilename(), "new");
  EXPECT_EQ(checker->FolderSignature(), *signature);
  EXPECT_EQ(counters_, (std::vector<std::pair<std::string, int32_t>>{{"FileDBCount", 2}}));
  EXPECT_FALSE(checker->BeginReload());

  // An abandoned reload keeps the rules in use and is tried again.
  WriteRules("other.rdi", {"File:x"});
  ASSERT_TRUE(checker->BeginReload());
  checker->AbandonReload();
  EXPECT_EQ(checker->AlternativeList()->FileCount(), 2u);
  EXPECT_TRUE(checker->ReloadIfChanged());
  EXPECT_EQ(checker->AlternativeList()->FileCount(), 3u);
}

TEST_F(FileChecker, ReloaderLoadsOnItsOwnThreadAndReportsEachReload) {
  WriteRules("rules.rdi", {"File:d,old,md5=YES"});
  WriteScanned("f", "");
  auto checker = MakeChecker();
  clock_.Advance(std::chrono::minutes(1));
  std::mutex scan_lock;
  std::mutex reports_mutex;
  std::condition_variable reported;
  std::vector<std::string> reports;
  RuleReloader reloader(*checker, scan_lock, [&](const std::string* error) {
    std::lock_guard lock(reports_mutex);
    reports.push_back(error ? *error : "reloaded");
    reported.notify_all();
  });
  auto wait_for_reports = [&](size_t n) {
    std::unique_lock lock(reports_mutex);
    return reported.wait_for(lock, std::chrono::seconds(10), [&] { return reports.size() >= n; });
  };
  {
    std::lock_guard lock(scan_lock);
    EXPECT_FALSE(reloader.StartIfChanged());
    WriteRules("rules.rdi", {"File:d,new,md5=YES", "File:d,two,md5=YES"});
    EXPECT_TRUE(reloader.StartIfChanged());
    EXPECT_FALSE(reloader.StartIfChanged());  // one at a time
  }
  ASSERT_TRUE(wait_for_reports(1));
  std::lock_guard lock(scan_lock);
  EXPECT_EQ(reports, std::vector<std::string>{"reloaded"});
  EXPECT_EQ(checker->FindMatch(Scan("f"))->RawFilename(), "new");
  EXPECT_FALSE(reloader.StartIfChanged());
}

TEST_F(FileChecker, FolderSignatureNamesAndSizes) {
  WriteRules("a.rdi", {"File:x"});
  dir_.MakeDir("Includes/dir.rdi");
  dir_.Write("Includes/skip.txt", "x");
  // "%33s %11u" per entry, in listing order (descending here): the folder
  // with its size as listed, then a.rdi with its 8 bytes.
  auto line = [](std::string name, uint64_t size) {
    const std::string number = std::to_string(size);
    return std::string(33 - name.size(), ' ') + name + " " + std::string(11 - number.size(), ' ') +
           number + "\r\n";
  };
  const std::string listing =
      line("dir.rdi", fs_.Stat(Includes() + "dir.rdi")->size) + line("a.rdi", 8);
  EXPECT_EQ(TVornakFileChecker::ComputeFolderSignature(fs_, Includes() + "*.rdi"),
            digests::DigestToHex(digests::DigestStringMD5(listing)));
  EXPECT_EQ(TVornakFileChecker::ComputeFolderSignature(fs_, dir_.path() + "/none/*.rdi"),
            digests::DigestToHex(digests::DigestStringMD5("")));
}

TEST_F(FileChecker, LoadsTheCheckLibraryNamedInTheSettings) {
  platform::Settings settings;
  EXPECT_EQ(CheckLibraryPath(settings, "/opt/kx/"), "/opt/kx/advcheck.so");
  EXPECT_EQ(CheckLibraryPath(settings, "/opt/kx"), "/opt/kx/advcheck.so");
  std::string error;
  EXPECT_EQ(LoadCheckLibrary(settings, dir_.path(), &error), nullptr);
  EXPECT_NE(error.find("advcheck.so"), std::string::npos);
  settings.Set("service", "check_library", KX_ADVCHECK_FIXTURE);
  EXPECT_EQ(CheckLibraryPath(settings, "/opt/kx/"), KX_ADVCHECK_FIXTURE);

  // The fixture detects a file when the parameters are its path and the
  // scanner is number 2.
  const std::string target = WriteScanned("md5.bin", "x");
  WriteRules("rules.rdi", {"File:d,n,\"" + target + "\""});
  FileCheckerOptions options;
  options.rule_mask = Includes() + "*.rdi";
  options.write_counter = [](std::string_view, int32_t) {};
  options.library = LoadCheckLibrary(settings, "/unused/");
  ASSERT_NE(options.library, nullptr);
  TVornakFileChecker checker(fs_, clock_, TestKeys(), kWhitelistKey, std::move(options));
  EXPECT_EQ(checker.ScannerId(), 0);
  EXPECT_EQ(checker.FindMatch(target), nullptr);
  checker.SetScannerId(2);
  EXPECT_NE(checker.FindMatch(target), nullptr);
}

// ---------------------------------------------------------------------------
// The indexed scan against a plain walk of every line.

std::string RandomParameters(std::mt19937& random) {
  static const char* const kSizeNames[] = {
      "filesize",    "size[file]", "file.size",   "filesize!",  "size[file]!",
      "file.size!",  "filesize>",  "size[file]>", "file.size>", "filesize<",
      "size[file]<", "file.size<", "FileSize",    "xfilesize",
  };
  static const char* const kValues[] = {"0", "1",  "2",  "3",   "5",          "8", "abc",
                                        "",  "$3", "-1", "0x2", "4294967296", " 2"};
  static const char* const kOthers[] = {
      "md5=AA",
      "md5=YES",
      "vermd5=BB",
      "crc32=YES",
      "findtext[searcharea]=x",
      "filetype=pe",
      "\"textinstream=a b\"",
      "exportfunc=YES",
      "filesize",
      "md5",
      "\"\"",
      "ignore=0+1",
  };
  const int entries = static_cast<int>(random() % 5);
  std::string text;
  for (int i = 0; i < entries; ++i) {
    if (i > 0) text += random() % 4 == 0 ? " " : ",";
    if (random() % 2 == 0) {
      text += std::string(kSizeNames[random() % std::size(kSizeNames)]) + "=" +
              kValues[random() % std::size(kValues)];
    } else {
      text += kOthers[random() % std::size(kOthers)];
    }
  }
  return text;
}

std::string QuotedField(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) out += c == '"' ? std::string("\"\"") : std::string(1, c);
  return out + "\"";
}

std::string RandomRuleLine(std::mt19937& random, int number) {
  const std::string name = "\"<$SCAN>/f" + std::to_string(random() % 4) + ".*\"";
  std::string prefix;
  switch (random() % 6) {
    case 0:
      prefix = "0x" + digests::Int32ToHex(static_cast<uint32_t>(number)) + ":";
      break;
    case 1:
      prefix = "0x1A:";
      break;
    default:
      break;
  }
  const std::string parameters = QuotedField(RandomParameters(random));
  switch (random() % 12) {
    case 0:
      return ":: Product" + std::to_string(number);
    case 1:
      return prefix + "File:\"lonely\"";
    case 2:
      return prefix + "DownloadFile:f" + std::to_string(number) + "," + parameters;
    case 3:
      return prefix + "TempFile:" + name;
    case 4:
      return prefix + "NTFile:d" + std::to_string(number) + "," + name;
    default:
      return prefix + "File:d" + std::to_string(number) + "," + name + "," + parameters;
  }
}

// The scan as the line list describes it: every line in order, each parsed
// and tested in full.
std::optional<std::string> PlainFindMatch(const TAlternativeFileScanList& lines,
                                          RecordingCheckLibrary& library, const std::string& path,
                                          const PathExpander& expand, uint32_t size) {
  std::string product = "Unknown";
  for (size_t i = 0; i < lines.Count(); ++i) {
    const std::string_view line = lines[i];
    if (line.starts_with(":: ")) {
      product = std::string(line.substr(3));
      continue;
    }
    TFileScanItem rule;
    if (!rule.ParseRuleLine(line)) continue;
    rule.SetProduct(product);
    std::string parameters = rule.Parameter();
    if (!CheckFileSize(parameters, size)) continue;
    if (rule.Parameter().empty()) continue;
    if (!HasContentParameter(parameters)) continue;
    if (!RunAdvancedCheck(&library, 2, path, parameters)) continue;
    auto last = [](std::string_view p) { return p.substr(p.find_last_of("\\/") + 1); };
    rule.SetLevel(matching::MatchesWildcard(last(path), last(rule.Filename(expand)), true)
                      ? dlFullMatch
                      : dlSuspicious);
    return rule.RuleLines() + rule.RawFilename() + "|" + rule.Parameter();
  }
  return std::nullopt;
}

TEST_F(FileChecker, IndexedScanAgreesWithThePlainWalk) {
  std::mt19937 random(20240611);
  std::vector<std::string> files;
  for (int size = 0; size <= 8; ++size) {
    files.push_back(WriteScanned("f" + std::to_string(size % 4) + ".s" + std::to_string(size),
                                 std::string(static_cast<size_t>(size), 'x')));
  }
  files.push_back(Scan("f1.missing"));
  size_t matches = 0, calls = 0;
  for (int round = 0; round < 60; ++round) {
    std::vector<std::string> lines;
    const int count = 5 + static_cast<int>(random() % 60);
    for (int i = 0; i < count; ++i) lines.push_back(RandomRuleLine(random, round * 100 + i));
    WriteRules("rules.rdi", lines);
    auto checker = MakeChecker();
    const uint32_t seed = static_cast<uint32_t>(random());
    // Some rules are confirmed by the library at random, the same for both.
    const RecordingCheckLibrary::Answer answer = [seed](const std::string& file,
                                                        const std::string& params) {
      return (digests::Crc32(file + params) ^ seed) % 3 == 0;
    };
    library_->answer = answer;
    for (const std::string& file : files) {
      SCOPED_TRACE("round " + std::to_string(round) + " file " + file);
      library_->calls.clear();
      const TFileScanItem* rule = checker->FindMatch(file);
      const std::optional<std::string> indexed =
          rule == nullptr
              ? std::nullopt
              : std::optional(rule->RuleLines() + rule->RawFilename() + "|" + rule->Parameter());
      RecordingCheckLibrary plain_library;
      plain_library.answer = answer;
      const auto size = static_cast<uint32_t>(fs_.Stat(file) ? fs_.Stat(file)->size : 0);
      const std::optional<std::string> plain =
          PlainFindMatch(*checker->AlternativeList(), plain_library, file, Expander(), size);
      ASSERT_EQ(indexed, plain) << JoinLines(lines);
      ASSERT_EQ(library_->calls, plain_library.calls) << JoinLines(lines);
      matches += indexed.has_value();
      calls += plain_library.calls.size();
    }
  }
  // The generator must exercise both outcomes and the library.
  EXPECT_GT(matches, 50u);
  EXPECT_GT(calls, 200u);
}

}  // namespace
}  // namespace kx::rules
