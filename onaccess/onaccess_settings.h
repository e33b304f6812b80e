// The [onaccess] settings: which folders are watched, whether accesses wait
// for their scan (block) or are only reported (notify), what is left out,
// how long an opener may wait, and whether written files are scanned.
//
//   [onaccess]
//   paths = /srv, /home          ; empty (the default): on-access is off
//   mode = block                 ; notify (the default) or block
//   exclude = /srv/cache/*, *.log
//   exclude_users = backup, 998
//   max_wait_ms = 5000
//   scan_on_close_write = true
//
// A value; share it read-only across threads.
#ifndef KX_ONACCESS_ONACCESS_SETTINGS_H_
#define KX_ONACCESS_ONACCESS_SETTINGS_H_

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace kx::platform {
class Settings;
}

namespace kx::onaccess {

enum class Mode {
  kNotify,  // accesses go ahead; detections are reported
  kBlock,   // opens and executions wait for their scan; a detection is denied
};

struct OnAccessSettings {
  // Mount points or folders, as given; none: on-access scanning is off.
  std::vector<std::string> paths;
  Mode mode = Mode::kNotify;
  // Globs (fnmatch, "*" crossing "/") tested on a file's whole path.
  std::vector<std::string> exclude;
  // Users whose accesses are never scanned.
  std::vector<uint32_t> exclude_users;
  // Past this an access that waits is allowed, and counted as a miss.
  std::chrono::milliseconds max_wait{0};
  bool scan_on_close_write = true;

  bool enabled() const { return !paths.empty(); }
};

// Reads [onaccess]; a missing key keeps its default. Throws SettingsError
// naming the key for a malformed value: a path that is not absolute, an
// unknown mode, a user the user database does not know, a wait out of range.
OnAccessSettings OnAccessSettingsFrom(const platform::Settings& settings);

// "notify" or "block".
const char* ModeName(Mode mode);

}  // namespace kx::onaccess

#endif  // KX_ONACCESS_ONACCESS_SETTINGS_H_
