// advcheck.so as the service loads it: its entry points, its configuration
// and what it keeps to itself.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "digests/digests.h"
#include "platform/shared_library.h"
#include "rules/advanced_check_library.h"
#include "rules/advcheck_abi.h"
#include "tests/support/temp_dir.h"

namespace kx::advcheck {
namespace {

const std::string kFoxMd5 = "9E107D9D372BB6826BD81D3542A419D6";

std::string LibraryPath() { return kx::testing::BuildDir() + "/advcheck.so"; }

TEST(AdvcheckLibraryTest, AnswersThroughTheLoader) {
  kx::testing::TempDir dir;
  const std::string fox = dir.Write("fox.txt", "The quick brown fox jumps over the lazy dog");
  std::string error;
  auto library = rules::LoadAdvancedCheckLibrary(LibraryPath(), &error);
  ASSERT_TRUE(library) << error;
  ASSERT_TRUE(library->HasAdvancedCheck());
  ASSERT_TRUE(library->HasAdvancedCheckEx());
  EXPECT_TRUE(library->AdvancedCheckEx(fox, "md5=" + kFoxMd5, 2));
  EXPECT_FALSE(library->AdvancedCheckEx(fox, "md5=" + kFoxMd5 + ",ignore=2", 2));
  // Without the scanner id, the library answers as scanner 0.
  EXPECT_TRUE(library->AdvancedCheck(fox, "md5=" + kFoxMd5 + ",ignore=2"));
  EXPECT_FALSE(library->AdvancedCheck(fox, "md5=" + kFoxMd5 + ",ignore=0"));
  EXPECT_FALSE(library->AdvancedCheck(dir.path() + "/missing", "md5=" + kFoxMd5));
  // A caller that knows the MD5 hands it over; a malformed one is ignored.
  ASSERT_TRUE(library->HasAdvancedCheckExWithMd5());
  const std::string other = dir.Write("other.txt", "another text");
  EXPECT_TRUE(library->AdvancedCheckExWithMd5(other, "md5=" + kFoxMd5, 2, kFoxMd5));
  EXPECT_FALSE(library->AdvancedCheckExWithMd5(other, "md5=" + kFoxMd5, 2, "9E107D9D"));
  EXPECT_FALSE(library->AdvancedCheckExWithMd5(other, "md5=" + kFoxMd5 + ",ignore=2", 2, kFoxMd5));
  // A caller that holds the bytes hands them over too: they are searched in
  // place of the file's while the file has their size.
  ASSERT_TRUE(library->HasAdvancedCheckExWithContent());
  const std::string held = "another TEXT";
  EXPECT_TRUE(library->AdvancedCheckExWithContent(other, "textinstream=TEXT", 2, kFoxMd5, held));
  EXPECT_FALSE(library->AdvancedCheckExWithContent(other, "textinstream=text", 2, kFoxMd5, held));
  EXPECT_TRUE(library->AdvancedCheckExWithContent(other, "textinstream=text", 2, kFoxMd5,
                                                  "not the size of the file"));

  // The machine's versions come from the settings file it is given.
  EXPECT_FALSE(library->AdvancedCheck(fox, "winver=5.1,md5=" + kFoxMd5));
  library->Configure(dir.Write("kx.conf", "[machine]\nwinver = 5.1.2600\n"));
  EXPECT_TRUE(library->AdvancedCheck(fox, "winver=5.1,md5=" + kFoxMd5));
  // A file it cannot use leaves the settings it has.
  library->Configure(dir.Write("bad.conf", "[machine]\nwinver = XP\n"));
  library->Configure(dir.path() + "/missing.conf");
  EXPECT_TRUE(library->AdvancedCheck(fox, "winver=5.1,md5=" + kFoxMd5));
}

// Bytes handed over with their metadata, as an archive's member is: the
// path names no file and is looked at by nothing but the name checks.
TEST(AdvcheckLibraryTest, TakesBytesWithTheirFactsForAFileThatIsNotThere) {
  kx::testing::TempDir dir;
  dir.Write("beside.txt", "x");
  auto library = rules::LoadAdvancedCheckLibrary(LibraryPath());
  ASSERT_TRUE(library);
  ASSERT_TRUE(library->HasAdvancedCheckExWithFacts());
  const std::string member = "MZ setup TEXT here";
  const std::string path = dir.path() + "/bundle.zip/tools/setup.exe";
  rules::CheckedFileFacts facts;
  facts.version.size = member.size();
  facts.version.mtime_ns = 946'684'800'000'000'000LL;  // 2000-01-01 00:00:00 UTC
  facts.version.ctime_ns = facts.version.mtime_ns;
  facts.mode = S_IFREG | 0444;
  facts.in_no_folder = true;
  const auto check = [&](const std::string& params, const std::string& where = "") {
    return library->AdvancedCheckExWithFacts(where.empty() ? path : where, params, 2, nullptr,
                                             member, facts);
  };
  EXPECT_TRUE(check("filename=setup.exe,textinstream=TEXT"));
  EXPECT_TRUE(check("filepath=*bundle.zip*tools,fullpath=*/setup.exe"));
  EXPECT_FALSE(check("filename=other.exe,textinstream=TEXT"));
  EXPECT_TRUE(check("md5=" + digests::DigestToHex(digests::DigestStringMD5(member))));
  // The facts stand for a look at the file: mode and times as given.
  EXPECT_TRUE(check("attribs=R"));
  EXPECT_TRUE(check("timestamp[file]=2000-01-01,textinstream=TEXT"));
  // Nothing lies beside bytes in no folder, even where the path's folder is
  // a real one holding files.
  EXPECT_FALSE(check("exists[file]=beside.txt", dir.path() + "/setup.exe"));
  EXPECT_TRUE(check("exists[file]!=beside.txt", dir.path() + "/setup.exe"));
  facts.in_no_folder = false;
  EXPECT_TRUE(check("exists[file]=beside.txt", dir.path() + "/setup.exe"));
  // Facts of another size than the bytes are no facts of them: the path is
  // read as usual, and names no file.
  facts.version.size = member.size() + 1;
  EXPECT_FALSE(check("textinstream=TEXT"));
}

TEST(AdvcheckLibraryTest, ExportsOnlyTheEntryPoints) {
  auto library = platform::SharedLibrary::Open(LibraryPath());
  ASSERT_TRUE(library);
  EXPECT_TRUE(library->Symbol(KX_ADVANCED_CHECK_SYMBOL));
  EXPECT_TRUE(library->Symbol(KX_ADVANCED_CHECK_EX_SYMBOL));
  EXPECT_TRUE(library->Symbol(KX_ADVANCED_CHECK_CONFIGURE_SYMBOL));
  EXPECT_TRUE(library->Symbol(KX_ADVANCED_CHECK_EX_WITH_MD5_SYMBOL));
  EXPECT_TRUE(library->Symbol(KX_ADVANCED_CHECK_EX_WITH_CONTENT_SYMBOL));
  EXPECT_TRUE(library->Symbol(KX_ADVANCED_CHECK_EX_WITH_FACTS_SYMBOL));
  EXPECT_TRUE(library->Symbol(KX_ADVANCED_CHECK_CANCEL_SYMBOL));
  EXPECT_TRUE(library->Symbol(KX_ADVANCED_CHECK_PARAMETER_SUPPORT_SYMBOL));
  EXPECT_TRUE(library->Symbol(KX_ADVANCED_CHECK_PARAMETER_SCOPE_SYMBOL));
  EXPECT_TRUE(library->Symbol(KX_ADVANCED_CHECK_REQUEST_SYMBOL));
  // What the static libraries bring along stays inside.
  EXPECT_FALSE(library->Symbol(
      "_ZN2kx7digests15DigestStringMD5ESt17basic_string_viewIcSt11char_traitsIcEE"));
  EXPECT_FALSE(library->Symbol("_ZN2kx8advcheck16ProcessFileFactsEv"));
  // Null arguments are answered, not followed.
  auto check = reinterpret_cast<AdvancedCheckFn>(library->Symbol(KX_ADVANCED_CHECK_SYMBOL));
  EXPECT_FALSE(check(nullptr, "md5="));
  EXPECT_FALSE(check("/", nullptr));
  auto support = reinterpret_cast<AdvancedCheckParameterSupportFn>(
      library->Symbol(KX_ADVANCED_CHECK_PARAMETER_SUPPORT_SYMBOL));
  EXPECT_EQ(support(nullptr), KX_PARAMETER_UNKNOWN);
}

// The versioned entry point: the fields its size covers, as the older
// entry points take them; what it cannot read is told apart from "no".
TEST(AdvcheckLibraryTest, RequestEntryPointReadsTheFieldsItsSizeCovers) {
  kx::testing::TempDir dir;
  const std::string fox = dir.Write("fox.txt", "The quick brown fox jumps over the lazy dog");
  const std::string other = dir.Write("other.txt", "another text");
  auto library = platform::SharedLibrary::Open(LibraryPath());
  ASSERT_TRUE(library);
  const auto ask =
      reinterpret_cast<AdvancedCheckRequestFn>(library->Symbol(KX_ADVANCED_CHECK_REQUEST_SYMBOL));
  ASSERT_TRUE(ask);
  const std::string md5_list = "md5=" + kFoxMd5;
  const auto request = [&](const std::string& file, const std::string& params) {
    KxCheckRequest r{};
    r.size = sizeof r;
    r.version = KX_CHECK_REQUEST_VERSION;
    r.file = file.c_str();
    r.params = params.c_str();
    r.scanner_id = 2;
    return r;
  };
  KxCheckRequest r = request(fox, md5_list);
  EXPECT_EQ(ask(&r), KX_CHECK_MATCH);
  const std::string ignored = md5_list + ",ignore=2";
  r = request(fox, ignored);
  EXPECT_EQ(ask(&r), KX_CHECK_NO_MATCH);
  // A digest the caller knows is taken, unless the size leaves it out.
  r = request(other, md5_list);
  r.md5_hex = kFoxMd5.c_str();
  EXPECT_EQ(ask(&r), KX_CHECK_MATCH);
  r.size = KX_CHECK_REQUEST_MIN_SIZE;
  EXPECT_EQ(ask(&r), KX_CHECK_NO_MATCH);
  // The caller's own cancel.
  int cancel = 1;
  r = request(fox, md5_list);
  r.cancel = &cancel;
  EXPECT_EQ(ask(&r), KX_CHECK_NO_MATCH);
  cancel = 0;
  EXPECT_EQ(ask(&r), KX_CHECK_MATCH);
  // What it cannot read.
  EXPECT_EQ(ask(nullptr), KX_CHECK_BAD_REQUEST);
  r = request(fox, md5_list);
  r.size = KX_CHECK_REQUEST_MIN_SIZE - 1;
  EXPECT_EQ(ask(&r), KX_CHECK_BAD_REQUEST);
  r = request(fox, md5_list);
  r.version = KX_CHECK_REQUEST_VERSION + 1;
  EXPECT_EQ(ask(&r), KX_CHECK_BAD_REQUEST);
}

TEST(AdvcheckLibraryTest, TellsHowItTreatsEachParameter) {
  auto library = rules::LoadAdvancedCheckLibrary(LibraryPath());
  ASSERT_TRUE(library);
  const std::pair<const char*, rules::ParameterSupport> cases[] = {
      {"md5", rules::ParameterSupport::kEvaluated},
      {"exportfunc", rules::ParameterSupport::kEvaluated},
      {"rescan", rules::ParameterSupport::kSkipped},
      {"params[link]", rules::ParameterSupport::kUnsupported},
      {"Md5", rules::ParameterSupport::kUnknown},
  };
  for (const auto& [name, support] : cases) EXPECT_EQ(library->SupportOf(name), support) << name;
}

TEST(AdvcheckLibraryTest, TellsWhichParametersRestOnTheFileAlone) {
  auto library = rules::LoadAdvancedCheckLibrary(LibraryPath());
  ASSERT_TRUE(library);
  const std::pair<const char*, bool> cases[] = {
      {"textinstream", true},  {"md5", true},
      {"filename", true},      {"exportfunc", true},
      {"winver", true},        {"rescan", true},
      {"Md5", true},  // unknown: fails every list, whatever the file
      {"exists[file]", false}, {"exists[file]!", false},
      {"age[file]>", false},   {"ini", false},
      {"setenv", false},       {"chkenv", false},
  };
  for (const auto& [name, alone] : cases) {
    EXPECT_EQ(library->DependsOnTheFileAlone(name), alone) << name;
  }
  auto shared = platform::SharedLibrary::Open(LibraryPath());
  auto scope = reinterpret_cast<AdvancedCheckParameterScopeFn>(
      shared->Symbol(KX_ADVANCED_CHECK_PARAMETER_SCOPE_SYMBOL));
  ASSERT_TRUE(scope);
  EXPECT_EQ(scope(nullptr), 0);
}

}  // namespace
}  // namespace kx::advcheck
