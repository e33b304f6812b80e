/*
 * Compares a descriptor's device and inode, as fstat reports them, with a "DEVICE:INODE" text, and
 * chooses a syslog prefix from the outcome. LevelPrefix makes that comparison for standard error
 * at its first call and keeps the answer in a function static, so a later redirection or
 * environment change has no effect.
 */
#include "service/log_prefix.h"

#include <sys/stat.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <string>

namespace kx::service {
namespace {

// The ptr == end test refuses trailing characters: "12x" would otherwise pass as 12. A sign or
// leading space fails in from_chars itself.
bool ParseDecimal(std::string_view text, unsigned long long* out) {
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, *out);
  return !text.empty() && ec == std::errc() && ptr == end;
}

}  // namespace

bool IsJournalStream(const char* journal_stream, int fd) {
  if (journal_stream == nullptr) return false;
  const std::string_view text(journal_stream);
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos) return false;
  unsigned long long device = 0, inode = 0;
  if (!ParseDecimal(text.substr(0, colon), &device) ||
      !ParseDecimal(text.substr(colon + 1), &inode)) {
    return false;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  return static_cast<unsigned long long>(st.st_dev) == device &&
         static_cast<unsigned long long>(st.st_ino) == inode;
}

std::string_view LevelPrefix(LogLevel level) {
  static const bool journal = IsJournalStream(std::getenv("JOURNAL_STREAM"), STDERR_FILENO);
  if (!journal) return {};
  switch (level) {
    case LogLevel::kError:
      return SD_ERR;
    case LogLevel::kWarning:
      return SD_WARNING;
    case LogLevel::kInfo:
      return SD_INFO;
  }
  return {};
}

}  // namespace kx::service
