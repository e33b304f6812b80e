/*
 * Runs the Scanner against real temporary files, pipes, archives, descriptors and byte streams,
 * with the check library replaced by a function that looks for the bytes "EVIL". The fixture's
 * constructor writes a rule file and a whitelist, and MakeScanner then loads them into a checker
 * and wraps that in the Scanner under test. Rule files and options therefore have to be ready
 * before MakeScanner, while the library's answer and delay can only take effect on the library it
 * creates. Tests write their subjects with File, scan them and compare outcome, member chain and
 * rule, several of them running a table of cases through one scanner.
 */
#include "scan/scanner.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "archives/test_archive_writer.h"
#include "digests/digests.h"
#include "digests/hex.h"
#include "rules/brxHashTree.h"
#include "tests/support/fake_check_library.h"
#include "tests/support/fake_clock.h"
#include "tests/support/fake_file_system.h"
#include "tests/support/temp_dir.h"

namespace kx::scan {
namespace {

using Outcome = ScanResult::Outcome;
using archives::testing::WriteTestArchive;
using testing::RecordingCheckLibrary;

// The same key writes the hash tree file in the fixture and is given to the checker that reads it,
// so both uses have to change together.
const std::string kWhitelistKey =
    digests::HexPairsToBytes("0F1E2D3C4B5A69788796A5B4C3D2E1F0", false);
// Holds "EVIL" on purpose: the check library would confirm the rule for these bytes, so an answer
// of kWhitelisted shows that the whitelist is decided before the rule.
constexpr char kListed[] = "known good, and EVIL too";

// Lets through only the paths of `allowed`, opened for the service; counts
// the questions.
class FakeAccessCheck final : public platform::AccessCheck {
 public:
  explicit FakeAccessCheck(std::set<std::string> allowed) : allowed_(std::move(allowed)) {}
  // Ignores the caller and compares the path as an exact string, so a test must list each path,
  // folders included, just as the scanner will ask for it. O_PATH gives a handle that only
  // identifies the object; its bytes cannot be read through that descriptor.
  std::optional<platform::FileHandle> OpenForReading(const platform::Caller&,
                                                     const std::string& path) const override {
    // Counted before the lookup, so refused questions count too. The member is mutable because the
    // interface's method is const.
    ++asked;
    if (allowed_.count(path) == 0) return std::nullopt;
    platform::FileHandle file(::open(path.c_str(), O_PATH | O_CLOEXEC));
    if (!file.valid()) return std::nullopt;
    return file;
  }
  mutable int asked = 0;

 private:
  std::set<std::string> allowed_;
};

// A file that cannot be opened yields an empty string rather than an error, so the library's
// answer for it is simply "no match".
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A scanner over one rule that the check library confirms for bytes
// holding "EVIL", a whitelist listing kListed, and archives opened.
class ScannerTest : public ::testing::Test {
 protected:
  // Puts the rule folder in place before any checker exists. The rule file's .rdi ending matters,
  // as MakeScanner loads the rules by the mask *.rdi; the whitelist beside it lists the MD5 digest
  // of kListed and nothing else.
  ScannerTest() {
    dir_.Write("Includes/rules.rdi", ":: Test.Evil\r\nFile:d,\"*\",\"md5=YES\"\r\n");
    rules::WriteHashTreeFile(dir_.path() + "/Includes/PosOS.rds",
                             {digests::DigestStringMD5(kListed)}, kWhitelistKey);
  }

  // Builds the checker and the scanner from what lies in the rule folder at this moment. The
  // library is owned by the checker, so library_ is taken as a plain pointer before the move and
  // is null until this has run. A second call destroys the earlier scanner, and with it the
  // library that an earlier copy of library_ points to.
  Scanner& MakeScanner(ScannerOptions options = {}) {
    rules::FileCheckerOptions checker_options;
    checker_options.rule_mask = dir_.path() + "/Includes/*.rdi";
    checker_options.write_counter = [](std::string_view, int32_t) {};
    auto library = std::make_unique<RecordingCheckLibrary>();
    library_ = library.get();
    // The delay is read at each call and not when the function is made, so a test can set
    // library_delay_ after MakeScanner. The second argument plays no part in the answer.
    library_->answer = [this](const std::string& file, const std::string&) {
      if (library_delay_.count() > 0) std::this_thread::sleep_for(library_delay_);
      return ReadAll(file).find("EVIL") != std::string::npos;
    };
    checker_options.library = std::move(library);
    auto checker = std::make_unique<rules::TVornakFileChecker>(
        fs_, clock_,
        rules::IncludeFileKeys(std::string(40, '\x11'), std::string(40, '\x22'), 7, 0x20),
        kWhitelistKey, std::move(checker_options));
    // The option is on by default, and a request without a caller would then be answered
    // kNotFound. The check therefore stays on only for tests that supply their own access check,
    // which lets the others pass no caller.
    options.caller_check = options.caller_check && options.access_check != nullptr;
    scanner_ = std::make_unique<Scanner>(std::move(checker), std::move(options));
    return *scanner_;
  }

  std::string File(const std::string& name, const std::string& content) {
    return dir_.Write("scan/" + name, content);
  }

  testing::TempDir dir_;
  testing::FakeFileSystem fs_{platform::NewNativeFileSystem()};
  testing::FakeClock clock_;
  RecordingCheckLibrary* library_ = nullptr;  // owned by the checker
  std::chrono::milliseconds library_delay_{0};
  // Declared last so that it is destroyed first: the library's answer function reads
  // library_delay_ through the fixture, and the checker was built with fs_ and clock_ and watches
  // a folder inside dir_.
  std::unique_ptr<Scanner> scanner_;
};

// Also holds the rule that a result names a rule exactly when it is a detection. An empty chain
// means that the subject itself was decided, not a member of it. The product is fixed, so tests
// with other rules cannot use this for their detections.
void ExpectResult(const ScanResult& result, Outcome outcome,
                  const std::vector<std::string>& chain = {}) {
  EXPECT_EQ(result.outcome, outcome) << result.reason;
  EXPECT_EQ(result.member_chain, chain);
  EXPECT_EQ(result.rule.has_value(), outcome == Outcome::kDetected);
  if (result.rule) {
    EXPECT_EQ(result.rule->Product(), "Test.Evil");
  }
}

TEST_F(ScannerTest, PathRequestsAnswerAsTheirSubjectsAre) {
  const std::string evil_zip =
      WriteTestArchive("zip", "", {{"docs/readme.txt", "fine"}, {"docs/evil.txt", "EVIL"}});
  const std::string clean_tgz = WriteTestArchive("ustar", "gzip", {{"a/b.txt", "fine"}});
  struct Case {
    std::string name;
    std::optional<std::string> content;  // none: no file of that name
    Command command;
    Outcome outcome;
    std::vector<std::string> chain;
  };
  const Case cases[] = {
      {"missing.bin", std::nullopt, Command::kAsscan, Outcome::kNotFound, {}},
      {"clean.bin", "hello", Command::kAsscan, Outcome::kClean, {}},
      {"evil.bin", "an EVIL file", Command::kAsscan, Outcome::kDetected, {}},
      {"listed.bin", kListed, Command::kAsscan, Outcome::kWhitelisted, {}},
      {"evil.zip", evil_zip, Command::kAsscan, Outcome::kDetected, {"docs/evil.txt"}},
      {"clean.tgz", clean_tgz, Command::kAsscan, Outcome::kClean, {}},
      // avscan answers the whitelist question only, and opens no archive.
      {"evil2.bin", "an EVIL file", Command::kAvscan, Outcome::kNotListed, {}},
      {"listed2.bin", kListed, Command::kAvscan, Outcome::kWhitelisted, {}},
      {"evil2.zip", evil_zip, Command::kAvscan, Outcome::kNotListed, {}},
  };
  Scanner& scanner = MakeScanner();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A case without content gets the path it would have had, but nothing is written there.
    const std::string path = c.content ? File(c.name, *c.content) : dir_.path() + "/scan/" + c.name;
    const ScanResult result = scanner.Scan(ScanRequest::OfPath(c.command, path, std::nullopt));
    EXPECT_EQ(result.name, path);
    ExpectResult(result, c.outcome, c.chain);
    EXPECT_TRUE(result.skipped.empty());
  }
  // A folder is no file; a pipe exists but cannot be read.
  EXPECT_EQ(scanner.Scan(ScanRequest::OfPath(Command::kAsscan, dir_.path(), std::nullopt)).outcome,
            Outcome::kNotFound);
  // No writer ever opens this pipe, so a plain blocking open for reading would hang the test. The
  // folder it is made in exists because the loop above has written files there.
  const std::string fifo = dir_.path() + "/scan/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const ScanResult unreadable = scanner.Scan(ScanRequest::OfPath(Command::kAsscan, fifo, {}));
  EXPECT_EQ(unreadable.outcome, Outcome::kUnreadable);
  EXPECT_FALSE(unreadable.reason.empty());
}

// The size is that of the archive as stored, not of its members. Both members count as scanned
// because the evil one comes second; a detection in the first could end the walk earlier.
TEST_F(ScannerTest, ResultTellsWhatTheScanWentThrough) {
  const std::string zip =
      WriteTestArchive("zip", "", {{"docs/readme.txt", "fine"}, {"docs/evil.txt", "EVIL"}});
  const std::string path = File("evil.zip", zip);
  Scanner& scanner = MakeScanner();
  const ScanResult asscan = scanner.Scan(ScanRequest::OfPath(Command::kAsscan, path, {}));
  EXPECT_EQ(asscan.subject_size, zip.size());
  EXPECT_EQ(asscan.remembered, false);  // looked up, not found
  EXPECT_EQ(asscan.members_scanned, 2u);
  const ScanResult avscan = scanner.Scan(ScanRequest::OfPath(Command::kAvscan, path, {}));
  EXPECT_EQ(avscan.subject_size, zip.size());
  // Unset, as against false for asscan: no remembered answer was looked up at all.
  EXPECT_EQ(avscan.remembered, std::nullopt);
  EXPECT_EQ(avscan.members_scanned, 0u);
  const ScanResult missing =
      scanner.Scan(ScanRequest::OfPath(Command::kAsscan, path + ".gone", {}));
  // A missing file leaves the size unset, so that it can be told from an empty one.
  EXPECT_EQ(missing.subject_size, std::nullopt);
}

TEST_F(ScannerTest, WhatCouldNotBeScannedIsSaidInTheOrderMet) {
  // An encrypted member cannot be read; the verdict stays the clean part's.
  archives::testing::TestArchiveOptions encrypted;
  // This encryption covers a member's content but not its name, which is why the skipped entry can
  // still name hidden.txt.
  encrypted.options = "zip:encryption=zipcrypt";
  encrypted.passphrase = "secret";
  const std::string path =
      File("locked.zip", WriteTestArchive("zip", "", {{"hidden.txt", "EVIL"}}, encrypted));
  Scanner& scanner = MakeScanner();
  // The member holds "EVIL", yet the outcome is kClean: the outcome speaks only for what could be
  // read, and skipped has to be consulted for the rest.
  const ScanResult result = scanner.Scan(ScanRequest::OfPath(Command::kAsscan, path, {}));
  ExpectResult(result, Outcome::kClean);
  ASSERT_EQ(result.skipped.size(), 1u);
  EXPECT_EQ(result.skipped[0].kind, Skip::Kind::kNotScanned);
  EXPECT_EQ(result.skipped[0].chain, std::vector<std::string>{"hidden.txt"});
  EXPECT_FALSE(result.skipped[0].reason.empty());
}

// An error that cuts a walk short keeps what the walk had met, for its
// "/log" lines; one before anything was met passes through as it is.
TEST_F(ScannerTest, ErrorAfterPartsNotScannedCarriesThem) {
  const std::string big(64, 'x');
  const std::string path =
      File("mixed.zip", WriteTestArchive("zip", "", {{"big.txt", big}, {"boom.txt", "fine"}}));
  ScannerOptions options;
  options.archives.limits.max_file_size = 32;  // big.txt is not scanned
  Scanner& scanner = MakeScanner(std::move(options));
  // Replaces the answer that MakeScanner installed, so it has to come after that call. It throws
  // only for content that is exactly "fine"; a call about the archive's own bytes returns false
  // and lets the walk reach its members. big.txt, with 64 bytes against a limit of 32, is skipped
  // first, and boom.txt then raises the error.
  library_->answer = [](const std::string& file, const std::string&) {
    if (ReadAll(file) == "fine") throw Error("the library failed");
    return false;
  };
  try {
    scanner.Scan(ScanRequest::OfPath(Command::kAsscan, path, {}));
    FAIL() << "no error";
  } catch (const ScanFailed& failed) {
    EXPECT_STREQ(failed.what(), "the library failed");
    ASSERT_EQ(failed.partial().skipped.size(), 1u);
    EXPECT_EQ(failed.partial().skipped[0].chain, std::vector<std::string>{"big.txt"});
  }
  const std::string plain = File("plain.bin", "fine");
  // Expecting Error alone would also accept a type derived from it, so the inner handler turns a
  // ScanFailed into a test failure before the outer check sees it.
  EXPECT_THROW(
      {
        try {
          scanner.Scan(ScanRequest::OfPath(Command::kAsscan, plain, {}));
        } catch (const ScanFailed&) {
          FAIL() << "nothing was met before the error";
        }
      },
      Error);
}

TEST_F(ScannerTest, CallersSeeOnlyWhatTheyCouldOpen) {
  const std::string allowed = File("allowed.bin", "an EVIL file");
  const std::string denied = File("denied.bin", "an EVIL file");
  ScannerOptions options;
  auto access = std::make_shared<FakeAccessCheck>(std::set<std::string>{allowed});
  options.access_check = access;
  // Fixed so that the result does not depend on who runs the test: by default the process's
  // effective user counts as the service, and user 1000 would be privileged when that is the one
  // running it.
  options.service_uid = 4321;
  Scanner& scanner = MakeScanner(std::move(options));
  const platform::Caller user{1000, {}};
  struct Case {
    const char* what;
    std::string path;
    std::optional<platform::Caller> caller;
    Outcome outcome;
    int asked;  // questions of the access check
  };
  // An allowed scan asks twice: once to open the object, and once afterwards to see that the name
  // still leads to it. A refusal ends after the first question. A caller that cannot be told is
  // refused without asking, and privileged callers skip the check.
  const Case cases[] = {
      {"a user, a file it may open", allowed, user, Outcome::kDetected, 2},
      {"a user, a file it may not", denied, user, Outcome::kNotFound, 1},
      {"a caller that cannot be told", allowed, std::nullopt, Outcome::kNotFound, 0},
      {"root", denied, platform::Caller{0, {}}, Outcome::kDetected, 0},
      {"the service's own user", denied, platform::Caller{4321, {}}, Outcome::kDetected, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The access check and the library are shared by the cases, so both records start afresh for
    // each one.
    access->asked = 0;
    library_->calls.clear();
    ExpectResult(scanner.Scan(ScanRequest::OfPath(Command::kAsscan, c.path, c.caller)), c.outcome);
    EXPECT_EQ(access->asked, c.asked);
    // Nothing is consulted for what the caller may not see.
    EXPECT_EQ(library_->calls.empty(), c.outcome == Outcome::kNotFound);
  }
}

TEST_F(ScannerTest, PassedDescriptorIsTheSubjectWhenOpenForReading) {
  const std::string evil = File("evil.bin", "an EVIL file");
  Scanner& scanner = MakeScanner();
  // The handle goes into the request, so each descriptor serves for one scan. No file called
  // named.bin is made, so a detection can only come from the descriptor's bytes.
  const auto scan = [&](int fd) {
    return scanner.Scan(
        ScanRequest::OfDescriptor(Command::kAsscan, "named.bin", platform::FileHandle(fd)));
  };
  ExpectResult(scan(::open(evil.c_str(), O_RDONLY | O_CLOEXEC)), Outcome::kDetected);
  struct Case {
    int fd;
    const char* reason;
  };
  // The first two are a regular file without read access through the descriptor. The folder is
  // open for reading, so it passes that test and is refused for its type instead.
  const Case refused[] = {
      {::open(evil.c_str(), O_PATH | O_CLOEXEC), kPassedNotReadable},
      {::open(evil.c_str(), O_WRONLY | O_CLOEXEC), kPassedNotReadable},
      {::open(dir_.path().c_str(), O_RDONLY | O_CLOEXEC), kPassedNotRegular},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.reason);
    // Tells an open that failed here from a descriptor that the scanner refused.
    ASSERT_GE(c.fd, 0);
    const ScanResult result = scan(c.fd);
    EXPECT_EQ(result.outcome, Outcome::kUnreadable);
    EXPECT_EQ(result.reason, c.reason);
    EXPECT_EQ(result.name, "named.bin");
  }
}

// Every case is sent under the same name, so the differing answers come from the bytes alone,
// whether or not their number was announced.
TEST_F(ScannerTest, StreamedBytesAnswerAsAFileHoldingThem) {
  const std::string zip = WriteTestArchive("zip", "", {{"inner/evil.txt", "EVIL"}});
  struct Case {
    std::string bytes;
    bool announced;
    size_t piece;  // bytes per Add
    Outcome outcome;
    std::vector<std::string> chain;
  };
  const Case cases[] = {
      {"hello", true, 1, Outcome::kClean, {}},
      {"an EVIL stream", false, 3, Outcome::kDetected, {}},
      {kListed, true, 100, Outcome::kWhitelisted, {}},
      {zip, false, 7, Outcome::kDetected, {"inner/evil.txt"}},
      {zip, true, zip.size(), Outcome::kDetected, {"inner/evil.txt"}},
  };
  Scanner& scanner = MakeScanner();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes.size());
    StreamedBytes stream = scanner.StartStream(
        "sent.zip", c.announced ? std::optional<uint64_t>(c.bytes.size()) : std::nullopt);
    // The last piece may be shorter, as substr stops at the end. "an EVIL stream" has 14 bytes and
    // goes in as "an ", "EVI", "L s", "tre" and "am", so the text the rule looks for is split
    // between two calls.
    for (size_t at = 0; at < c.bytes.size(); at += c.piece) {
      stream.Add(std::string_view(c.bytes).substr(at, c.piece));
    }
    // Ends the intake; it comes after the last Add and before the stream is scanned.
    stream.Finish();
    const ScanResult result = scanner.Scan(ScanRequest::OfStream("sent.zip", stream));
    EXPECT_EQ(result.name, "sent.zip");
    ExpectResult(result, c.outcome, c.chain);
  }
}

TEST_F(ScannerTest, ScanPastItsTimeLimitIsStoppedWithWhatItMet) {
  const std::string path =
      File("slow.zip", WriteTestArchive("zip", "", {{"one.txt", "fine"}, {"two.txt", "EVIL"}}));
  ScannerOptions options;
  options.scan_time_limit = std::chrono::milliseconds(1);
  Scanner& scanner = MakeScanner(std::move(options));
  // The first member's check outlasts the limit and the watch's look.
  library_delay_ = std::chrono::milliseconds(300);
  const ScanResult result = scanner.Scan(ScanRequest::OfPath(Command::kAsscan, path, {}));
  EXPECT_EQ(result.outcome, Outcome::kTimedOut);
  // The limit is reported in whole seconds, so 1 ms shows as 0.
  EXPECT_EQ(result.reason, "scan time limit of 0 s reached ([service] scan_time_limit)");
  // two.txt holds "EVIL", so a scan that ran on to the end would have carried a rule.
  EXPECT_FALSE(result.rule);
}

TEST_F(ScannerTest, CancelEndsEveryLaterScanWithoutAnAnswer) {
  const std::string path = File("clean.bin", "hello");
  Scanner& scanner = MakeScanner();
  scanner.Cancel();
  EXPECT_THROW(scanner.Scan(ScanRequest::OfPath(Command::kAsscan, path, {})), rules::ScanCancelled);
  // StartStream itself still returns after Cancel; it is the first Add that throws. An exception
  // from this line would be outside the check below and fail the test.
  StreamedBytes stream = scanner.StartStream("s", std::nullopt);
  EXPECT_THROW(stream.Add("bytes"), rules::ScanCancelled);
}

TEST_F(ScannerTest, FolderFilesAreTheCallersInNameOrderWithoutLinks) {
  File("tree/b.txt", "b");
  File("tree/a/deep/x.txt", "x");
  File("tree/a/y.txt", "y");
  File("tree/hidden/z.txt", "z");
  const std::string tree = dir_.path() + "/scan/tree";
  ASSERT_EQ(::symlink((tree + "/b.txt").c_str(), (tree + "/link").c_str()), 0);
  ScannerOptions options;
  // The caller may open every folder but "hidden".
  options.access_check = std::make_shared<FakeAccessCheck>(
      std::set<std::string>{tree, tree + "/a", tree + "/a/deep", tree + "/b.txt"});
  options.service_uid = 4321;
  Scanner& scanner = MakeScanner(std::move(options));
  const platform::Caller user{1000, {}};
  std::optional<platform::FileHandle> top = scanner.OpenFolderForCaller(tree, user);
  ASSERT_TRUE(top);
  EXPECT_FALSE(scanner.OpenFolderForCaller(tree + "/hidden", user));
  EXPECT_FALSE(scanner.OpenFolderForCaller(tree + "/b.txt", user));  // no folder
  // The opened folder is moved into the call, so each later listing opens it again.
  const Scanner::FolderFiles all = scanner.FilesForCaller(tree, std::move(*top), user, 8);
  // Files and folders are sorted together by name: "a" comes before "b.txt", and within it "deep"
  // before "y.txt", which puts the deepest file first. The link is left out.
  EXPECT_EQ(all.files,
            (std::vector<std::string>{tree + "/a/deep/x.txt", tree + "/a/y.txt", tree + "/b.txt"}));
  // A folder the caller may not open is passed over silently and not reported as unlistable.
  EXPECT_TRUE(all.unlistable.empty());
  // One level deep only; root sees the hidden folder.
  const Scanner::FolderFiles shallow =
      scanner.FilesForCaller(tree, *scanner.OpenFolderForCaller(tree, user), user, 1);
  // With a depth of 1 the walk enters "a" but not "a/deep", so x.txt is missing.
  EXPECT_EQ(shallow.files, (std::vector<std::string>{tree + "/a/y.txt", tree + "/b.txt"}));
  const platform::Caller root{0, {}};
  // Root is not held to the access check's list, so z.txt in "hidden" joins the other three; the
  // link still does not count.
  EXPECT_EQ(
      scanner.FilesForCaller(tree, *scanner.OpenFolderForCaller(tree, root), root, 8).files.size(),
      4u);
}

TEST_F(ScannerTest, OpenFileIsDecidedAsAFileScanDecidesIt) {
  const std::string zip = WriteTestArchive("zip", "", {{"in/evil.txt", "EVIL"}});
  struct Case {
    std::string name;
    std::string content;
    rules::ScanVerdict::Outcome outcome;
    std::vector<std::string> members;
  };
  const Case cases[] = {
      {"clean.bin", "hello", rules::ScanVerdict::Outcome::kNone, {}},
      {"evil.bin", "an EVIL file", rules::ScanVerdict::Outcome::kDetected, {}},
      {"listed.bin", kListed, rules::ScanVerdict::Outcome::kWhitelisted, {}},
      {"evil.zip", zip, rules::ScanVerdict::Outcome::kDetected, {"in/evil.txt"}},
  };
  Scanner& scanner = MakeScanner();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = File(c.name, c.content);
    const platform::FileHandle fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd.valid());
    // The descriptor is only lent: the handle stays with the test and is used again for the
    // question below.
    const OpenFileVerdict verdict = scanner.DecideOpenFile(fd.get(), path);
    EXPECT_EQ(verdict.verdict.outcome, c.outcome);
    EXPECT_EQ(verdict.members, c.members);
    // A file changed just now is not remembered clean.
    EXPECT_FALSE(scanner.OpenFileKnownClean(fd.get(), path));
  }
  const platform::FileHandle folder(::open(dir_.path().c_str(), O_RDONLY | O_CLOEXEC));
  // A folder is answered as unreadable and does not raise an error.
  EXPECT_EQ(scanner.DecideOpenFile(folder.get(), dir_.path()).verdict.outcome,
            rules::ScanVerdict::Outcome::kUnreadable);
}

TEST_F(ScannerTest, HostScanTakesTheRulesInUse) {
  // Written before MakeScanner so that the rule is among those first loaded. Both questions below
  // use the same address, so the host name alone makes the difference: "ads.bad.test" fits the
  // pattern and "good.test" does not.
  dir_.Write("Includes/hosts.rdi", ":: Demo.Hosts\r\nHostRedirect:*.bad.test\r\n");
  Scanner& scanner = MakeScanner();
  const HostResult flagged = scanner.ScanHost("ads.bad.test", "10.0.0.1");
  ASSERT_TRUE(flagged.rule);
  EXPECT_EQ(flagged.rule->Product(), "Demo.Hosts");
  EXPECT_FALSE(scanner.ScanHost("good.test", "10.0.0.1").rule);
}

}  // namespace
}  // namespace kx::scan
