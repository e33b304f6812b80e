// What kxtool scan prints about file scans, however they were asked (one
// request per file, or batches): a line per file (or a JSON Line with
// --json), the warnings on standard error, the summary and the exit code.
// One thread.
#ifndef KX_TOOLS_SCAN_REPORT_H_
#define KX_TOOLS_SCAN_REPORT_H_

#include <cstddef>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "tools/tree_walk.h"

namespace kx::tools {

// The reply keys whose values --json writes as numbers.
const std::vector<std::string>& ReplyNumberKeys();

class ScanReport {
 public:
  using Lines = std::vector<std::pair<std::string, std::string>>;
  // Writes a line to standard error, above any progress display.
  using Note = std::function<void(const std::string& line)>;
  // Called before a line goes to standard output: takes a progress display
  // off the terminal's line.
  using Clear = std::function<void()>;

  ScanReport(std::string command, bool json, Note note, Clear clear = nullptr);
  ScanReport(const ScanReport&) = delete;
  ScanReport& operator=(const ScanReport&) = delete;

  // The service's reply lines for the file asked as `path`.
  void Add(const std::string& path, const Lines& lines);
  // Counts the reply of a file answered in an earlier run of the same scan
  // (a journal's), printing nothing.
  void AddEarlier(const Lines& lines) { Count(lines); }
  // A folder or entry the walk could not read (already told).
  void AddWalkError() { ++walk_errors_; }
  // What a walk left out: links it did not follow, entries that are
  // neither files nor folders.
  void AddLeftOut(const WalkLeftOut& left_out) {
    links_not_followed_ += left_out.links;
    special_files_ += left_out.special;
  }
  // The summary line (not with --json).
  void PrintSummary() const;
  // 2 when the scan is incomplete (a file missing or unreadable, a walk
  // error), else 1 when something was detected, else 0.
  int ExitCode() const;

  size_t files() const { return files_; }
  size_t detected() const { return detected_; }

 private:
  void Count(const Lines& lines);

  const std::string command_;
  const bool json_;
  Note note_;
  Clear clear_;
  size_t files_ = 0, detected_ = 0, clean_ = 0, whitelisted_ = 0, missing_ = 0;
  size_t unreadable_ = 0, errors_ = 0, walk_errors_ = 0;
  size_t partly_ = 0;  // files with members the service could not scan
  uint64_t links_not_followed_ = 0, special_files_ = 0;
};

}  // namespace kx::tools

#endif  // KX_TOOLS_SCAN_REPORT_H_
