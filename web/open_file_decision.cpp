// The scan service's decision about an open file (on-access scanning:
// the scanner's, scan/open_file_scan.cpp) and the extra pages.
#include <string>

#include "web/metrics.h"
#include "web/scan_protocol.h"
#include "web/vnqkFileScanWebThread.h"

namespace kx::web {

// The scanner decides; this adds what the service owes on top, the member count and a log line for
// what was not scanned. The verdict goes back unchanged.
TFileScanHTTPDaemon::OpenFileVerdict TFileScanHTTPDaemon::DecideOpenFile(int fd,
                                                                         const std::string& name) {
  OpenFileVerdict out = scanner_->DecideOpenFile(fd, name);
  for (uint64_t i = 0; i < out.members_scanned; ++i) metrics::CountMemberScanned();
  for (const std::string& line : NotScannedLogLines(name, out.skipped)) AddLogLine(line);
  return out;
}

bool TFileScanHTTPDaemon::OpenFileKnownClean(int fd, const std::string& name) {
  return scanner_->OpenFileKnownClean(fd, name);
}

void TFileScanHTTPDaemon::RefreshRules() { scanner_->RefreshRules(); }

// A page already set under this name is replaced.
void TFileScanHTTPDaemon::SetPage(const std::string& name, std::function<std::string()> page) {
  std::lock_guard lock(pages_mutex_);
  pages_[name] = std::move(page);
}

// Gives a copy, so the page runs after the lock is released and may itself set or look up pages.
// An unknown name gives an empty function, which the caller must test before calling.
std::function<std::string()> TFileScanHTTPDaemon::Page(const std::string& name) const {
  std::lock_guard lock(pages_mutex_);
  const auto found = pages_.find(name);
  return found == pages_.end() ? nullptr : found->second;
}

}  // namespace kx::web
