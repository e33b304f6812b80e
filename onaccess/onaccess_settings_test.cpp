/*
 * Checks the reading of [onaccess] from configuration text in memory: the defaults, a section with
 * its keys set, and malformed values. Read puts the section header before the given lines and
 * parses them under the name "test.conf", so no file is needed.
 */
#include "onaccess/onaccess_settings.h"

#include <gtest/gtest.h>

#include "platform/error.h"
#include "platform/settings.h"

namespace kx::onaccess {
namespace {

OnAccessSettings Read(const std::string& section) {
  return OnAccessSettingsFrom(platform::Settings::Parse("[onaccess]\n" + section, "test.conf"));
}

TEST(OnAccessSettings, OffByDefaultWithTheDocumentedDefaults) {
  const OnAccessSettings settings = Read("");
  EXPECT_FALSE(settings.enabled());
  EXPECT_EQ(settings.mode, Mode::kNotify);
  EXPECT_EQ(settings.max_wait.count(), 5000);
  EXPECT_TRUE(settings.scan_on_close_write);
  EXPECT_TRUE(settings.exclude.empty());
  EXPECT_TRUE(settings.exclude_users.empty());
}

TEST(OnAccessSettings, ReadsEveryKey) {
  // Covers the lenient spellings too: blanks around entries, a trailing comma, a capital in the
  // mode, and root given by name, which the user database turns into 0.
  const OnAccessSettings settings = Read(
      "paths = /srv, /home ,\nmode = Block\nexclude = /srv/cache/*, *.log\n"
      "exclude_users = root, 998\nmax_wait_ms = 250\nscan_on_close_write = no\n");
  EXPECT_TRUE(settings.enabled());
  EXPECT_EQ(settings.paths, (std::vector<std::string>{"/srv", "/home"}));
  EXPECT_EQ(settings.mode, Mode::kBlock);
  EXPECT_EQ(settings.exclude, (std::vector<std::string>{"/srv/cache/*", "*.log"}));
  EXPECT_EQ(settings.exclude_users, (std::vector<uint32_t>{0, 998}));
  EXPECT_EQ(settings.max_wait.count(), 250);
  EXPECT_FALSE(settings.scan_on_close_write);
}

TEST(OnAccessSettings, MalformedValuesNameTheKey) {
  // Each line breaks one key; 5 and 600001 miss the accepted range of max_wait_ms at its two ends.
  const struct {
    const char* line;
    const char* key;
  } cases[] = {
      {"paths = srv", "[onaccess] paths"},
      {"mode = deny", "[onaccess] mode"},
      {"exclude_users = no-such-user-here", "[onaccess] exclude_users"},
      {"max_wait_ms = 5", "max_wait_ms"},
      {"max_wait_ms = 600001", "max_wait_ms"},
      {"scan_on_close_write = maybe", "scan_on_close_write"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    try {
      Read(std::string(c.line) + "\n");
      // Reached only if nothing was thrown; without it a value wrongly accepted would pass
      // silently.
      ADD_FAILURE() << "accepted";
    } catch (const SettingsError& e) {
      EXPECT_NE(std::string(e.what()).find(c.key), std::string::npos) << e.what();
    }
  }
}

}  // namespace
}  // namespace kx::onaccess
