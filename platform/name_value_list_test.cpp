#include "platform/name_value_list.h"

#include <gtest/gtest.h>

namespace kx::platform {
namespace {

TEST(NameValueList, LooksUpFirstLineByNameIgnoringAsciiCase) {
  NameValueList list({"type=task", "FileName=C:\\a=b.exe", "no separator", "=nameless",
                      "filename=second", "Comment="});
  list.Add("MD5", "00ff");
  const struct {
    const char* name;
    const char* value;
  } cases[] = {
      {"type", "task"},
      {"TYPE", "task"},
      {"filename", "C:\\a=b.exe"},  // the first line wins; the value keeps later "="
      {"md5", "00ff"},
      {"comment", ""},
      {"", "nameless"},
      {"no separator", ""},  // a line without "=" has no name
      {"missing", ""},
      {"file", ""},  // names match whole, not by prefix
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(list.Value(c.name), c.value);
  }
  EXPECT_EQ(list.lines().back(), "MD5=00ff");
  EXPECT_EQ(list.lines().size(), 7u);
}

TEST(NameValueList, CaseFoldingIsAsciiOnly) {
  NameValueList list;
  list.Add("\xC4rger", "x");  // Latin-1 capital A with diaeresis
  EXPECT_EQ(list.Value("\xC4RGER"), "x");
  EXPECT_EQ(list.Value("\xE4rger"), "");  // no locale folding of non-ASCII bytes
}

}  // namespace
}  // namespace kx::platform
