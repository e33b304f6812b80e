/*
 * Loads real shared objects through LoadAdvancedCheckLibrary and checks that calls and answers
 * cross the C boundary intact. One fixture exports entry points whose answers depend on their
 * arguments; the other stands for a library without them.
 */
#include "rules/advanced_check_library.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace kx::rules
