// The [archives] settings: whether archives are opened, the walker's limits,
// the file-name extensions that select a file for opening beside the sniff,
// and how many walks may run at once.
//
//   [archives]
//   enabled = true
//   max_depth = 17
//   max_files = 10000
//   max_file_size = 104857600
//   max_scan_size = 419430400
//   max_ratio = 200
//   extensions = exe, jar
//   max_walks = 2
//
// A value; share it read-only across threads.
#ifndef KX_ARCHIVES_ARCHIVE_SETTINGS_H_
#define KX_ARCHIVES_ARCHIVE_SETTINGS_H_

#include <cstdint>
#include <string>
#include <vector>

#include "archives/constants.h"

namespace kx::platform {
class Settings;
}

namespace kx::archives {

// What one walk (one scanned file, every depth) may do; reaching a limit is
// reported as a not-scanned event, never silently.
struct ArchiveLimits {
  // Archive levels opened, the scanned file itself being level 1.
  int max_depth = kDefaultMaxDepth;
  // Entries read in all.
  uint64_t max_files = kDefaultMaxFiles;
  // Bytes of one member.
  uint64_t max_file_size = kDefaultMaxFileSize;
  // Bytes inflated in all: members kept for scanning, and bytes read past
  // to reach the next member where the archive cannot seek.
  uint64_t max_scan_size = kDefaultMaxScanSize;
  // Inflated bytes of a member per archive byte read meanwhile.
  uint64_t max_ratio = kDefaultMaxRatio;
};

struct ArchiveSettings {
  bool enabled = true;
  ArchiveLimits limits;
  // Upper-case (ASCII), without the dot: a file or member whose name ends
  // in "." + one of these, in any case, is tried as an archive even when the
  // sniff says no.
  std::vector<std::string> extensions;
  // Walks at once, process-wide (WalkSlots); default the CPUs the process
  // may use (platform::UsableCpuCount).
  int max_walks = 1;
};

// Reads [archives]; a missing key keeps its default. Throws SettingsError
// naming the key for a malformed value (a number out of range, an extension
// holding a "/", a blank or a control character).
ArchiveSettings ArchiveSettingsFrom(const platform::Settings& settings);

}  // namespace kx::archives

#endif  // KX_ARCHIVES_ARCHIVE_SETTINGS_H_
