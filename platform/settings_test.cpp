/*
 * Checks parsing, typed reading and the exact error texts of Settings. Text given straight to
 * Parse covers the format rules with an invented source name, while LoadFile runs against real
 * paths in a temporary folder. Messages are compared in full where they tell the user what to do,
 * so a change of wording has to be made here too.
 */
#include "platform/settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/error.h"
#include "tests/support/temp_dir.h"

namespace kx::platform {
namespace {

// The input mixes "Keys" and "Port" with lower-case lookups, and an upper-case lookup with a
// lower-case key. The INI reader has already removed the comment and the spaces around 7.
TEST(Settings, ReadsSectionsCaseInsensitively) {
  const Settings s = Settings::Parse(
      "[Keys]\nline_scramble_modulus = 7 ; a comment\n[service]\nPort=21323\nbind = 127.0.0.1\n",
      "test.conf");
  EXPECT_EQ(s.Get("keys", "LINE_SCRAMBLE_MODULUS"), "7");
  EXPECT_EQ(s.RequireInt("keys", "line_scramble_modulus", 1, 255), 7);
  EXPECT_EQ(s.GetInt("service", "port", 1, 1, 65535), 21323);
  // The key is absent, so the fallback comes back.
  EXPECT_EQ(s.GetInt("service", "max_connections", 512, 1, 100000), 512);
  EXPECT_EQ(s.GetString("service", "bind", "x"), "127.0.0.1");
  EXPECT_FALSE(s.Get("service", "missing"));
}

TEST(Settings, ErrorsNameKeyAndFile) {
  const Settings s = Settings::Parse(
      "[keys]\nhashtree_key = 00112233\nline_scramble_modulus = 300\n", "/etc/kx.conf");
  // The first key is present with 8 digits where 16 bytes need 32; the second is absent. The two
  // must give different messages.
  const struct {
    const char* key;
    const char* expected;
  } cases[] = {
      {"hashtree_key", "setting [keys] hashtree_key in /etc/kx.conf must be 32 hexadecimal digits"},
      {"lassh_key", "setting [keys] lassh_key in /etc/kx.conf is missing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    try {
      s.RequireHexBytes("keys", c.key, 16);
      FAIL() << "no error";
    } catch (const SettingsError& e) {
      EXPECT_STREQ(e.what(), c.expected);
    }
  }
  // 300 is a proper number but above the maximum of 255, so the range check alone refuses it.
  EXPECT_THROW(s.RequireInt("keys", "line_scramble_modulus", 1, 255), SettingsError);
}

TEST(Settings, HexBytesDecode) {
  const Settings s = Settings::Parse("[keys]\nlassh_key = 0102A0ff10\n", "t");
  // Ten digits in mixed case make five bytes.
  EXPECT_EQ(s.RequireHexBytes("keys", "lassh_key", 5), std::string("\x01\x02\xA0\xFF\x10", 5));
  // Four bytes need 8 digits; a value that is too long is refused, not cut.
  EXPECT_THROW(s.RequireHexBytes("keys", "lassh_key", 4), SettingsError);
}

TEST(Settings, LongLinesAndBadFiles) {
  // "c = /long/" takes 10 characters, so 189 more make a line of exactly 199. The CR that follows
  // in the first text must not count.
  const std::string longest(199 - 10, 'p');
  const Settings s = Settings::Parse("[machine]\nc = /long/" + longest + "\r\n", "t");
  EXPECT_EQ(s.GetString("machine", "c", ""), "/long/" + longest);
  try {
    Settings::Parse("[machine]\nc = /long/" + longest + "x\n", "t.conf");
    FAIL() << "no error";
  } catch (const SettingsError& e) {
    EXPECT_STREQ(e.what(),
                 "t.conf:2: settings line is longer than 199 characters; shorten it (a symbolic "
                 "link can stand for a long folder)");
  }
  // The section line lacks its closing bracket.
  EXPECT_THROW(Settings::Parse("[keys\nx\n", "bad.conf"), SettingsError);
  EXPECT_THROW(Settings::LoadFile("/nonexistent/kx.conf"), SettingsError);
  testing::TempDir dir;
  const auto path = dir.Write("kx.conf", "[service]\nport = 1\n");
  EXPECT_EQ(Settings::LoadFile(path).source(), path);
}

TEST(Settings, FolderOrUnreadableFileIsNamedNotReadAsEmpty) {
  testing::TempDir dir;
  const std::string unreadable = dir.Write("locked.conf", "[keys]\n");
  // Mode 0 takes away read permission while stat still works, so the failure comes from opening
  // the file.
  ASSERT_EQ(::chmod(unreadable.c_str(), 0), 0);
  const struct {
    std::string path;
    std::string expected;
  } cases[] = {
      // A folder read as a file gave empty settings, reported later as a
      // missing key.
      {dir.path(), "settings file " + dir.path() + " is a folder; give the settings file"},
      {dir.path() + "/none.conf",
       "cannot read settings file " + dir.path() +
           "/none.conf: give an existing file with --config, or put KXFSSvc.conf beside the "
           "program"},
      {unreadable, "cannot read settings file " + unreadable +
                       ": Permission denied; make it readable or give another file with --config"},
  };
  // Each path fails at a different step of LoadFile: the folder check, the missing-file check and
  // the open.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // Root reads every file.
    if (c.path == unreadable && ::geteuid() == 0) continue;
    try {
      Settings::LoadFile(c.path);
      FAIL() << "no error";
    } catch (const SettingsError& e) {
      EXPECT_EQ(e.what(), c.expected);
    }
  }
}

}  // namespace
}  // namespace kx::platform
