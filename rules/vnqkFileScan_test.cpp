#include "rules/vnqkFileScan.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <thread>

#include "digests/ascii.h"
#include "digests/digests.h"
#include "digests/hex.h"
#include "matching/utStringCompare.h"
#include "platform/file_system.h"
#include "platform/registry_store.h"
#include "platform/settings.h"
#include "rules/advanced_params.h"
#include "rules/file_checker_test_fixture.h"
#include "system/brxConfig.h"
#include "tests/support/fake_check_library.h"
#include "tests/support/fake_clock.h"
#include "tests/support/fake_file_system.h"
#include "tests/support/temp_dir.h"

namespace kx::rules {
namespace {

using testing::RecordingCheckLibrary;
using Calls = std::vector<RecordingCheckLibrary::Call>;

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

  std::optional<TFileScanItem> rule = checker->FindMatch("<$SCAN>/target.bin");
  ASSERT_TRUE(rule);
  EXPECT_EQ(rule->RuleLines(),
            "product=Spy.One|v2\r\ndescription=<$FILE_DATA>\r\ncategory=\r\n"
            "ruleid=0000BEEF\r\nlevel=full\r\n");
  EXPECT_EQ(library_->calls, (Calls{{target, "md5=01", 2}, {target, "md5=YES2", 2}}));

  // Another size skips the sized rules; the last rule, for another name,
  // detects it as suspicious.
  library_->calls.clear();
  const std::string other = WriteScanned("other.bin", "123");
  rule = checker->FindMatch(other);
  ASSERT_TRUE(rule);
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
    const std::optional<TFileScanItem> rule = checker->FindMatch(Scan(c.scanned));
    ASSERT_TRUE(rule);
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
  const std::optional<TFileScanItem> rule = checker->FindMatch(Scan("f"));
  ASSERT_TRUE(rule);
  EXPECT_EQ(rule->RawFilename(), "a1");
  EXPECT_EQ(rule->Product(), "From.B");
  EXPECT_EQ(checker->CurrentRules()->ProductCount(), 2u);
  EXPECT_EQ(checker->CurrentRules()->FileCount(), 3u);
}

// A file of 2^32 + 5 bytes used to be taken for 5 bytes long: rules of size
// 5 applied to it. Size entries compare the whole size; a value of 32 bits
// never equals a larger size, and a lower bound still holds.
TEST_F(FileChecker, SizeEntriesCompareTheWholeSize) {
  const std::string big = WriteScanned("big.bin", "");
  const uint64_t size = (uint64_t{1} << 32) + 5;
  fs_.PretendSize(big, size);
  const struct {
    const char* parameters;
    bool matches;
  } cases[] = {
      {"filesize=5,md5=YES", false},           {"size[file]=5,md5=YES", false},
      {"filesize=4294967301,md5=YES", false},  // beyond 32 bits: reads as 0
      {"filesize!=5,md5=YES", true},           {"filesize>=1000,md5=YES", true},
      {"filesize<=2147483647,md5=YES", false}, {"md5=YES", true},
  };
  for (const bool use_alternative : {true, false}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.parameters) + (use_alternative ? " lines" : " collection"));
      WriteRules("rules.rdi", {std::string("File:d,n,\"") + c.parameters + "\""});
      auto checker = MakeChecker(use_alternative);
      EXPECT_EQ(checker->FindMatch(big).has_value(), c.matches);
      ScanSubject subject;
      subject.name = subject.native_path = big;
      subject.size = size;
      EXPECT_EQ(checker->FindMatch(*checker->CurrentRules(), subject).has_value(), c.matches);
    }
  }
}

// A name such as "e<$WINDIR>.com" that exists as given used to be expanded
// for the rule search, which then tested another file (or none) and
// answered clean. The file found under the name is the file checked.
TEST_F(FileChecker, ANameThatExistsAsGivenIsNeverExpanded) {
  WriteRules("rules.rdi", {"File:d,\"*.bin\",md5=YES"});
  const std::string as_given = WriteScanned("e<$SCAN>.bin", "x");
  const std::string in_folder = WriteScanned("<$SCAN>/x.bin", "x");
  const std::string expanded_only = WriteScanned("t.bin", "x");
  auto checker = MakeChecker();
  const struct {
    std::string requested;
    std::optional<std::string> resolved;  // name and host path
  } cases[] = {
      {as_given, as_given},
      {in_folder, in_folder},
      {"<$SCAN>/t.bin", expanded_only},  // only the expansion names a file
      {"<$SCAN>/none.bin", std::nullopt},
      {Scan(""), std::nullopt},  // a folder is no file
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.requested);
    const std::optional<ResolvedFile> file = checker->Resolve(c.requested);
    ASSERT_EQ(file.has_value(), c.resolved.has_value());
    if (!file) continue;
    EXPECT_EQ(file->name, *c.resolved);
    EXPECT_EQ(file->native_path, *c.resolved);
    library_->calls.clear();
    library_->answer = [&](const std::string& path, const std::string&) {
      return path == *c.resolved;
    };
    ASSERT_TRUE(checker->FindMatch(c.requested));
    EXPECT_EQ(library_->calls, (Calls{{*c.resolved, "md5=YES", 2}}));
  }
}

TEST_F(FileChecker, DecisionTakesTheSubjectsDigestAndHandsItOnWhenCurrent) {
  WriteRules("rules.rdi", {"File:d,n,\"filesize=7,md5=YES\""});
  const std::string scanned = WriteScanned("scanned.bin", "unknown");  // 7 bytes
  const digests::Md5Digest good = digests::DigestStringMD5("known good");
  WriteHashTreeFile(Includes() + "PosOS.rds", {good}, kWhitelistKey);
  auto checker = MakeChecker(true, true, /*with_md5_entry=*/true);
  const auto rules = checker->CurrentRules();

  // The whitelist looks the subject's digest up; the file is not read again.
  ScanSubject subject = Subject(scanned);
  subject.md5 = good;
  EXPECT_EQ(checker->Decide(*rules, subject, ScanQuestion::kWhitelistedOrDetected).outcome,
            ScanVerdict::Outcome::kWhitelisted);
  EXPECT_TRUE(library_->calls.empty());

  // The library gets the digest only where it is of the bytes as they are.
  subject = Subject(scanned);
  const std::string hex = digests::DigestToHex(subject.md5);
  for (const bool current : {true, false}) {
    SCOPED_TRACE(current);
    subject.md5_is_current = current;
    library_->calls.clear();
    const ScanVerdict verdict =
        checker->Decide(*rules, subject, ScanQuestion::kWhitelistedOrDetected);
    EXPECT_EQ(verdict.outcome, ScanVerdict::Outcome::kDetected);
    EXPECT_EQ(library_->calls, (Calls{{scanned, "md5=YES", 2, current ? hex : ""}}));
  }
  // The whitelist question alone asks no rule.
  library_->calls.clear();
  EXPECT_EQ(checker->Decide(*rules, subject, ScanQuestion::kWhitelisted).outcome,
            ScanVerdict::Outcome::kNone);
  EXPECT_TRUE(library_->calls.empty());
  // A library without the entry point is asked as always.
  checker = MakeChecker();
  EXPECT_EQ(checker->Decide(*checker->CurrentRules(), subject, ScanQuestion::kWhitelistedOrDetected)
                .outcome,
            ScanVerdict::Outcome::kDetected);
  EXPECT_EQ(library_->calls, (Calls{{scanned, "md5=YES", 2}}));
}

// Bytes that cannot change (an archive's member) come with their digest to
// take when asked: the rules go first, and the digest is taken only for
// bytes a rule detects, where the whitelist still has the last word.
TEST_F(FileChecker, BytesWithADigestWhenAskedMeetTheRulesFirst) {
  WriteRules("rules.rdi", {"File:d,n,\"filesize=7,md5=YES\""});
  const digests::Md5Digest good = digests::DigestStringMD5("known good");
  WriteHashTreeFile(Includes() + "PosOS.rds", {good}, kWhitelistKey);
  auto checker = MakeChecker();
  const auto rules = checker->CurrentRules();
  const struct {
    const char* what;
    bool rule_hits;
    digests::Md5Digest digest;
    ScanQuestion question;
    ScanVerdict::Outcome outcome;
    int digests_taken;
  } cases[] = {
      {"no rule hits", false, good, ScanQuestion::kWhitelistedOrDetected,
       ScanVerdict::Outcome::kNone, 0},
      {"a rule hits listed bytes", true, good, ScanQuestion::kWhitelistedOrDetected,
       ScanVerdict::Outcome::kWhitelisted, 1},
      {"a rule hits", true, digests::DigestStringMD5("unknown"),
       ScanQuestion::kWhitelistedOrDetected, ScanVerdict::Outcome::kDetected, 1},
      {"the whitelist alone", true, good, ScanQuestion::kWhitelisted,
       ScanVerdict::Outcome::kWhitelisted, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    library_->answer = [&](const std::string&, const std::string&) { return c.rule_hits; };
    library_->calls.clear();
    ScanSubject subject;
    subject.name = "member.bin";
    subject.native_path = "/archive.zip/member.bin";
    subject.size = 7;
    int taken = 0;
    subject.md5_when_asked = [&] {
      ++taken;
      return c.digest;
    };
    const ScanVerdict verdict = checker->Decide(*rules, subject, c.question);
    EXPECT_EQ(verdict.outcome, c.outcome);
    EXPECT_EQ(verdict.rule.has_value(), c.outcome == ScanVerdict::Outcome::kDetected);
    EXPECT_EQ(taken, c.digests_taken);
    // The library is asked without a digest: none was taken for it.
    if (c.question == ScanQuestion::kWhitelistedOrDetected) {
      EXPECT_EQ(library_->calls, (Calls{{"/archive.zip/member.bin", "md5=YES", 2}}));
    }
  }
}

// A member held in memory was digested by the library again for every rule
// of its size that names a digest (2.85 GB hashed for 0.36 GB of members
// with a million rules). Its digest is taken once and handed to each call.
TEST_F(FileChecker, MemberDigestIsTakenOnceForEveryRuleOfItsSize) {
  std::vector<std::string> lines;
  for (int i = 0; i < 40; ++i) {
    lines.push_back("File:d,n,\"filesize=7,md5=" +
                    digests::DigestToHex(digests::DigestStringMD5(std::to_string(i))) + "\"");
  }
  lines.push_back("File:d,n,\"filesize=7,crc32=01020304\"");  // names no digest
  WriteRules("rules.rdi", lines);
  auto checker = MakeChecker(true, true, /*with_md5_entry=*/true);
  const std::string content = "member!";
  const digests::Md5Digest md5 = digests::DigestStringMD5(content);
  ScanSubject subject;
  subject.name = "member.bin";
  subject.native_path = "/archive.zip/member.bin";
  subject.size = content.size();
  subject.content = content;
  int taken = 0;
  subject.md5_when_asked = [&] {
    ++taken;
    return md5;
  };
  EXPECT_EQ(checker->Decide(*checker->CurrentRules(), subject, ScanQuestion::kWhitelistedOrDetected)
                .outcome,
            ScanVerdict::Outcome::kNone);
  EXPECT_EQ(taken, 1);
  ASSERT_EQ(library_->calls.size(), lines.size());
  for (const auto& call : library_->calls) EXPECT_EQ(call.md5, digests::DigestToHex(md5));
}

// Unreadable input (a pipe, a device, a file without permission) used to be
// digested as empty: whitelisted when the empty file's MD5 was listed, else
// clean. Its verdict now says it could not be read, and nothing is asked.
TEST_F(FileChecker, UnreadableInputIsNeitherWhitelistedNorChecked) {
  WriteRules("rules.rdi", {"File:d,n,md5=YES"});
  WriteHashTreeFile(Includes() + "PosOS.rds", {digests::DigestStringMD5("")}, kWhitelistKey);
  const std::string empty = WriteScanned("empty", "");
  const std::string fifo = Scan("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto checker = MakeChecker();
  const auto rules = checker->CurrentRules();
  library_->answer = [](const std::string&, const std::string&) { return true; };

  const ScanVerdict verdict =
      checker->Decide(*rules, Subject(fifo), ScanQuestion::kWhitelistedOrDetected);
  EXPECT_EQ(verdict.outcome, ScanVerdict::Outcome::kUnreadable);
  EXPECT_EQ(verdict.unreadable, "not a regular file");
  EXPECT_TRUE(library_->calls.empty());
  EXPECT_FALSE(checker->IsWhitelisted(fifo));
  // An empty file is read whole: its digest is the empty message's.
  EXPECT_EQ(checker->Decide(*rules, Subject(empty), ScanQuestion::kWhitelisted).outcome,
            ScanVerdict::Outcome::kWhitelisted);
  EXPECT_TRUE(checker->IsWhitelisted(empty));
}

TEST_F(FileChecker, CancelEndsScansWithoutAVerdict) {
  WriteRules("rules.rdi", {"File:d,a,md5=no", "File:d,b,md5=YES"});
  const std::string scanned = WriteScanned("f", "x");
  auto checker = MakeChecker();
  const auto rules = checker->CurrentRules();
  // Cancelled while the library checks the first rule, which it then
  // answers "no" as a cut-short check does: the second rule, which would
  // match, is never asked, and there is no verdict at all.
  library_->answer = [&](const std::string&, const std::string& params) {
    if (params == "md5=no") checker->Cancel();
    return params.find("YES") != std::string::npos;
  };
  EXPECT_THROW(checker->Decide(*rules, Subject(scanned), ScanQuestion::kWhitelistedOrDetected),
               ScanCancelled);
  EXPECT_TRUE(library_->cancelled);
  EXPECT_EQ(library_->calls.size(), 1u);
  // Later scans end at once.
  EXPECT_THROW(checker->Decide(*rules, Subject(scanned), ScanQuestion::kWhitelisted),
               ScanCancelled);
}

TEST_F(FileChecker, WithoutEntryPointsNothingMatches) {
  WriteRules("rules.rdi", {"File:d,n,md5=YES"});
  WriteScanned("f", "");
  EXPECT_FALSE(MakeChecker(true, false)->FindMatch(Scan("f")));

  FileCheckerOptions options;
  options.rule_mask = Includes() + "*.rdi";
  options.write_counter = [](std::string_view, int32_t) {};
  options.library = std::make_unique<RecordingCheckLibrary>(false, false);
  TVornakFileChecker checker(fs_, clock_, TestKeys(), kWhitelistKey, std::move(options));
  EXPECT_FALSE(checker.FindMatch(Scan("f")));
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
  const auto rules = checker->CurrentRules();
  EXPECT_FALSE(rules->use_alternative);
  EXPECT_EQ(rules->file_list.Count(), 2u);
  EXPECT_EQ(rules->FileCount(), 2u);
  EXPECT_EQ(counters_.front(), (std::pair<std::string, int32_t>{"FileDBCount", 2}));

  const std::optional<TFileScanItem> rule = checker->FindMatch(target);
  ASSERT_TRUE(rule);
  EXPECT_EQ(rule->RawFilename(), "<$SCAN>/other.bin");
  EXPECT_EQ(rule->Level(), dlSuspicious);
  EXPECT_EQ(rule->Product(), "Spy");
  EXPECT_EQ(rule->Category(), "Spyware");
  EXPECT_EQ(library_->calls, (Calls{{target, "md5=01", 2}, {target, "md5=YES", 2}}));
  // The match is the caller's copy: the rules in use stay as loaded.
  EXPECT_EQ(rules->file_list.Items(1).Level(), dlFullMatch);
  ASSERT_NE(checker->FindHost(*rules, "ads.spy.example", "10.0.0.1"), nullptr);
  EXPECT_EQ(checker->FindHost(*rules, "ads.spy.example", "10.0.0.1")->Product(), "Spy");
}

TEST_F(FileChecker, FindsHostRulesOfTheLineList) {
  WriteRules("rules.rdi", {"HostRedirect:*.early.example", ":: Hijack.One",
                           "0x00000007:HostRedirect:\"*.bad.example\",,killlocal"});
  auto checker = MakeChecker();
  const auto rules = checker->CurrentRules();
  const THostScanItem* rule = checker->FindHost(*rules, "WWW.BAD.EXAMPLE", "127.0.0.1");
  ASSERT_NE(rule, nullptr);
  EXPECT_EQ(rule->RuleID(), 7u);
  EXPECT_EQ(rule->Product(), "Hijack.One");
  EXPECT_EQ(checker->FindHost(*rules, "x.early.example", "10.0.0.1")->Product(), "");
  EXPECT_EQ(checker->FindHost(*rules, "good.example", "10.0.0.1"), nullptr);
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

  // A missing file is listed under no digest, not even the empty one's.
  WriteHashTreeFile(Includes() + "PosSystem.rds", {digest_of("")}, kWhitelistKey);
  auto checker = MakeChecker();
  EXPECT_FALSE(checker->IsWhitelisted(Scan("missing.bin")));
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
  EXPECT_FALSE(checker->ReloadWatchStarted());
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
  EXPECT_EQ(checker->CurrentRules()->FileCount(), 3u);
}

// A rule file that failed to load during a reload used to be skipped: its
// rules went out of use without a word (a file written over by a copy cut
// short). Such a reload is refused whole; a file that the rules in use were
// loaded without already does not refuse it.
TEST_F(FileChecker, RuleFileThatFailsOnReloadKeepsEveryRuleInUse) {
  WriteRules("a.rdi", {"File:d,a,md5=YES"});
  WriteRules("b.rdi", {"File:d,b,md5=YES", "File:d,b2,md5=YES"});
  dir_.Write("Includes/broken.rdi", "RD");  // broken from the start: skipped
  auto checker = MakeChecker();
  ASSERT_EQ(checker->CurrentRules()->report.unreadable_files.size(), 1u);
  clock_.Advance(std::chrono::minutes(1));
  const auto in_use = checker->CurrentRules();
  ASSERT_EQ(in_use->FileCount(), 3u);

  const struct {
    const char* file;
    const char* bytes;
  } damages[] = {{"b.rdi", ""}, {"new.rdi", "R"}};  // written over, dropped in
  for (const auto& damage : damages) {
    SCOPED_TRACE(damage.file);
    dir_.Write(std::string("Includes/") + damage.file, damage.bytes);
    const TVornakFileChecker::ReloadAttempt attempt =
        checker->Reload(checker->CurrentFolderSignature());
    EXPECT_FALSE(attempt.reloaded);
    EXPECT_TRUE(attempt.refusal.starts_with(Includes() + damage.file + ": ")) << attempt.refusal;
    EXPECT_EQ(checker->CurrentRules(), in_use);
    EXPECT_FALSE(checker->ReloadIfChanged());
  }
  // Good again: the reload goes through, broken.rdi still skipped.
  std::remove((Includes() + "new.rdi").c_str());
  WriteRules("b.rdi", {"File:d,b,md5=YES"});
  EXPECT_TRUE(checker->ReloadIfChanged());
  EXPECT_EQ(checker->CurrentRules()->FileCount(), 2u);
  EXPECT_EQ(checker->CurrentRules()->report.unreadable_files.size(), 1u);
}

// A rule file that the disk fails part way through is not half loaded: its
// first lines were already stored when the read failed. At start-up it is
// skipped whole, saying why; on a reload the new rules are refused and every
// rule in use stays.
TEST_F(FileChecker, RuleFileThatCannotBeReadWholeIsNotHalfLoaded) {
  std::vector<std::string> many;  // about 150 KiB: more than one read piece
  for (int i = 0; i < 5000; ++i) many.push_back("File:d,many" + std::to_string(i) + ",md5=YES");
  WriteRules("a.rdi", {"File:d,a,md5=YES"});
  WriteRules("many.rdi", many);
  const std::string many_path = Includes() + "many.rdi";
  fs_.FailReadAfter(many_path, 100 * 1024);
  auto checker = MakeChecker();
  const auto in_use = checker->CurrentRules();
  EXPECT_EQ(in_use->FileCount(), 1u);
  ASSERT_EQ(in_use->report.unreadable_files.size(), 1u);
  EXPECT_EQ(in_use->report.unreadable_files[0].file, many_path);
  EXPECT_EQ(in_use->report.unreadable_files[0].reason,
            "include file " + many_path + ": cannot read it");

  // Readable again, and changed: the reload takes it.
  fs_.ClearFaults();
  many.push_back("File:d,last,md5=YES");
  WriteRules("many.rdi", many);
  clock_.Advance(std::chrono::minutes(1));
  ASSERT_TRUE(checker->ReloadIfChanged());
  const auto reloaded = checker->CurrentRules();
  EXPECT_EQ(reloaded->FileCount(), 5002u);

  // Changed again, and the disk fails half way: refused whole.
  fs_.FailReadAfter(many_path, 100 * 1024);
  WriteRules("a.rdi", {"File:d,a,md5=YES", "File:d,a2,md5=YES"});
  const TVornakFileChecker::ReloadAttempt attempt =
      checker->Reload(checker->CurrentFolderSignature());
  EXPECT_FALSE(attempt.reloaded);
  EXPECT_EQ(attempt.refusal, many_path + ": include file " + many_path + ": cannot read it");
  EXPECT_EQ(checker->CurrentRules(), reloaded);
}

// A whitelist that the disk fails to give whole lists nothing (a finder
// holding half a file would answer for some digests and not others): the
// operator is told which file and why, and its count is not written. A
// scanned file that cannot be read whole is not whitelisted either.
TEST_F(FileChecker, WhitelistOrFileThatCannotBeReadWholeListsNothing) {
  WriteRules("rules.rdi", {"File:d,x,md5=YES"});
  const std::string listed = WriteScanned("listed.bin", "known good");
  std::vector<digests::Md5Digest> records;
  for (int i = 0; i < 100; ++i) {
    records.push_back(digests::DigestStringMD5("filler " + std::to_string(i)));
  }
  records.push_back(digests::DigestStringMD5("known good"));
  const std::string pos_os = Includes() + "PosOS.rds";
  WriteHashTreeFile(pos_os, records, kWhitelistKey);

  fs_.FailReadAfter(pos_os, 50 * kHashTreeRecordSize);
  auto broken = MakeChecker();
  for (const auto& counter : counters_) EXPECT_NE(counter.first, "PosOSCount");
  EXPECT_EQ(broken->PosOSRecordCount(), 0);
  EXPECT_EQ(broken->WhitelistProblems(),
            std::vector<std::string>{"whitelist not loaded: cannot read hash tree file " + pos_os +
                                     ": Input/output error"});
  EXPECT_FALSE(broken->IsWhitelisted(listed));

  fs_.ClearFaults();
  auto checker = MakeChecker();
  EXPECT_EQ(checker->PosOSRecordCount(), 101);
  EXPECT_TRUE(checker->IsWhitelisted(listed));
  fs_.FailReadAfter(listed, 4);
  EXPECT_FALSE(checker->IsWhitelisted(listed));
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
  // A folder that cannot be listed has a signature no listing has, not
  // that of an empty folder.
  EXPECT_EQ(TVornakFileChecker::ComputeFolderSignature(fs_, dir_.path() + "/none/*.rdi"),
            "unlistable: " + ErrnoText(ENOENT));
  dir_.MakeDir("empty");
  EXPECT_EQ(TVornakFileChecker::ComputeFolderSignature(fs_, dir_.path() + "/empty/*.rdi"),
            digests::DigestToHex(digests::DigestStringMD5("")));
}

TEST_F(FileChecker, LoadsTheCheckLibraryAtItsPath) {
  platform::Settings settings;
  std::string error;
  EXPECT_EQ(LoadCheckLibrary(dir_.path() + "/advcheck.so", settings, &error), nullptr);
  EXPECT_NE(error.find("advcheck.so"), std::string::npos);

  // The fixture detects a file when the parameters are its path and the
  // scanner is number 2.
  const std::string target = WriteScanned("md5.bin", "x");
  WriteRules("rules.rdi", {"File:d,n,\"" + target + "\""});
  FileCheckerOptions options;
  options.rule_mask = Includes() + "*.rdi";
  options.write_counter = [](std::string_view, int32_t) {};
  options.library = LoadCheckLibrary(KX_ADVCHECK_FIXTURE, settings);
  ASSERT_NE(options.library, nullptr);
  TVornakFileChecker checker(fs_, clock_, TestKeys(), kWhitelistKey, std::move(options));
  EXPECT_EQ(checker.ScannerId(), 0);
  EXPECT_FALSE(checker.FindMatch(target));
  checker.SetScannerId(2);
  EXPECT_TRUE(checker.FindMatch(target));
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
                                          const PathExpander& expand, uint64_t size) {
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
    if (!CheckFileSize(parameters, static_cast<int64_t>(size))) continue;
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
  // Sizes beyond 32 bits, one of them 2^32 + 3, which 32 bits took for 3.
  for (const uint64_t size : {(uint64_t{1} << 32) + 3, uint64_t{1} << 32}) {
    files.push_back(WriteScanned("f2.huge" + std::to_string(size), "x"));
    fs_.PretendSize(files.back(), size);
  }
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
      const std::optional<TFileScanItem> rule = checker->FindMatch(file);
      const std::optional<std::string> indexed =
          !rule ? std::nullopt
                : std::optional(rule->RuleLines() + rule->RawFilename() + "|" + rule->Parameter());
      RecordingCheckLibrary plain_library;
      plain_library.answer = answer;
      const uint64_t size = fs_.Stat(file)->size;
      const std::optional<std::string> plain = PlainFindMatch(
          checker->CurrentRules()->alternative_list, plain_library, file, Expander(), size);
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

// Rules whose only content entry is a digest are decided from the index by
// the subject's digest; the answers must be the library's own, rule for
// rule, over many rules and files.
TEST_F(FileChecker, DigestIndexAnswersAsTheCheckLibraryDoes) {
  std::mt19937 random(20270104);
  std::vector<std::string> contents;
  std::vector<std::string> files;
  for (int i = 0; i < 60; ++i) {
    contents.push_back(std::string(random() % 12, 'a' + static_cast<char>(random() % 3)) +
                       std::to_string(i % 40));
    files.push_back(
        WriteScanned("f" + std::to_string(i % 4) + ".n" + std::to_string(i), contents.back()));
  }
  const auto hex_of = [&](std::string_view text) {
    std::string hex = digests::DigestToHex(digests::DigestStringMD5(text));
    if (random() % 3 == 0) hex = digests::AsciiLower(hex);
    return hex;
  };
  std::vector<std::string> lines;
  for (int i = 0; i < 10000; ++i) {
    const std::string& content = contents[random() % contents.size()];
    // Mostly a digest of one of the files, some of a text no file holds.
    const std::string hex = hex_of(random() % 8 == 0 ? "none" + std::to_string(i) : content);
    const std::string size = std::to_string(content.size() + (random() % 6 == 0 ? 1 : 0));
    std::string parameters;
    switch (random() % 10) {
      case 0:
        parameters = "md5=" + hex;
        break;
      case 1:
        parameters = "filesize>=" + size + ",md5=" + hex;
        break;
      case 2:
        parameters = "filesize=" + size + ",md5=" + hex + ",crc32=00000000";
        break;
      case 3:
        parameters = "filesize=" + size + ",MD5=" + hex;
        break;
      case 4:
        parameters = "filesize=" + size + ",md5=" + hex.substr(1);
        break;
      case 5:
        parameters = "size[file]=" + size + ",md5=" + hex + ",md5=" + hex;
        break;
      default:
        parameters = "filesize=" + size + ",md5=" + hex;
        break;
    }
    if (random() % 50 == 0) lines.push_back(":: Product" + std::to_string(i));
    lines.push_back("File:d" + std::to_string(i) + ",\"<$SCAN>/f" + std::to_string(random() % 4) +
                    ".*\",\"" + parameters + "\"");
  }
  WriteRules("rules.rdi", lines);
  FileCheckerOptions options;
  options.rule_mask = Includes() + "*.rdi";
  options.write_counter = [](std::string_view, int32_t) {};
  options.expand_path = Expander();
  std::string error;
  options.library = LoadAdvancedCheckLibrary(KX_ADVCHECK_LIBRARY, &error);
  ASSERT_NE(options.library, nullptr) << error;
  AdvancedCheckLibrary& library = *options.library;
  TVornakFileChecker checker(fs_, clock_, TestKeys(), kWhitelistKey, std::move(options));
  checker.SetScannerId(2);
  const auto rules = checker.CurrentRules();
  EXPECT_GT(rules->index.DigestCount(), 5000u);

  size_t detected = 0;
  for (const std::string& file : files) {
    SCOPED_TRACE(file);
    const uint64_t size = fs_.Stat(file)->size;
    // The plain walk: every line, the library asked for each.
    std::optional<std::string> plain;
    std::string product = "Unknown";
    for (size_t i = 0; i < rules->alternative_list.Count() && !plain; ++i) {
      const std::string_view line = rules->alternative_list[i];
      if (line.starts_with(":: ")) {
        product = std::string(line.substr(3));
        continue;
      }
      TFileScanItem rule;
      if (!rule.ParseRuleLine(line)) continue;
      std::string parameters = rule.Parameter();
      if (!CheckFileSize(parameters, static_cast<int64_t>(size))) continue;
      if (!HasContentParameter(parameters)) continue;
      if (RunAdvancedCheck(&library, 2, file, parameters))
        plain = product + "|" + std::string(line);
    }
    const auto described = [&](const std::optional<TFileScanItem>& rule) {
      return rule ? std::optional(rule->Product() + "|" + rule->Description()) : std::nullopt;
    };
    const auto plain_described = [&]() -> std::optional<std::string> {
      if (!plain) return std::nullopt;
      TFileScanItem rule;
      rule.ParseRuleLine(plain->substr(plain->find('|') + 1));
      return plain->substr(0, plain->find('|')) + "|" + rule.Description();
    };
    // With the digest the scan took, and with none (the file read for it).
    EXPECT_EQ(described(checker.FindMatch(*rules, Subject(file))), plain_described());
    EXPECT_EQ(described(checker.FindMatch(file)), plain_described());
    detected += plain.has_value();
  }
  EXPECT_GT(detected, 30u);
}

}  // namespace
}  // namespace kx::rules
