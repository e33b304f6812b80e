// What the scanner is asked (ScanRequest) and what it answers (ScanResult):
// plain values, with no reply text in them. The protocol over the scanner
// (web/scan_protocol.h) writes a result as reply lines and "/log" lines.
//
//   ScanRequest request = ScanRequest::OfPath(Command::kAsscan, "/srv/a.exe", caller);
//   ScanResult result = scanner.Scan(std::move(request));
//   if (result.outcome == ScanResult::Outcome::kDetected) ... result.rule->Product() ...
//
// Names are carried as the client gave them (raw bytes); escaping is the
// writer's business.
#ifndef KX_SCAN_SCAN_RESULT_H_
#define KX_SCAN_SCAN_RESULT_H_

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/access_check.h"
#include "platform/error.h"
#include "platform/file_handle.h"
#include "rules/file_scan_list.h"
#include "rules/host_scan_list.h"

namespace kx::platform {
class Socket;
}

namespace kx::scan {

class StreamedBytes;

// The question: the whitelist alone (avscan), or the whitelist, the rules
// and an archive's members (asscan).
enum class Command { kAvscan, kAsscan };

// One scan: what is scanned (a name, a descriptor the client passed, or
// bytes it streamed), by whom, and under which watch. Move-only (it may
// hold the passed descriptor).
struct ScanRequest {
  Command command = Command::kAsscan;
  // The name as the client gave it: the file looked up (a path request),
  // else only the subject's name for the answer and the detection level.
  std::string name;
  // A descriptor the client passed (local socket): the scan is about that
  // file, which the sender could open; no caller check then.
  platform::FileHandle passed;
  // Streamed bytes (Scanner::StartStream, finished); they outlive the scan.
  StreamedBytes* stream = nullptr;
  // The caller, as its connection told when it was accepted; nullopt for
  // one that cannot be told (which has no rights under the caller check).
  std::optional<platform::Caller> caller;
  // The scan's watch (scan/scan_watch.h): the client whose going stops it
  // (null: none; it must outlive the scan), and whether a client that
  // closes its sending side has gone.
  const platform::Socket* client = nullptr;
  bool end_of_stream_is_gone = false;

  static ScanRequest OfPath(Command command, std::string name,
                            std::optional<platform::Caller> caller);
  static ScanRequest OfDescriptor(Command command, std::string name, platform::FileHandle passed);
  static ScanRequest OfStream(std::string name, StreamedBytes& stream);
};

// A part of the subject the scan did not look at, or one whose archive's
// own check failed, in the order met.
struct Skip {
  enum class Kind {
    kNotScanned,  // not scanned at all (a limit, an encrypted member, a damaged archive)
    kMismatch,    // scanned, but its CRC or size does not match what the archive says
  };
  Kind kind = Kind::kNotScanned;
  // The member's names from the outermost archive in; empty: the file itself.
  std::vector<std::string> chain;
  std::string reason;
};

struct ScanResult {
  enum class Outcome {
    kNotFound,     // names nothing the caller may see
    kUnreadable,   // exists, but could not be read whole: `reason`
    kWhitelisted,  // its MD5 is listed
    kDetected,     // `rule` detects it, or the member `member_chain` names
    kClean,        // asscan: neither listed nor detected
    kNotListed,    // avscan: not listed (no rule was asked)
    kTimedOut,     // stopped at the scan time limit: `reason`
    kStopped,      // stopped because its client went away: `reason`
  };
  Outcome outcome = Outcome::kNotFound;
  // The requested name (ScanRequest::name).
  std::string name;
  // kDetected: the rule, with Product and Level set for this match.
  std::optional<rules::TFileScanItem> rule;
  // kDetected in an archive: the member's names, outermost first.
  std::vector<std::string> member_chain;
  // What could not be scanned, and the mismatches, in the order met (for a
  // stopped scan: those met before it stopped).
  std::vector<Skip> skipped;
  std::string reason;

  // What the scan went through, for the service's counters: the size of
  // the subject decided (none when no decision was reached), whether its
  // clean answer was looked up among those remembered and found (none when
  // not looked up), and the archive members decided.
  std::optional<uint64_t> subject_size;
  std::optional<bool> remembered;
  uint64_t members_scanned = 0;

  static ScanResult NotFound(std::string name);
  static ScanResult Unreadable(std::string name, std::string reason);
};

// Thrown by Scanner::Scan in place of an error (the check library's, the
// system's; not a cancel) that cut a scan short after it had met parts it
// could not scan: the error's message, and what the scan had met, so that
// the "/log" lines of those parts are written as for any other scan.
class ScanFailed : public Error {
 public:
  ScanFailed(const std::exception& error, ScanResult partial)
      : Error(error.what()), partial_(std::move(partial)) {}
  const ScanResult& partial() const { return partial_; }

 private:
  ScanResult partial_;
};

// A host scan's answer: the pair and the host rule that flags it, if any.
struct HostResult {
  std::string host;
  std::string ip;
  std::optional<rules::THostScanItem> rule;
};

}  // namespace kx::scan

#endif  // KX_SCAN_SCAN_RESULT_H_
