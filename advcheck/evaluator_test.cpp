/*
 * Runs comma-separated parameter lists against small files written into a temporary directory and
 * compares each yes/no answer with a table. The fixture wires a fake clock, a recording trace and
 * a file-facts cache into one evaluator, so the cases of a test share cached facts and machine
 * versions, and tests can also look at trace lines and at the count of file reads. Executable
 * tests extend that fixture with a synthetic image whose layout fixes the offsets, sizes and
 * digests they expect. A list holds only if its entries hold together, so many cases append the
 * file's true MD5, which leaves the answer to the parameter under test.
 */
#include "advcheck/evaluator.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "advcheck/test_pe_writer.h"
#include "digests/digests.h"
#include "platform/error.h"
#include "rules/advanced_params.h"
#include "rules/rule_catalogue.h"
#include "tests/support/fake_clock.h"
#include "tests/support/temp_dir.h"

// Hand-aligned tables throughout: kept as laid out.
// clang-format off

namespace kx::advcheck {
namespace {

using testpe::BuildVersionInfo;
using testpe::SignedPkcs7;
using testpe::TestPeWriter;

// Expected digests are computed from literal bytes instead of being pasted in as constants. The
// letter case of the hex does not matter to the checks: FileHashes accepts the same digest in both
// cases.
std::string Md5Hex(std::string_view data) {
  return digests::DigestToHex(digests::DigestStringMD5(data));
}

// "yyyy-mm-dd hh:nn:ss" in UTC.
std::string Utc(std::chrono::sys_seconds at) {
  const time_t seconds = at.time_since_epoch().count();
  // gmtime_r fills this caller-owned struct, not the static buffer gmtime shares between threads.
  struct tm parts;
  ::gmtime_r(&seconds, &parts);
  // The format yields 19 characters plus the terminator for a four-digit year, so strftime has
  // room; its return value is not looked at.
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &parts);
  return text;
}

// One row of a table: a whole parameter list as a rule would carry it, and whether the check must
// confirm the file.
struct Case {
  std::string params;
  bool expected;
};

// The members depend on their declaration order, which is also the order of construction. The
// trace callback locks lines_mu_ and appends to lines_, so both stand before trace_, and
// evaluator_ comes last because it is handed the cache, clock and trace. Destruction runs in
// reverse, so the evaluator goes before what it was built from.
class EvaluatorTest : public ::testing::Test {
 protected:
  EvaluatorTest()
      : clock_(std::chrono::system_clock::now()),
        trace_(true,
               [this](std::string_view line) {
                 // Takes the same mutex as LinesContaining, so a line can be recorded while
                 // another thread counts.
                 std::lock_guard lock(lines_mu_);
                 lines_.emplace_back(line);
               }),
        evaluator_(cache_, clock_, trace_) {}

  // Scanner 2 is the default, which is why "ignore=2" in the tables means the scanner that is
  // asking; a test passes another id to see the same list hold.
  bool Check(const std::string& file, std::string_view params, uint8_t scanner_id = 2) {
    return evaluator_.Check(file, params, scanner_id);
  }

  // Uses EXPECT, so one wrong row does not hide the rows after it, and the scoped trace prints the
  // failing list. The rows run in order on the same evaluator and cache.
  void ExpectCases(const std::string& file, const std::vector<Case>& cases,
                   uint8_t scanner_id = 2) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.params);
      EXPECT_EQ(Check(file, c.params, scanner_id), c.expected);
    }
  }

  // Counts recorded lines, not occurrences: a line with the text twice counts once. Tests use it
  // to show that something was reported exactly once.
  size_t LinesContaining(std::string_view part) {
    std::lock_guard lock(lines_mu_);
    return std::count_if(lines_.begin(), lines_.end(), [&](const std::string& line) {
      return line.find(part) != std::string::npos;
    });
  }

  // The file's modification time, `ago` before the fake clock's now.
  void ChangedAgo(const std::string& path, std::chrono::seconds ago) {
    // Cut to whole seconds because the nanosecond fields below are zero; a test that formats the
    // expected time has to floor the same expression to get the same second.
    const auto at = std::chrono::floor<std::chrono::seconds>(clock_.Now() - ago);
    // The first entry is the access time, the second the modification time; both get the same
    // value.
    const struct timespec times[2] = {{at.time_since_epoch().count(), 0},
                                      {at.time_since_epoch().count(), 0}};
    // A failed ASSERT leaves only this helper, so the calling test goes on after the failure is
    // recorded.
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  }

  kx::testing::TempDir dir_;
  kx::testing::FakeClock clock_;
  std::mutex lines_mu_;
  std::vector<std::string> lines_;
  // Has to stay below lines_mu_ and lines_, which its callback writes to.
  Trace trace_;
  // Keeps the files the tests write just before they check them.
  FileFactsCache cache_{kFileFactsEntries, kMaxContentBytes, kContentBudgetBytes,
                        std::chrono::nanoseconds(0)};
  Evaluator evaluator_;
};

// 43 bytes long. The end offsets in FileHashes and the size in the unknown-name test rest on that
// length, so a changed text needs new numbers there as well as a new MD5 and CRC-32.
constexpr std::string_view kFox = "The quick brown fox jumps over the lazy dog";
constexpr std::string_view kFoxMd5 = "9E107D9D372BB6826BD81D3542A419D6";

TEST_F(EvaluatorTest, FileHashes) {
  const std::string fox = dir_.Write("fox.txt", kFox);
  const std::string first3 = Md5Hex("The");
  const std::string last3 = Md5Hex("dog");
  const std::string before_last4 = Md5Hex("lazy");  // 4 bytes ending 4 before the end
  // The two numbers of endmd5 are the block's length and the distance of its end from the file's
  // end. With "4|4" the block starts at 43 - 4 - 4 = 35 and covers bytes 35 to 38, "lazy"; with
  // "4|3" it starts at 36 and reads "azy ". "40|40" would need 80 bytes, and a block that does not
  // fit fails instead of being shortened. A digest or CRC with too few digits fails too, it is not
  // taken as a prefix.
  ExpectCases(fox, {
      {"md5=" + std::string(kFoxMd5), true},
      {"md5=9e107d9d372bb6826bd81d3542a419d6", true},
      {"md5=9E107D9D372BB6826BD81D3542A419D7", false},
      {"md5=9E107D9D", false},                                 // malformed
      {"crc32=414FA339", true},
      {"crc32=414fa339", true},
      {"crc32=414FA33A", false},
      {"crc32=414FA3", false},
      {"sizemd5=3|" + first3, true},
      {"sizemd5=4|" + first3, false},
      {"sizemd5=99|" + first3, false},                         // longer than the file
      {"endmd5=3|0|" + last3, true},
      {"endmd5=3|" + last3, true},                             // no delta: 0
      {"endmd5=4|4|" + before_last4, true},
      {"endmd5=4|3|" + before_last4, false},
      {"endmd5=40|40|" + before_last4, false},                 // before the start
      {"md5=" + std::string(kFoxMd5) + ",crc32=414FA339,sizemd5=3|" + first3, true},
      {"md5=" + std::string(kFoxMd5) + ",crc32=00000000", false},
  });
}

TEST_F(EvaluatorTest, KnownMd5AnswersWithoutReadingTheFile) {
  // The caller's digest stands for the file's; other facts are still read.
  const std::string other = dir_.Write("other.txt", "not the fox");
  // Deliberately the digest of a different text than the file holds, so an answer shows whether it
  // came from this value or from the disk.
  const std::optional<digests::Md5Digest> fox_md5 = digests::DigestStringMD5(kFox);
  EXPECT_TRUE(evaluator_.Check(other, "md5=" + std::string(kFoxMd5), 2, fox_md5));
  EXPECT_EQ(cache_.file_reads(), 0u);
  // The file's real digest is refused while another one is supplied: the supplied value replaces
  // the file's and is not merely a second candidate.
  EXPECT_FALSE(evaluator_.Check(other, "md5=" + Md5Hex("not the fox"), 2, fox_md5));
  // The MD5 part holds through the supplied digest, but the CRC-32 is that of the fox and the file
  // holds other bytes, so the list fails after one read.
  EXPECT_FALSE(evaluator_.Check(other, "md5=" + std::string(kFoxMd5) + ",crc32=414FA339", 2,
                                fox_md5));
  EXPECT_EQ(cache_.file_reads(), 1u);  // for the CRC-32
  // Given for one check only: the next reads the file for its digest.
  EXPECT_TRUE(Check(other, "md5=" + Md5Hex("not the fox")));

  // The digest stands for the file: digests and machine conditions are
  // answered without a look at the disk, other parameters still need it.
  const std::string gone = dir_.path() + "/gone.txt";
  // The path was never written, so a true answer proves that these three parameters do not touch
  // the file.
  EXPECT_TRUE(evaluator_.Check(gone, "md5=" + std::string(kFoxMd5) + ",ignore=0,winver=6.1", 2,
                               fox_md5));
  EXPECT_FALSE(evaluator_.Check(gone, "md5=" + std::string(kFoxMd5) + ",ignore=2", 2, fox_md5));
  // A missing file is not treated as an empty one: "filesize=0" fails.
  EXPECT_FALSE(evaluator_.Check(gone, "md5=" + std::string(kFoxMd5) + ",filesize=0", 2,
                                fox_md5));
}

// A service that shut down waited for the library to stream a huge file to
// its end (32 s for 8 GiB): a cancel ends the read at its next piece, and no
// check confirms anything afterwards.
TEST(EvaluatorCancelTest, CancelEndsACheckUnderWayAndConfirmsNothingAfter) {
  kx::testing::TempDir dir;
  const std::string huge = dir.Write("huge.bin", "");
  // 64 << 30 bytes is 64 GiB, far more than could be read in the time allowed below, so a check
  // that comes back early was ended by the cancel.
  ASSERT_EQ(::truncate(huge.c_str(), int64_t{64} << 30), 0);  // sparse: costs no disk
  const std::string small = dir.Write("small.txt", std::string(kFox));
  kx::testing::FakeClock clock;
  Trace trace(false, [](std::string_view) {});
  // The content limit of 1024 bytes keeps the 43-byte file cacheable and forces the huge one
  // through the streaming path, which is the one the cancel has to interrupt.
  FileFactsCache cache(8, /*max_content=*/1024, /*content_budget=*/1024,
                       std::chrono::nanoseconds(0));
  Evaluator evaluator(cache, clock, trace);
  // This is read number one, which is why the wait below looks for a count of two. It also shows
  // that the same list held before the cancel, so its failure afterwards means something.
  ASSERT_TRUE(evaluator.Check(small, "md5=" + std::string(kFoxMd5), 2));

  // The future is declared after the evaluator and cache and is therefore destroyed first. A
  // future from std::async waits for its task on destruction, so even when an assertion leaves the
  // test early, the thread does not outlive the objects it uses by reference.
  auto check = std::async(std::launch::async,
                          [&] { return evaluator.Check(huge, "crc32=00000000", 2); });
  // The streaming pass has begun once the cache counts its read.
  for (int i = 0; i < 1000 && cache.file_reads() < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  cache.Cancel();
  // The value is fetched only once it is ready; calling get() straight away would block for the
  // length of the read instead of failing after ten seconds.
  ASSERT_EQ(check.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_FALSE(check.get());
  // Nothing is confirmed now, not even what needs no read or is known.
  EXPECT_FALSE(evaluator.Check(small, "md5=" + std::string(kFoxMd5), 2));
  EXPECT_FALSE(evaluator.Check(small, "filename=small.txt", 2));
}

TEST_F(EvaluatorTest, BasicAttributes) {
  // 182 bytes is $B6 in the table's hexadecimal notation: 11 * 16 + 6. The mixed case of the path
  // lets the lower-case patterns show that names are compared without regard to case.
  const std::string file = dir_.Write("Folder/Setup.EXE", std::string(182, 'x'));
  const std::string folder = dir_.path() + "/Folder";
  // The neighbour for the exists[file] rows. "SETUP.*" fits both this file and Setup.EXE; since
  // the checked file does not count, the row holds only because of this one.
  dir_.Write("Folder/setup.ini", "");
  dir_.Write(".hidden", "");
  // Ten days and one hour: age[file] counts whole days, so this is 10, and the extra hour keeps
  // the age clear of the boundary between 9 and 10.
  ChangedAgo(file, std::chrono::hours(24 * 10 + 1));
  const auto changed = std::chrono::floor<std::chrono::seconds>(clock_.Now() -
                                                                std::chrono::hours(24 * 10 + 1));
  const std::string second = Utc(changed);
  const std::string day = second.substr(0, 10);
  // A value that does not parse does not fail uniformly. "filesize=abc" becomes a comparison with
  // 0, which 182 does not meet, while "age[file]=ten", an impossible date and a broken regular
  // expression fail as conditions. A timestamp may be given as a day alone or to the second; the
  // longer form contains a blank and so has its whole entry in quotes.
  ExpectCases(file, {
      {"filename=setup.exe", true},
      {"filename=*.exe", true},
      {"filename=<regexpr>^setup\\.[a-z]+$", true},
      {"filename=other.exe", false},
      {"filename=<regexpr>(", false},                           // does not compile
      {"filepath=" + folder, true},
      {"filepath=*/folder", true},
      {"filepath=*/other", false},
      {"fullpath=" + folder + "/setup.exe", true},
      {"fullpath=*/Folder", false},
      {"size[file]=182", true},
      {"filesize=183", false},
      {"file.size!=183", true},
      {"filesize>=182,filesize<=182", true},
      {"size[file]>=183", false},
      {"size[file]=$B6", true},                                 // "$" hexadecimal, as in the service
      {"filesize=abc", false},                                  // reads as 0
      {"filesize<=abc", false},
      {"age[file]=10", true},
      {"age[file]>=9,age[file]<=10", true},
      {"age[file]>=11", false},
      {"age[file]=ten", false},
      {"timestamp[file]=" + day, true},
      {"\"timestamp[file]=" + second + "\"", true},
      {"timestamp[file]=2001-02-03", false},
      {"timestamp[file]=2001-02-30", false},                    // no such day
      {"exists[file]=setup.ini", true},
      {"exists[file]=SETUP.*", true},                           // itself does not count
      {"exists[file]=*.dll", false},
      {"exists[file]!=*.dll", true},
      {"exists[file]!=setup.ini", false},
      {"exists[file]=../.hidden", false},                       // only beside the file
      {"attribs=A", true},                                      // no meaning here: ignored
      {"attribs=H", false},
      {"attribs=D", false},
      {"attribs=X", false},
  });
  // The leading dot of the name is what makes a file hidden here.
  EXPECT_TRUE(Check(dir_.path() + "/.hidden", "attribs=H"));
  EXPECT_TRUE(Check(folder, "attribs=D"));
  ::chmod(file.c_str(), 0444);
  // With the write bits gone the file counts as read-only. The letters are combined: R is tested
  // and holds, A is passed over, so "RA" holds.
  EXPECT_TRUE(Check(file, "attribs=RA"));
}

TEST_F(EvaluatorTest, BinaryAnywhereMatching) {
  // The explicit length of 8 keeps the NUL in the literal, which would otherwise end the string
  // after "head". "Needle" therefore starts at offset 8 and its last byte is at 13; the whole
  // content is 8 + 19 + 100 + 4 = 131 bytes.
  const std::string content = std::string("head\0\x01\x02\xFF", 8) + "Needle in THE stack" +
                              std::string(100, '.') + "tail";
  const std::string file = dir_.Write("blob.bin", content);
  // The begin offset is inclusive and the end offset exclusive: 8 to 14 just holds the six bytes
  // of "Needle", while a begin of 9 or an end of 13 cuts one off. A begin of 200 lies past the 131
  // bytes and leaves nothing to search. Binary patterns may run across the join: 000102FF is
  // followed by 4E, the "N" of "Needle". An unusable pattern fails its list.
  ExpectCases(file, {
      {"findtext[searcharea]=Needle", true},
      {"\"textinstream=Needle in THE\"", true},                // quoted: blanks kept
      {"textinstream=needle", false},                           // case-sensitive
      {"findbinary[searcharea]=000102FF", true},
      {"bininstream=000102ff4E", true},
      {"bininstream=0001020", false},                           // odd digits
      {"bininstream=00GG", false},
      {"greptext[searcharea]=N[a-z]+le", true},
      {"textgrep=^head", true},
      {"textgrep=(?i)NEEDLE", true},
      {"textgrep=tail$", true},
      {"textgrep=(", false},
      {"textbegin=8,textend=14,textinstream=Needle", true},
      {"textbegin=9,textinstream=Needle", false},
      {"textend=13,textinstream=Needle", false},
      {"textinstream=Needle,begin[searcharea]=9", false},       // areas apply wherever they stand
      {"textbegin=200,textinstream=tail", false},               // empty area
      {"textsection=.text,textinstream=Needle", false},         // not an executable
  });
}

TEST_F(EvaluatorTest, FileTypes) {
  TestPeWriter writer;
  writer.sections = {{".text", std::string(64, '\x90'), 0x60000020}};
  const std::string exe = dir_.Write("a.exe", writer.Build());
  const std::string text = dir_.Write("notes.txt", "Just some plain words.\n");
  const std::string script = dir_.Write("run.vbs", "WScript.Echo \"hello\"\n");
  // The length 29 is needed because of the embedded NULs: 8 signature bytes, 4 for the chunk
  // length, 4 for "IHDR" and 13 of header data.
  const std::string png = dir_.Write(
      "p.png", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\1\0\0\0\1\x08\x02\0\0\0", 29));
  ExpectCases(exe, {{"filetype=PE", true}, {"filetype=pe", true}, {"filetype=Text", false},
                    {"filetype=UPX", false}, {"filetype=Spreadsheet", false}});
  ExpectCases(text, {{"filetype=Text", true}, {"filetype=PE", false},
                     {"filetype=VisualBasicScript", false}});
  // Types overlap: a script is also text, and the PNG below is also a picture, so one file can
  // satisfy several type names.
  ExpectCases(script, {{"filetype=VisualBasicScript", true}, {"filetype=Text", true}});
  ExpectCases(png, {{"filetype=PNG", true}, {"filetype=Picture", true}, {"filetype=JPEG", false}});
}

TEST_F(EvaluatorTest, FlowControl) {
  const std::string fox = dir_.Write("fox.txt", kFox);
  // Starts with a comma so that it can be appended to a parameter; substr(1) drops the comma where
  // the digest comes first.
  const std::string md5 = ",md5=" + std::string(kFoxMd5);
  // An ignore value lists scanner ids joined by "+" and fails the list if the asking scanner is
  // among them, wherever it stands. Version ranges may be open at either end, and a shorter
  // version covers the longer ones: "6" accepts 6.1. The environment entries act in the order
  // written, so a name set and then deleted is gone for the next isenv; names ignore case. A
  // condition on the build fails while no build is configured.
  ExpectCases(fox, {
      {"ignore=2" + md5, false},
      {"ignore=0+2" + md5, false},
      {md5.substr(1) + ",ignore=1", true},
      {"ignore=0+1" + md5, true},
      {"ignore=x" + md5, false},
      {"winver=6.1" + md5, true},                               // the default machine
      {"winver=6.1-6.3" + md5, true},
      {"winver=5.0-6.0" + md5, false},
      {"winver=6" + md5, true},
      {"winver=6.2-" + md5, false},
      {"winver=-6.1" + md5, true},
      {"winver=six" + md5, false},
      {"iever=7.0-9.0" + md5, true},
      {"build>=1" + md5, false},                                // no build configured
      {"askregreboot=1,skipcount=3,rescan=1,close[handle]=x" + md5, true},
      {"msg[info]=hello" + md5, true},
      {"setenv=Seen=1,chkenv=SEEN=1" + md5, true},
      {"chkenv=SEEN=1" + md5, false},                           // one environment per list
      {"setenv=A,isenv=a,delenv=A,isenv=A" + md5, false},
      {"setenv=A,clearenv=1,isenv=A" + md5, false},
      {"inilinkbranch=s|v" + md5, false},                       // known, not supported
  });
  // The list that fails for scanner 2 holds for scanner 0.
  ExpectCases(fox, {{"ignore=2" + md5, true}}, /*scanner_id=*/0);
  EXPECT_EQ(LinesContaining("message: hello"), 1u);

  // Replaces the versions in the fixture's evaluator for the rest of the test, so the rows for the
  // default machine have to run before this. "5.1" accepts 5.1.2600, which also lies between 5.0
  // and 5.2, and "6" accepts 6.0.
  evaluator_.SetMachineVersions({"5.1.2600", "6.0", 1234});
  ExpectCases(fox, {
      {"winver=5.1" + md5, true},
      {"winver=5.0-5.2" + md5, true},
      {"winver=6.1" + md5, false},
      {"iever=6" + md5, true},
      {"build=1234" + md5, true},
      {"build!=1234" + md5, false},
      {"build>=1000,build<=2000" + md5, true},
      {"build>=2000" + md5, false},
  });
}

TEST_F(EvaluatorTest, UnknownNamesFailTheListAndAreReportedOnce) {
  const std::string fox = dir_.Write("fox.txt", kFox);
  const std::string md5 = "md5=" + std::string(kFoxMd5);
  EXPECT_TRUE(Check(fox, md5));
  EXPECT_FALSE(Check(fox, md5 + ",bogus=1"));
  EXPECT_FALSE(Check(fox, "bogus=2," + md5));
  // 43 is the true size of the file, so only the spelling of the name can fail this list.
  EXPECT_FALSE(Check(fox, "FileSize=43," + md5));  // names are case-sensitive
  // Two lists with different values used the name, one before and one after the digest; the report
  // is kept to one per name, not one per list.
  EXPECT_EQ(LinesContaining("unknown parameter \"bogus\""), 1u);
  EXPECT_EQ(LinesContaining("unknown parameter \"FileSize\""), 1u);
}

TEST_F(EvaluatorTest, EveryCatalogueNameIsKnown) {
  for (const auto& row : rules::ValidAdvancedParams) {
    EXPECT_TRUE(IsKnownParameter(row.Name)) << row.Name;
  }
  // Long and short spellings are checked separately, because a rule may use either one.
  for (const auto& pair : rules::AdvParamConvertPairs) {
    EXPECT_TRUE(IsKnownParameter(pair.LongName)) << pair.LongName;
    EXPECT_TRUE(IsKnownParameter(pair.ShortName)) << pair.ShortName;
  }
  EXPECT_FALSE(IsKnownParameter("MD5"));
}

// What AdvancedCheckParameterSupport tells rule authors is what a check
// does: a name called skipped holds whatever its value, one called
// unsupported fails its list, and every name of the rule language is known.
TEST_F(EvaluatorTest, SupportAnswerIsWhatTheCheckDoes) {
  const std::string fox = dir_.Write("fox.txt", kFox);
  const std::string md5 = "md5=" + std::string(kFoxMd5);
  // Gathers the names from the size entries, the catalogue and both columns of the conversion
  // table, so a name added to one of these is tested here without a change. A name found in more
  // than one source is just checked again.
  std::vector<std::string> names = rules::SizeEntryNames();
  for (const auto& row : rules::ValidAdvancedParams) names.emplace_back(row.Name);
  for (const auto& pair : rules::AdvParamConvertPairs) {
    names.emplace_back(pair.LongName);
    names.emplace_back(pair.ShortName);
  }
  size_t skipped = 0, unsupported = 0;
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    switch (SupportOfParameter(name)) {
      case rules::ParameterSupport::kSkipped:
        ++skipped;
        // The digest holds for this file, so the answer depends on the named parameter alone. Two
        // different values show that a skipped one is not parsed.
        EXPECT_TRUE(Check(fox, name + "=1," + md5));
        EXPECT_TRUE(Check(fox, name + "=any-value," + md5));
        break;
      case rules::ParameterSupport::kUnsupported:
        ++unsupported;
        EXPECT_FALSE(Check(fox, name + "=1," + md5));
        break;
      case rules::ParameterSupport::kUnknown:
        ADD_FAILURE() << "a name of the rule language is unknown";
        break;
      // Nothing to check in general: whether an evaluated parameter holds depends on its value and
      // the file, which the other tests cover.
      case rules::ParameterSupport::kEvaluated:
        break;
    }
  }
  // Without these two counts the test would pass even if no name fell into the branches that
  // compare the answer with a check.
  EXPECT_GT(skipped, 0u);
  EXPECT_GT(unsupported, 0u);
  const std::pair<std::string_view, rules::ParameterSupport> spot[] = {
      {"md5", rules::ParameterSupport::kEvaluated},
      {"findtext[searcharea]", rules::ParameterSupport::kEvaluated},
      {"skipcount", rules::ParameterSupport::kSkipped},
      {"msg[warn]", rules::ParameterSupport::kSkipped},
      {"target[link]", rules::ParameterSupport::kUnsupported},
      {"MD5", rules::ParameterSupport::kUnknown},
      {"", rules::ParameterSupport::kUnknown},
  };
  for (const auto& [name, support] : spot) EXPECT_EQ(SupportOfParameter(name), support) << name;
}

TEST_F(EvaluatorTest, MissingFileMatchesNothing) {
  // The condition is a negative one that an existing file without such a neighbour would meet, so
  // the failure comes from the missing file.
  EXPECT_FALSE(Check(dir_.path() + "/missing", "exists[file]!=x"));
}

TEST_F(EvaluatorTest, IniFiles) {
  // Mixes CRLF and LF line ends, and has blanks around one "=" that must not become part of the
  // value.
  const std::string ini = dir_.Write("system.ini",
                                     "[boot]\r\nshell = explorer.exe evil.exe\r\n[other]\nkey=v\n");
  // The pattern has to cover the whole value, so "explorer.exe" alone does not match the line with
  // the second program, while section and key ignore case. A key missing from the named section
  // fails even against "*", and so does an entry without its third part.
  ExpectCases(ini, {
      {"ini=boot|shell|*evil.exe", true},
      {"ini=BOOT|Shell|explorer.exe*", true},
      {"ini=boot|shell|explorer.exe", false},
      {"ini=other|shell|*", false},
      {"ini=boot|shell", false},
  });
}

// Where the scanned file's ini reading parts from the settings reader
// (platform::Settings), which would refuse the whole file or answer
// otherwise: a long line, a line that is no key=value, a repeated key whose
// first value holds, ":" (no separator here), ";" (no comment here).
TEST_F(EvaluatorTest, IniFilesReadLineByLineUnlikeTheSettings) {
  const std::string ini = dir_.Write(
      "odd.ini", "[s]\n" + std::string(300, 'x') + "\nnot a pair\nkey = first\nkey = second\n"
                 "colon: v\nnote = a ; b\n");
  ExpectCases(ini, {
      {"ini=s|key|first", true},
      {"ini=s|key|second", true},
      {"ini=s|colon|v", false},
      {"\"ini=s|note|a ; b\"", true},  // quoted: blanks separate entries
  });
}

// Adds one synthetic executable to the base fixture and keeps its raw pieces, so that tests can
// compute expected digests from the same bytes that went into the image.
class ExecutableTest : public EvaluatorTest {
 protected:
  void SetUp() override {
    TestPeWriter writer;
    // 4 + 6 + 90 = 100 bytes. The entry offset of 4 skips the CC filler and lands on 55 8B EC,
    // which the ephex rows look for; the entry point is then 0x1000 + 4 = 0x1004.
    text_ = std::string(4, '\xCC') + std::string("\x55\x8B\xEC\x83\xEC\x10", 6) +
            std::string(90, '\x90');
    data_ = "DATA-SECTION-TOKEN";
    version_ = BuildVersionInfo({{"CompanyName", "Example Corp"}, {"FileVersion", "1.2.3.4"}});
    writer.sections = {{".text", text_, 0x60000020}, {".data", data_, 0xC0000040}};
    writer.entry_offset = 4;
    // Deliberately unsorted: the export digest is expected over the names in alphabetical order.
    writer.exports = {"Gamma", "Alpha", "Beta"};
    // Each row gives the type, the name and the data, where type and name are either a number or,
    // with 0 in front, a string. In PE files the types 16, 2 and 3 are version, bitmap and icon.
    writer.resources = {{{16, ""}, {1, ""}, version_},
                        {{2, ""}, {0, "LOGO"}, "bitmap bytes"},
                        {{3, ""}, {1, ""}, "icon bytes"},
                        {{0, "CUSTOM"}, {7, ""}, "a needle in a resource"}};
    image_ = writer.Build();
    exe_ = dir_.Write("app.exe", image_);
  }

  std::string text_, data_, version_, image_, exe_;
};

TEST_F(ExecutableTest, HeaderAndSections) {
  // Sections are stored in blocks of 0x200 bytes, so the 18 bytes of data are followed by 494
  // zeros, and a section digest covers these too.
  const std::string padded_data = data_ + std::string(0x200 - data_.size(), '\0');
  // The section headers start at 0x178 in the image this writer builds, and each takes 40 bytes.
  // There are four of them although SetUp names two sections, so a change to the header layout or
  // the number of sections moves this slice.
  const std::string section_table = image_.substr(0x178, 4 * 40);
  ExpectCases(exe_, {
      {"timestamp[peheader]=4A5BC60F", true},
      {"timestamp[peheader]=4a5bc60f", true},
      {"timestamp[peheader]=4A5BC610", false},
      {"checksum[peheader]=0001F00D", true},
      {"entrypoint[peheader]=00001004", true},
      {"linkerversion[peheader]=9.0", true},
      {"linkerversion[peheader]=9.1", false},
      {"linkerversion[peheader]=9", false},
      {"importdirsize[peheader]=0", true},
      {"exportdirsize[peheader]=0", false},
      {"count[sections]=4", true},
      {"pesec=4", true},
      {"count[sections]>=5", false},
      {"count[sections]<=4", true},
      {"exists[section]=.data", true},
      {"secexists=.DATA", false},                               // names compare exactly
      {"exists[sectionindex]=3", true},
      {"exists[sectionindex]=4", false},
      {"md5[sections]=" + Md5Hex(section_table), true},
      {"md5[section]=.data|" + Md5Hex(padded_data), true},
      {"ssecmd5=.data|" + Md5Hex(data_), false},                // the stored data is padded
      {"md5[sectionindex]=1|" + Md5Hex(padded_data), true},
      {"md5[sectionindex]=9|" + Md5Hex(padded_data), false},
      {"size[section]=.text|512", true},
      {"ssecsize=.text|100", false},
      {"size[sectionindex]=1|512", true},
      {"physicaladdress[sectionindex]=0|00000400", true},
      {"physicalsize[sectionindex]=1|512", true},
      {"virtualaddress[sectionindex]=1|00002000", true},
      {"virtualsize[sectionindex]=0|100", true},
      {"characteristics[sectionindex]=1|C0000040", true},
      {"characteristics[sectionindex]=1|60000020", false},
      {"ephex=0|558BEC", true},
      {"ephex=1|8B??83", true},
      {"ephex=0|00", false},
      {"ephex=0|55?", false},
      {"textsection=.data,textinstream=TOKEN", true},
      {"section[searcharea]=.text,textinstream=TOKEN", false},
      {"sectionindex[searcharea]=1,findtext[searcharea]=DATA", true},
      {"resource[searcharea]=CUSTOM|7,findtext[searcharea]=needle", true},
      {"resource[searcharea]=CUSTOM|8,findtext[searcharea]=needle", false},
      {"textsection=.data,textbegin=5,textend=12,textinstream=SECTION", true},
      {"textsection=.data,textbegin=6,textinstream=SECTION", false},
  });
}

TEST_F(ExecutableTest, ExportsResourcesAndVersion) {
  // A version resource opens with 6 bytes of lengths and type and a 32-byte UTF-16 key, padded
  // from 38 to 40. The fixed block of 52 bytes follows, and the rest begins at 40 + 52 = 92.
  const std::string version_fixed = version_.substr(40, 52);
  const std::string version_rest = version_.substr(92);
  // The export digest is taken over the names with a NUL after each, 6 + 5 + 6 = 17 bytes, so the
  // plain concatenation does not match. Resource types can be given by name, with or without
  // "RT_", or by number, and an id with or without "#". Export names compare exactly; resource
  // names and version fields ignore case. A field that is absent does not match even "*".
  ExpectCases(exe_, {
      {"md5[exports]=" + Md5Hex(std::string("Alpha\0Beta\0Gamma\0", 17)), true},
      {"exportmd5=" + Md5Hex("AlphaBetaGamma"), false},
      {"exists[export]=Beta", true},
      {"exportfunc=beta", false},
      {"count[exports]=3", true},
      {"exportcount>=4", false},
      {"exportcount<=3", true},
      {"exists[res]=BITMAP|LOGO", true},
      {"exists[res]=2|logo", true},
      {"exists[res]=RT_ICON|#1", true},
      {"resexists=ICON|LOGO", false},
      {"exists[res]!=ICON|LOGO", true},
      {"resexists!=2|LOGO", false},
      {"md5[res]=CUSTOM|7|" + Md5Hex("a needle in a resource"), true},
      {"resmd5=custom|#7|" + Md5Hex("a needle in a resource"), true},
      {"md5[res]=CUSTOM|8|" + Md5Hex("a needle in a resource"), false},
      {"size[res]=BITMAP|LOGO|12", true},
      {"ressize=BITMAP|LOGO|13", false},
      {"size[res]>=BITMAP|LOGO|12", true},
      {"ressize<=BITMAP|LOGO|11", false},
      {"count[restypes]=4", true},
      {"restypecount=3", false},
      {"count[restypes]>=4", true},
      {"exists[restype]=VERSION", true},
      {"restypeexists=custom", true},
      {"exists[restype]=MANIFEST", false},
      {"md5[bitmap]=LOGO|" + Md5Hex("bitmap bytes"), true},
      {"brmd5=OTHER|" + Md5Hex("bitmap bytes"), false},
      {"md5[icon]=1|" + Md5Hex("icon bytes"), true},
      {"iconmd5=#1|" + Md5Hex("icon bytes"), true},
      {"md5[version]=" + Md5Hex(version_), true},
      {"vermd5t1=" + Md5Hex(version_fixed), true},
      {"md5[verpart2]=" + Md5Hex(version_rest), true},
      {"md5[verpart2]=" + Md5Hex(version_fixed), false},
      {"exists[version]!=1", false},
      {"vermissing=0", true},
      {"\"field[version]=CompanyName|Example Corp\"", true},
      {"verfield=companyname|EXAMPLE*", true},
      {"verfield=CompanyName|Other", false},
      {"verfield=ProductName|*", false},
      {"field[version]!=CompanyName|Other", true},
      {"verfield!=CompanyName|Example*", false},
      {"verfield=CompanyName", false},
  });
  // A file that is no executable fails every executable test.
  const std::string text = dir_.Write("plain.txt", "just text");
  // The negated and zero-valued forms fail as well: a file with no PE structure is not taken as
  // one with zero sections or a missing version.
  ExpectCases(text, {{"exportfunc=Beta", false}, {"vermissing=1", false},
                     {"count[sections]=0", false}, {"verfield!=CompanyName|x", false}});
}

TEST_F(ExecutableTest, Signatures) {
  TestPeWriter writer;
  writer.sections = {{".text", std::string(64, '\x90'), 0x60000020}};
  const std::string unsigned_exe = dir_.Write("unsigned.exe", writer.Build());
  // The writer is reused, so the three executables differ only in their certificate data; the
  // unsigned one has to be built before this is first set.
  writer.certificate = SignedPkcs7(
      {{"C", "DE"}, {"O", "Example Org"}, {"OU", "Code Signing"}, {"CN", "Example Signer"},
       {"emailAddress", "sign@example.org"}},
      "what the signature covers");
  const std::string signed_exe = dir_.Write("signed.exe", writer.Build());
  writer.certificate = "\x30\x03\x02\x01\x01";  // a table entry that is no PKCS#7
  const std::string broken_exe = dir_.Write("broken.exe", writer.Build());
  const std::string text = dir_.Write("plain.txt", "just text");

  ExpectCases(signed_exe, {
      {"\"authx509=CN:Example Signer\"", true},
      {"\"authx509=cn:example signer\"", true},
      {"authx509=O:Example*", true},
      {"authx509=E:*@example.org", true},
      {"authx509=C:US", false},
      {"authx509=L:*", false},
      {"authx509=CN", false},
      {"exists[cert]=1", true},
      {"exists[authx509]=1", true},
      {"exists[cert]!=1", false},
      {"exists[authx509]!=0", true},
  });
  // Any "!=1" here means that the item is absent, so it holds for the unsigned file just as "=0"
  // does.
  ExpectCases(unsigned_exe, {
      {"authx509=CN:*", false},
      {"exists[cert]=1", false},
      {"exists[cert]=0", true},
      {"exists[cert]!=1", true},
      {"exists[authx509]!=1", true},
  });
  // Separates the two existence tests: exists[cert] is content with an entry in the certificate
  // table, while exists[authx509] needs one that can be read as a signature.
  ExpectCases(broken_exe, {
      {"exists[cert]=1", true},
      {"exists[authx509]=1", false},
      {"authx509=CN:*", false},
  });
  // Unlike the section, export and version tests, the negated certificate test does hold for a
  // file that is no executable.
  ExpectCases(text, {{"exists[cert]!=1", true}, {"authx509=CN:*", false}});
}

TEST_F(ExecutableTest, ManyRulesReadTheFileOnce) {
  // Each list needs a different kind of fact: digests, a checksum, a text search, exports, version
  // data, the file type and a partial digest. The answers are ignored; only the reads count.
  const std::vector<std::string> lists = {
      "md5=" + Md5Hex(image_), "crc32=00000000", "textinstream=TOKEN", "exportfunc=Beta",
      "vermissing=0", "filetype=PE", "sizemd5=2|" + Md5Hex("MZ")};
  for (int round = 0; round < 20; ++round) {
    for (const std::string& list : lists) Check(exe_, list);
  }
  // 20 rounds of 7 lists make 140 checks on one read, so the cache has to keep the content or
  // facts from one check to the next and between kinds of facts.
  EXPECT_EQ(cache_.file_reads(), 1u);
}

TEST(MachineVersionsTest, ReadFromSettings) {
  const MachineVersions defaults = ReadMachineVersions(platform::Settings());
  EXPECT_EQ(defaults.winver, "6.1");
  EXPECT_EQ(defaults.iever, "8.0");
  // The build has no default, which is why conditions on it fail until one is configured.
  EXPECT_FALSE(defaults.build);
  const MachineVersions set = ReadMachineVersions(platform::Settings::Parse(
      "[machine]\nwinver = 5.1.2600\niever = 6.0\nbuild = 1234\n", "kx.conf"));
  // The text is kept as written, with its third part, and is not cut down to major and minor.
  EXPECT_EQ(set.winver, "5.1.2600");
  EXPECT_EQ(set.iever, "6.0");
  EXPECT_EQ(set.build, 1234u);
  // A version needs digits on both sides of a dot, and a negative build is refused instead of
  // wrapping round to a large unsigned number. Bad settings throw; they do not fall back to the
  // defaults.
  for (const char* bad : {"[machine]\nwinver = XP\n", "[machine]\niever = 8.\n",
                          "[machine]\nbuild = -1\n"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(ReadMachineVersions(platform::Settings::Parse(bad, "kx.conf")), SettingsError);
  }
}

}  // namespace
}  // namespace kx::advcheck
// clang-format on
