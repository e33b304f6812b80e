// Levels of the lines the service writes to standard error.
//
// Under systemd standard error is a stream into the journal, which reads a
// syslog level written as "<N>" at the start of each line (sd-daemon.h's
// SD_ERR, SD_WARNING, SD_INFO). On a terminal or in a file the prefix would
// only be noise, so it is written only when standard error is that stream.
// Thread-safe; never throws.
#ifndef KX_SERVICE_LOG_PREFIX_H_
#define KX_SERVICE_LOG_PREFIX_H_

#include <string_view>

namespace kx::service {

enum class LogLevel { kError, kWarning, kInfo };

// Whether descriptor `fd` is the stream that `journal_stream` names: systemd
// sets $JOURNAL_STREAM to "DEVICE:INODE" (decimal) of the journal stream it
// connects. False for a null, malformed or stale value (standard error
// redirected elsewhere by a child's own redirection, for example).
bool IsJournalStream(const char* journal_stream, int fd);

// The level prefix for a standard error line: "<3>", "<4>" or "<6>" when
// standard error is the journal stream (decided once, at the first call),
// else empty.
std::string_view LevelPrefix(LogLevel level);

}  // namespace kx::service

#endif  // KX_SERVICE_LOG_PREFIX_H_
