/*
 * Compares the JSON helpers' output with expected text byte for byte, so spacing and member order
 * count too. Invalid UTF-8 links the cases: the validity check rejects it, escaping turns its
 * bytes into U+FFFD, and the object writers add a Base64 member that keeps the original bytes. The
 * tests share no state and can run in any order.
 */
#include "tools/json.h"

#include <gtest/gtest.h>

namespace kx::tools {
namespace {

// Rows sit on both sides of a limit: F4 8F BF BF passes and F4 90 80 80 does not, though both have
// the same lead byte and proper continuation bytes.
TEST(Json, Utf8ValidityFollowsTheWellFormedTable) {
  const struct {
    std::string text;
    bool valid;
  } cases[] = {
      {"", true},
      {"plain ASCII \x7F", true},
      {"caf\xC3\xA9", true},       // U+00E9
      {"\xE2\x82\xAC", true},      // U+20AC
      {"\xF0\x9F\x98\x80", true},  // U+1F600
      {"\xF4\x8F\xBF\xBF", true},  // U+10FFFF, the last code point
      {"\xEF\xBF\xBD", true},      // U+FFFD itself
      {"a\xFF.com", false},
      {"\x80", false},              // a lone continuation byte
      {"\xC0\x80", false},          // overlong NUL
      {"\xC1\xBF", false},          // overlong
      {"\xE0\x9F\xBF", false},      // overlong three-byte form
      {"\xED\xA0\x80", false},      // surrogate D800
      {"\xF0\x8F\xBF\xBF", false},  // overlong four-byte form
      {"\xF4\x90\x80\x80", false},  // above U+10FFFF
      {"\xF5\x80\x80\x80", false},
      {"\xE2\x82", false},   // cut short at the end
      {"\xE2\x82x", false},  // cut short before ASCII
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    EXPECT_EQ(IsValidUtf8(c.text), c.valid);
  }
}

// The last row needs its explicit length, or the literal would end at its leading NUL. Its sextets
// 0, 15, 63 and 62 give "AP/+", which pins the standard alphabet, not the URL one.
TEST(Json, Base64OfRfc4648Vectors) {
  const struct {
    std::string bytes, encoded;
  } cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {"a\xFF.com", "Yf8uY29t"},
      {std::string("\0\xFF\xFE", 3), "AP/+"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.encoded);
    EXPECT_EQ(Base64(c.bytes), c.encoded);
  }
}

TEST(Json, StringsAreEscapedAndInvalidBytesReplaced) {
  const struct {
    std::string text, json;
  } cases[] = {
      {"C:\\x \"y\"", R"("C:\\x \"y\"")"},
      {std::string("\n\r\t\x01\0", 5), R"("\n\r\t\u0001\u0000")"},
      {"caf\xC3\xA9", "\"caf\xC3\xA9\""},
      {"a\xFF.com", R"("a\ufffd.com")"},
      // Each byte of a sequence cut short stands for itself.
      {"\xE2\x82x", R"("\ufffd\ufffdx")"},
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(JsonString(c.text), c.json);
  }
}

// U+FFFD loses the original byte, so the Base64 member follows directly after the value it
// restores.
TEST(Json, ObjectAddsBase64MemberOnlyForInvalidValues) {
  EXPECT_EQ(JsonObject({}), "{}");
  EXPECT_EQ(JsonObject({{"result", "0"}, {"filename", "a\xFF.com"}, {"status", "caf\xC3\xA9"}}),
            "{\"result\": \"0\", \"filename\": \"a\\ufffd.com\", \"filename_base64\": "
            "\"Yf8uY29t\", \"status\": \"caf\xC3\xA9\"}");
}

TEST(JsonObjectWithArrays, GathersRepeatedKeysWhereTheFirstStood) {
  EXPECT_EQ(JsonObjectWithArrays({{"a", "1"}, {"m", "x"}, {"b", "2"}, {"m", "y"}}, {"m", "s"}),
            R"({"a": "1", "m": ["x", "y"], "b": "2"})");
  // One invalid value brings in Base64 for the whole array, "ok" included, so index 1 means the
  // same value in both arrays.
  EXPECT_EQ(JsonObjectWithArrays({{"m", "ok"}, {"m", "a\xff"}}, {"m"}),
            R"({"m": ["ok", "a\ufffd"], "m_base64": ["b2s=", "Yf8="]})");
}

// Only the keys asked for, and only whole numbers a reader holds exactly.
TEST(Json, NumberKeysAreNumbersWhenTheirValueIsOne) {
  const std::vector<std::string> numbers = {"result", "scantook"};
  const struct {
    std::string value;
    std::string json;
  } cases[] = {
      {"-1", "-1"},    {"0", "0"},          {"123", "123"},
      {"", R"("")"},   {"007", R"("007")"}, {"1.5", R"("1.5")"},
      {"-", R"("-")"}, {"1e3", R"("1e3")"}, {"1234567890123456789", R"("1234567890123456789")"},
  };
  // Anything not written as a plain JSON integer stays a string: 007 has leading zeros, and the
  // 19-digit value is beyond 2^53, where a double no longer holds every integer.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(JsonObject({{"result", c.value}}, numbers), "{\"result\": " + c.json + "}");
  }
  // The ruleid value stays quoted because its key is not in `numbers`; a key asked for as an array
  // gets one even for a single value.
  EXPECT_EQ(
      JsonObjectWithArrays({{"ruleid", "00000001"}, {"scantook", "2"}, {"m", "3"}}, {"m"}, numbers),
      R"({"ruleid": "00000001", "scantook": 2, "m": ["3"]})");
}

}  // namespace
}  // namespace kx::tools
