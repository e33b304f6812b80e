#include "rules/advanced_check_library.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "platform/file_system.h"
#include "tests/support/temp_dir.h"

namespace kx::rules {
namespace {

TEST(AdvancedCheckLibrary, ResolvesBothEntryPoints) {
  auto library = LoadAdvancedCheckLibrary(KX_ADVCHECK_FIXTURE);
  ASSERT_TRUE(library);
  ASSERT_TRUE(library->HasAdvancedCheck());
  ASSERT_TRUE(library->HasAdvancedCheckEx());
  EXPECT_TRUE(library->AdvancedCheck("/a", "/a"));
  EXPECT_FALSE(library->AdvancedCheck("/a", "/b"));
  // Same file and parameters, different scanner id: the answers can differ only if the id arrives.
  EXPECT_TRUE(library->AdvancedCheckEx("/a", "/a", 2));
  EXPECT_FALSE(library->AdvancedCheckEx("/a", "/a", 1));
}

TEST(AdvancedCheckLibrary, ConfigurePassesTheSettingsFile) {
  auto library = LoadAdvancedCheckLibrary(KX_ADVCHECK_FIXTURE);
  ASSERT_TRUE(library);
  // Asked before and after Configure, the same question changes its answer, which shows that the
  // settings path got through.
  EXPECT_FALSE(library->AdvancedCheck("/a", "/etc/kx.conf"));
  library->Configure("/etc/kx.conf");
  EXPECT_TRUE(library->AdvancedCheck("/a", "/etc/kx.conf"));
  // Without the entry point, Configure does nothing.
  auto empty = LoadAdvancedCheckLibrary(KX_ADVCHECK_EMPTY_FIXTURE);
  ASSERT_TRUE(empty);
  empty->Configure("/etc/kx.conf");
}

TEST(AdvancedCheckLibrary, ParameterSupportOnlyWhereTheLibraryTellsIt) {
  auto library = LoadAdvancedCheckLibrary(KX_ADVCHECK_FIXTURE);
  ASSERT_TRUE(library);
  EXPECT_EQ(library->SupportOf("md5"), ParameterSupport::kEvaluated);
  EXPECT_EQ(library->SupportOf("bogus"), ParameterSupport::kUnknown);
  // A code outside the contract is no answer, not a guess.
  EXPECT_EQ(library->SupportOf("odd"), std::nullopt);
  auto empty = LoadAdvancedCheckLibrary(KX_ADVCHECK_EMPTY_FIXTURE);
  ASSERT_TRUE(empty);
  // Here nullopt comes from the missing entry point, not from an unlisted code as with "odd".
  EXPECT_EQ(empty->SupportOf("md5"), std::nullopt);
}

TEST(AdvancedCheckLibrary, MissingLibraryOrEntryPoints) {
  std::string error;
  EXPECT_FALSE(LoadAdvancedCheckLibrary("/nonexistent/advcheck.so", &error));
  // Looks only for the file name, leaving the rest of the message's wording free.
  EXPECT_NE(error.find("advcheck.so"), std::string::npos);
  auto empty = LoadAdvancedCheckLibrary(KX_ADVCHECK_EMPTY_FIXTURE);
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->HasAdvancedCheck());
  EXPECT_FALSE(empty->HasAdvancedCheckEx());
}

// cp over the library, or a truncation, rewrites the loaded file in place:
// a library mapped from it would run other code or none (SIGBUS).
TEST(AdvancedCheckLibrary, LibraryOverwrittenInPlaceDoesNotCrashTheLoadedOne) {
  const testing::TempDir dir;
  const std::string path = dir.path() + "/advcheck.so";
  std::filesystem::copy_file(KX_ADVCHECK_FIXTURE, path);
  auto library = LoadAdvancedCheckLibrary(path);
  ASSERT_TRUE(library);
  ASSERT_TRUE(library->AdvancedCheckEx("/a", "/a", 2));

  ASSERT_EQ(::truncate(path.c_str(), 0), 0);
  EXPECT_TRUE(library->AdvancedCheckEx("/a", "/a", 2));
  EXPECT_FALSE(library->AdvancedCheck("/a", "/b"));
  // Another library copied over the same file (same inode) changes nothing
  // either, and a later load gets the new one.
  const auto other = platform::ReadWholeFile(KX_ADVCHECK_EMPTY_FIXTURE);
  ASSERT_TRUE(other);
  dir.Write("advcheck.so", *other);
  EXPECT_TRUE(library->AdvancedCheckEx("/a", "/a", 2));
  EXPECT_EQ(library->SupportOf("md5"), ParameterSupport::kEvaluated);
  auto later = LoadAdvancedCheckLibrary(path);
  ASSERT_TRUE(later);
  EXPECT_FALSE(later->HasAdvancedCheck());
}

// Each load is of its own copy: one loaded after another is unloaded is
// itself, not the earlier one.
TEST(AdvancedCheckLibrary, EachLoadIsTheLibraryAsked) {
  for (int round = 0; round < 3; ++round) {
    auto first = LoadAdvancedCheckLibrary(KX_ADVCHECK_FIXTURE);
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->HasAdvancedCheck());
    first.reset();
    auto second = LoadAdvancedCheckLibrary(KX_ADVCHECK_EMPTY_FIXTURE);
    ASSERT_TRUE(second);
    EXPECT_FALSE(second->HasAdvancedCheck());
  }
  std::string error;
  const testing::TempDir dir;
  dir.Write("not-a-library.so", "not an ELF file");
  EXPECT_FALSE(LoadAdvancedCheckLibrary(dir.path() + "/not-a-library.so", &error));
  // The reason names the file, not the private copy.
  EXPECT_NE(error.find(dir.path() + "/not-a-library.so"), std::string::npos) << error;
  EXPECT_EQ(error.find("/proc/self/fd"), std::string::npos) << error;
}

}  // namespace
}  // namespace kx::rules
