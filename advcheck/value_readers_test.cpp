#include "advcheck/value_readers.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "platform/str_to_int.h"

namespace kx::advcheck {
namespace {

// The readers rules are written against, on the inputs where the
// platform's reader of the same shape answers otherwise: replacing one with
// the other would change what rules match.
TEST(ValueReaders, SizesReadIn64BitsWhereStrToIntDefStopsAt32) {
  const struct {
    std::string text;
    int64_t size;
    int32_t platform;  // StrToIntDef(text, 0)
  } cases[] = {
      {"3000000000", 3000000000, 0},
      {"$FFFFFFFF", 4294967295, -1},
      {"0x100000000", 4294967296, 0},
      {"-3000000000", -3000000000, 0},
      {"$8000000000000000", 0, 0},  // beyond INT64_MAX: malformed, no wrap
      // The same shape elsewhere: blanks, sign, prefixes, malformed as 0.
      {"  +x1f", 31, 31},
      {"12a", 0, 0},
      {"\t5", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ReadSizeValue(c.text), c.size);
    EXPECT_EQ(platform::StrToIntDef(c.text, 0), c.platform);
  }
}

TEST(ValueReaders, DecimalsAreDigitsOnlyAcrossUint64) {
  const struct {
    std::string text;
    std::optional<uint64_t> value;
  } cases[] = {
      {"0", 0},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},
      {"+1", std::nullopt},
      {"-1", std::nullopt},
      {" 1", std::nullopt},
      {"$10", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseDecimal(c.text), c.value);
  }
}

}  // namespace
}  // namespace kx::advcheck
