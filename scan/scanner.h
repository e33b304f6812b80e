// The scan pipeline: everything between a request's "scan this" and the
// file checker's decision, for any transport to call.
//
//   Scanner scanner(std::move(checker), options);
//   ScanResult r = scanner.Scan(ScanRequest::OfPath(Command::kAsscan, path, caller));
//
// A file scan resolves the name to one host file (as given when it exists
// as given; no path variables are replaced), digests that file once
// through a digest cache (so an unchanged file is not read again) and asks
// the checker's decision about it. A file that exists but cannot be read
// whole (a pipe, a device, a socket, no permission, a read error, a size
// that changed during the read) is unreadable, with no whitelist lookup and
// no rule consulted.
//
// Callers' rights (caller_check): when the caller is neither root nor the
// service's own user, a file scan answers about a path only when that user
// could open the file for reading (platform::AccessCheck, whose walk is
// the first look at the name: nothing is looked up for the service before
// it); otherwise, and for a caller that cannot be told, the answer is
// kNotFound, with no digest, whitelist or rule consulted. The checked
// object is what gets digested, opened as an archive and handed to the
// check library: its bytes with their facts, the name parameters testing
// the host path, or where the library cannot take them, the object's
// descriptor path. The answer stands only when the name still leads the
// caller to the checked object afterwards.
//
// A passed descriptor: the scan is about that file, the request's name
// being only its name for the answer and the detection level. One that is
// not a regular file open for reading is unreadable.
//
// Streamed bytes (StartStream): decided as a file holding them, named by
// the request's name (scan/stream_scan.h).
//
// asscan of a subject that is neither whitelisted nor detected, and is an
// archive (archives::ArchiveWalker), goes on with its members
// (scan/member_scan.h). At most [archives] max_walks walks run at once.
// avscan never opens archives.
//
// A clean asscan answer that rested on the file alone is remembered with
// the file's version in the digest cache, and given again for that
// version, name and rule set without a decision.
//
// Threads: every member may be called from any thread, any number of scans
// at once: the rules in use are an immutable snapshot that a scan takes
// under a short lock and then uses with no lock held, and every file read
// happens outside any lock. Changed rule files are noticed by file scans
// once the checker's watch has started; the reload mode says whether the
// scan that notices reloads first (scans starting meanwhile wait for it) or
// the new rules load in the background (rules::RuleReloader).
// Errors: Scan throws rules::ScanCancelled after Cancel, and lets through
// what the check library and the system throw (kx::Error), as ScanFailed
// when the scan had met parts it could not scan; a scan stopped by its
// watch is an answer (kTimedOut, kStopped), not an error.
#ifndef KX_SCAN_SCANNER_H_
#define KX_SCAN_SCANNER_H_

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "archives/archive_settings.h"
#include "digests/file_digest_cache.h"
#include "platform/access_check.h"
#include "rules/rule_reloader.h"
#include "rules/vnqkFileScan.h"
#include "scan/constants.h"
#include "scan/scan_result.h"
#include "scan/stream_scan.h"

namespace kx::scan {

struct ScanParts;

struct ScannerOptions {
  // File digests remembered (0: none).
  size_t digest_cache_entries = kDefaultDigestCacheEntries;
  // Digests kept across restarts behind the cache (null: none).
  std::shared_ptr<digests::DigestStore> digest_store;
  // What a file's decision rests on besides the rules and whitelists (the
  // settings file and the check library's, as their versions), so that a
  // clean answer noted with a digest in the store holds after a restart
  // while these are the same; empty: clean answers are remembered for this
  // process only.
  std::string decision_inputs;
  // Changed rules load in the background while scans go on with the rules
  // in use (rules::ReloadMode::kInBackground); false: the scan that notices
  // the change reloads and answers from the new rules.
  bool background_reload = false;
  // Told after each reload attempt (rules::RuleReloader::Report).
  rules::RuleReloader::Report report_reload;
  // Told after each whitelist reload ([service] reload_whitelists).
  rules::RuleReloader::WhitelistReport report_whitelist_reload;
  // [archives]: whether asscan opens archives, and within which limits.
  archives::ArchiveSettings archives;
  // Answer a caller only about what it could open.
  bool caller_check = true;
  // What the caller check asks; unset: the file system
  // (platform::LinuxAccessCheck).
  std::shared_ptr<const platform::AccessCheck> access_check;
  // The service's own user, which sees everything as root does; unset: the
  // process's effective user.
  std::optional<uint32_t> service_uid;
  // Longest a file or stream scan runs; 0: no limit.
  std::chrono::milliseconds scan_time_limit{kDefaultScanTimeLimitSeconds * 1000};
};

// The answer about a file that is already open (Scanner::DecideOpenFile).
struct OpenFileVerdict {
  rules::ScanVerdict verdict;
  // A detection inside the file: the members' names, outermost first.
  std::vector<std::string> members;
  // What of its members could not be scanned, and the mismatches, in the
  // order met; the members decided.
  std::vector<Skip> skipped;
  uint64_t members_scanned = 0;
};

class Scanner {
 public:
  // Takes the loaded checker (its ScannerId set to kScannerId here) and
  // watches its rule folder.
  Scanner(std::unique_ptr<rules::TVornakFileChecker> checker, ScannerOptions options);
  // Finishes a reload under way, then frees the checker.
  // REQUIRES: no scan under way.
  ~Scanner();
  Scanner(const Scanner&) = delete;
  Scanner& operator=(const Scanner&) = delete;

  // The checker, for statistics.
  const rules::TVornakFileChecker& Checker() const;
  // The digest cache, for its figures.
  const digests::FileDigestCache& DigestCache() const;

  // The answer to one request (see above).
  ScanResult Scan(ScanRequest request);

  // The intake of one streamed scan of `name`, whose client announced
  // `announced` bytes (nullopt: up to its end).
  StreamedBytes StartStream(std::string name, std::optional<uint64_t> announced);

  // The asscan decision about the file open as `fd` (on-access scanning),
  // named `name` (its path now: the detection level and the check
  // library's name parameters test it): the whitelists and the rules, as a
  // file scan decides, the bytes read through the descriptor and never by
  // the name. A clean decision that rests on the file alone is remembered
  // with the file's version, as a file scan of that name remembers it (so
  // that either answers for the other). An archive's members are decided
  // too, as asscan decides them. Throws rules::ScanCancelled once cancelled,
  // and what the check library throws.
  OpenFileVerdict DecideOpenFile(int fd, const std::string& name);
  // Whether DecideOpenFile (or a file scan of `name`) found this version of
  // the file clean under this name with the rules in use, from memory
  // alone: it reads no file, opens nothing and waits for no reload, so a
  // thread that must never wait for a file may call it.
  bool OpenFileKnownClean(int fd, const std::string& name) const;
  // Looks at the rule folder and reloads changed rules, as a file scan
  // does before its decision (for on-access scanning, whose remembered
  // files make no decisions). Throws what a reload throws.
  void RefreshRules();

  // The first host rule of the rules in use that flags the pair. Never
  // waits for a reload.
  HostResult ScanHost(std::string host, std::string ip) const;

  // Whether `caller` is root or the service's own user: one that may ask
  // what only the service's operator may (a reload, a stop).
  bool IsPrivileged(const std::optional<platform::Caller>& caller) const;
  // The folder `native_path` opened for listing when `caller` may list it
  // (as a file scan asks: always without the caller check or for a
  // privileged caller, else when the caller could open it); nullopt when
  // it may not, or it is no folder.
  std::optional<platform::FileHandle> OpenFolderForCaller(
      const std::string& native_path, const std::optional<platform::Caller>& caller) const;

  // The regular files below the folder `folder` (opened for `caller` by
  // OpenFolderForCaller, its host path `native_path`), in name order, a
  // folder's files before those of the folders in it that come later:
  // each folder on the way opened with the caller's rights, links not
  // followed, at most `max_depth` folders deep. Folders that could not be
  // listed are named in `unlistable`, in the order met.
  struct FolderFiles {
    std::vector<std::string> files;
    std::vector<std::string> unlistable;
  };
  FolderFiles FilesForCaller(const std::string& native_path, platform::FileHandle folder,
                             const std::optional<platform::Caller>& caller, int max_depth) const;

  // Cuts every scan under way short (the digest at its next piece, the
  // check library at its next read) and makes every later one throw
  // rules::ScanCancelled. For shutdown; there is no way back.
  void Cancel();

  // The scan time limit (0: none).
  std::chrono::milliseconds time_limit() const;

 private:
  std::unique_ptr<ScanParts> parts_;
};

}  // namespace kx::scan

#endif  // KX_SCAN_SCANNER_H_
