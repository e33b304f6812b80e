/*
 * Feeds StrToIntDef a table of texts, each with the number it must give, covering both notations
 * and the values on either side of each range limit.
 */
#include "platform/str_to_int.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace kx::platform {
namespace {

TEST(StrToIntDef, ConvertsWholeTextsAndFallsBackOtherwise) {
  const struct {
    std::string text;
    int32_t expected;
  } cases[] = {
      {"0", 0},
      {"182", 182},
      {"   42", 42},
      {"+7", 7},
      {"-7", -7},
      {"007", 7},
      {"2147483647", 2147483647},
      {"-2147483648", INT32_MIN},
      {"$ff", 255},
      {"x1A", 26},
      {"0X1a", 26},
      {"-$10", -16},
      {"$7FFFFFFF", 2147483647},
      {"$FFFFFFFF", -1},  // a 32-bit word read as signed
      {"0x80000000", INT32_MIN},
      // Malformed or out of range: the fallback.
      {"", -99},
      {"   ", -99},
      {"-", -99},
      {"$", -99},
      {"0x", -99},
      {"12a", -99},
      {"12 ", -99},
      {"\t12", -99},
      {"1.5", -99},
      {"abc", -99},
      {"+-1", -99},
      {"2147483648", -99},
      {"-2147483649", -99},
      {"99999999999999999999999", -99},
      {"$100000000", -99},
  };
  // The fallback -99 is not the expected value of a well-formed row, so a wrongly rejected text
  // cannot pass as converted.
  for (const auto& c : cases) {
    // The quotes make empty texts and leading or trailing spaces visible in a failure message.
    SCOPED_TRACE("\"" + c.text + "\"");
    EXPECT_EQ(StrToIntDef(c.text, -99), c.expected);
  }
}

}  // namespace
}  // namespace kx::platform
