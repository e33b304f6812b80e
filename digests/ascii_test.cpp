#include "digests/ascii.h"

#include <gtest/gtest.h>

namespace kx::digests {
namespace {

// Only the 26 letters change; the bytes around them, above 127 and NUL stay.
TEST(Ascii, FoldsOnlyAsciiLetters) {
  const std::string mixed("@aZ[`z{\xe4\xc4", 9);
  EXPECT_EQ(AsciiUpper(mixed), std::string("@AZ[`Z{\xe4\xc4", 9));
  EXPECT_EQ(AsciiLower(mixed), std::string("@az[`z{\xe4\xc4", 9));
  EXPECT_EQ(AsciiUpper(std::string("a\0b", 3)), std::string("A\0B", 3));
  EXPECT_EQ(AsciiLower('Q'), 'q');
  EXPECT_EQ(AsciiUpper('q'), 'Q');
}

}  // namespace
}  // namespace kx::digests
