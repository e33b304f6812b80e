// The file checker: the rule database, the two whitelists and the check
// library behind the scanner's questions.
//
//   Resolve(name)          the one host file a requested name stands for
//   Decide(rules, subject) unreadable, whitelisted (its MD5 is listed in
//                          PosOS.rds or PosSystem.rds beside the rule files),
//                          detected by the first matching file rule (with its
//                          detection level), or none of these
//   FindHost(rules, h, ip) the first host rule that flags the pair, or none
//   ReloadIfChanged()      reload the rules when the rule folder's listing
//                          (names and sizes) changed; never in the first
//                          minute after construction
//
// The service builds one checker at start-up:
//
//   FileCheckerOptions options;
//   options.rule_mask = home + "Includes/*.rdi";
//   options.library = LoadCheckLibrary(settings, home, &why);  // may be null
//   TVornakFileChecker checker(fs, platform::SystemClock(),
//                              IncludeFileKeys::FromSettings(settings),
//                              HashTreeKeyFromSettings(settings), std::move(options));
//   checker.SetScannerId(2);
//
// and answers a file scan in three steps, the first two of which read the
// disk and none of which holds a lock another scan needs:
//
//   std::optional<ResolvedFile> file = checker.Resolve(requested);  // none: not found
//   ScanSubject subject = ScanSubject::OfFile(*file, digest_cache.Digest(file->native_path));
//   ScanVerdict verdict = checker.Decide(*reloader.RulesForScan(), subject, question);
//
// Decide does not care where the subject's bytes come from: a file, an
// archive member or bytes a client sent, held in an anonymous file that the
// library opens as /proc/self/fd/N. Counts for "/stats" come from the rules
// in use: checker.CurrentRules()->FileCount(), ProductCount(), Hosts().
// Loading writes "FileDBCount", "PosOSCount" and "PosSystemCount" through
// the counter writer.
//
// In line-list mode (the service's) the rules stay as lines and a match
// parses only the lines that the RuleIndex (rules/rule_index.h) names as
// candidates for the file's size, in rule order, each into a rule of its
// own call; rules of a digest alone come from the index's digest table by
// the subject's MD5, with no call of the library (when it says it answers
// "md5" from the file alone). In collection mode every rule is parsed at
// load and tried in turn.
//
// Threads: the rules in use are an immutable RuleSet that a reload replaces
// as a whole; a caller takes one (CurrentRules) and uses it with no lock
// held, so any number of scans run at once, and a reload never disturbs a
// scan under way (it finishes with the rules it took). Every const member
// may be called from any thread; SetScannerId only before the checker is
// shared; ReloadIfChanged and UseRuleSet by one caller at a time
// (RuleReloader, rules/rule_reloader.h, serialises them).
// Errors: unreadable rule or whitelist files are skipped at construction
// (the rule files' reasons in CurrentRules()->report); Decide and FindMatch
// let the library's errors through, and throw ScanCancelled once Cancel was
// called; ReloadIfChanged lets the loaders' errors through (an invalid
// "<regexpr>" mask or host pattern: matching::RegexError).
#ifndef KX_RULES_VNQKFILESCAN_H_
#define KX_RULES_VNQKFILESCAN_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "digests/digests.h"
#include "platform/error.h"
#include "platform/file_system.h"
#include "platform/folder_watch.h"
#include "rules/advanced_check_library.h"
#include "rules/brxHashTree.h"
#include "rules/brxIncludeFile.h"
#include "rules/file_scan_list.h"
#include "rules/host_scan_list.h"
#include "rules/rule_index.h"

namespace kx::platform {
class Clock;
class Settings;
}  // namespace kx::platform

namespace kx::rules {

// The one host file a requested name stands for (TVornakFileChecker::Resolve).
struct ResolvedFile {
  // The name as the client gave it, or with its path variables replaced
  // when only that names a file: the text the detection level is tested on.
  std::string name;
  // The host path of that file: the one tested, digested, looked up and
  // handed to the check library.
  std::string native_path;
  // What the look that found the file told of it, for a reader to use in
  // place of a look of its own.
  std::optional<platform::FileStat> looked = std::nullopt;
};

// What one scan decides about: bytes under a name, with their whole size
// and digest, worked out before the decision (outside any lock).
struct ScanSubject {
  // The name the detection level is tested on (ResolvedFile::name).
  std::string name;
  // A host path the check library can open for the bytes: the file itself,
  // or /proc/self/fd/N for bytes held in an anonymous file.
  std::string native_path;
  // The whole size, all 64 bits, and the MD5 of every byte.
  uint64_t size = 0;
  digests::Md5Digest md5{};
  // The MD5 is of the bytes as they are now (digests::FileMd5::complete),
  // so the library may use it instead of reading them for it.
  bool md5_is_current = false;
  // The whole content, when the caller holds it: the bytes the MD5 is of,
  // which the library may then read instead of the file (valid while the
  // subject is decided).
  std::optional<std::string_view> content;
  // With `content`: the metadata of the version those bytes are of. The
  // library then takes them for the file and looks at nothing by
  // native_path, which need not name a file (an archive's member: the
  // archive's path and the member's path in it).
  std::optional<CheckedFileFacts> facts;
  // Not empty: the bytes could not be read whole, and why; nothing else
  // here counts then, and no whitelist or rule is consulted.
  std::string unreadable;
  // For bytes that cannot change (an archive's member), given instead of
  // `md5`: their MD5, taken when called. Decide then tests the rules first
  // and takes the MD5 only where it is needed: for bytes a rule detects,
  // since the whitelist can only turn a detection into a clean answer; when
  // digest rules of their size exist (rules/rule_index.h); and when a list
  // that names a digest goes to a library that takes one, which then gets
  // it with that list and every later one. Callers take it once and keep it.
  std::function<digests::Md5Digest()> md5_when_asked;

  // The subject of a file as DigestFile or a FileDigestCache read it.
  static ScanSubject OfFile(ResolvedFile file, const digests::FileMd5& digest);
};

// What Decide is asked: the whitelist question alone (avscan), or the
// whitelist and then the rules (asscan).
enum class ScanQuestion { kWhitelisted, kWhitelistedOrDetected };

struct ScanVerdict {
  enum class Outcome {
    kUnreadable,   // the subject could not be read whole: `unreadable` says why
    kWhitelisted,  // its MD5 is listed
    kDetected,     // `rule` detects it
    kNone,         // neither listed nor (when asked) detected
  };
  Outcome outcome = Outcome::kNone;
  // The matching rule with its Product and Level set for this match.
  std::optional<TFileScanItem> rule;
  std::string unreadable;
  // Every list the check library answered for this verdict (if any) named
  // only parameters whose answer rests on the file alone: the same version
  // of the same file gets the same verdict from the same rules.
  bool depends_on_file_alone = true;
};

// Thrown by a scan that was under way or started after Cancel: its answer
// would rest on checks cut short, so it has none.
class ScanCancelled : public Error {
 public:
  ScanCancelled() : Error("the scan was cancelled: the service is shutting down") {}
};

// Receives one of the checker's counts ("FileDBCount", "PosOSCount",
// "PosSystemCount") and its value.
using CounterWriter = std::function<void(std::string_view name, int32_t value)>;

struct FileCheckerOptions {
  // Folder and mask of the rule files; the whitelists are looked for in the
  // folder part (up to the last "/", "\" or ":").
  std::string rule_mask;
  // Line-list mode (true) keeps rule lines; collection mode parses all.
  bool use_alternative = true;
  bool with_hosts = true;
  // The check library; null when none is loaded (no rule can then match).
  std::unique_ptr<AdvancedCheckLibrary> library;
  // Empty: system::ConfigManager().WriteProductInteger("Welcome", name,
  // true, value), which needs the configuration manager to exist.
  CounterWriter write_counter;
  // Empty: the process-wide path variables.
  PathExpander expand_path;
  // The whitelists are reloaded when their files change (ReloadWhitelists,
  // which RuleReloader calls); false: they are read at construction only.
  bool reload_whitelists = false;
};

// Loads the check library at `path` (LoadAdvancedCheckLibrary) and hands
// it the file of `settings` (Configure); null, with the reason in *error
// when given, when it does not load.
std::unique_ptr<AdvancedCheckLibrary> LoadCheckLibrary(const std::string& path,
                                                       const platform::Settings& settings,
                                                       std::string* error = nullptr);

class TVornakFileChecker {
 public:
  // The rules in use: the rule lists, their index and why files were
  // skipped. Immutable once in use; shared by the scans that took it.
  struct RuleSet {
    // Tells the loads of this process apart (from 1): what is remembered
    // for one rule set is not taken for another.
    uint64_t generation = 0;
    // What the rules are, for what is remembered across restarts: the
    // version (size, inode, both times) of every rule file as loaded; empty
    // when a file changed during the load or in the two seconds before it
    // (its times may not tell its next change).
    std::string identity;
    bool use_alternative = true;
    TFileScanList file_list;                    // collection mode
    TAlternativeFileScanList alternative_list;  // line-list mode
    RuleIndex index;                            // over alternative_list
    RuleLoadReport report;

    // File rules (line-list mode: rule lines) and product sections.
    size_t FileCount() const;
    size_t ProductCount() const;
    // The host rules of whichever list is in use.
    const THostScanList& Hosts() const;
    // Bytes held for the rule lines and their index (line-list mode).
    size_t MemoryBytes() const { return alternative_list.MemoryBytes() + index.MemoryBytes(); }
  };

  // Loads the rules (writing "FileDBCount"), then the whitelists (writing
  // each count when its file loaded). `fs` and `clock` must outlive the
  // checker. Everything the checker itself reads goes through `fs`: folder
  // listings, file metadata, the mapping to host paths, and the contents of
  // the rule files, the whitelists and the files IsWhitelisted digests. The
  // subjects Decide is handed were digested by the caller, and the check
  // library opens their host paths itself. Throws kx::Error for a
  // whitelist key that is not 16 bytes and matching::RegexError for an
  // invalid "<regexpr>" mask; the counter writer's errors pass through.
  TVornakFileChecker(const platform::FileSystem& fs, const platform::Clock& clock,
                     IncludeFileKeys include_keys, std::string_view whitelist_key,
                     FileCheckerOptions options);
  ~TVornakFileChecker();
  TVornakFileChecker(const TVornakFileChecker&) = delete;
  TVornakFileChecker& operator=(const TVornakFileChecker&) = delete;

  // The rules in use, for as long as the caller holds them. Takes a lock
  // for the copy of the pointer only.
  std::shared_ptr<const RuleSet> CurrentRules() const;

  // --- Reloading. The library is never reloaded; the whitelists only with
  // FileCheckerOptions::reload_whitelists (below).

  // Whether the rule folder is watched yet: a minute after construction.
  bool ReloadWatchStarted() const;
  // The signature the rules in use were loaded for.
  std::string FolderSignature() const;
  // The signature of the rule folder's listing now (reads the folder).
  std::string CurrentFolderSignature() const { return ComputeFolderSignature(fs_, rule_mask_); }
  // The host path of the folder whose listing the signature covers.
  std::string RuleFolderNativePath() const;
  // Loads the rule files as they are now and puts them in use for
  // `signature`, unless a rule file that exists failed to load: the rules
  // in use then stay, all of them. A file that the load of the rules in use
  // skipped too (same name) does not count, so that one long-broken file
  // does not block every later update. Reads only settings fixed at
  // construction, and no lock is held while it loads. Throws what the
  // loaders throw.
  // REQUIRES: one caller at a time.
  // A rule folder that cannot be listed (missing, no folder, not
  // searchable) refuses the reload too.
  struct ReloadAttempt {
    bool reloaded = false;
    // Why the loaded rules were not put in use: "<file>: <reason>", or
    // "<folder>: <reason> (...)".
    std::string refusal;
    // When reloaded: the files whose lines the new rules ignored, with the
    // count and the first reason, and those that end inside a line
    // (DescribeRuleFileNotes); empty when there are none.
    std::string notes;
    // The rules that were in use, for the caller to free outside its locks.
    std::shared_ptr<const RuleSet> replaced;
  };
  ReloadAttempt Reload(std::string signature);
  // Reload when the watch has started and the folder's signature differs
  // from the one in use; true when the new rules are in use. A refused
  // listing is tried again by the next call. REQUIRES: one caller at a time.
  bool ReloadIfChanged();

  // Whitelists. Each file is told apart by its identity (device, inode,
  // size, modification and change times), so a file replaced whole (a
  // rename over it) or written in place counts as changed, whatever its size.
  bool ReloadsWhitelists() const { return reload_whitelists_; }
  // Whether a whitelist file is not the one its list in use was loaded from
  // (nor the one last refused). Two looks at the files, no read.
  bool WhitelistsChanged() const;
  struct WhitelistReload {
    // "<path> (<N> digests)" of each list put in use ("<path> (removed)"
    // for a file gone: its list is then empty).
    std::vector<std::string> reloaded;
    // Why a changed file was not put in use; its list in use stays, and
    // that version of the file is not tried again.
    std::vector<std::string> refusals;
    // Problems of lists put in use (records out of order).
    std::vector<std::string> notes;
  };
  // Loads each changed whitelist file and puts its list in use, writing its
  // count. A file that exists but cannot be read whole, or that ends inside
  // a record (cut short, or still being written), is refused. Scans under
  // way may see the old list or the new one; never part of one. Never
  // throws but bad_alloc. REQUIRES: one caller at a time.
  WhitelistReload ReloadWhitelists();
  // Moves on with every whitelist put in use: what was remembered about a
  // file's answer under one generation is not taken for another.
  uint64_t WhitelistGeneration() const { return whitelist_generation_.load(); }

  // --- Scanning.

  // The one host file `requested` stands for: the name as given when it
  // names an existing file (a folder is none), else, with kWhenMissing, the
  // name with its path variables replaced when that does; nullopt when
  // neither does. A name that exists as given is never expanded, so
  // "<$WINDIR>" in a file's own name is just part of that name. The scan
  // protocol resolves with kNever: a requested name that names no file is
  // "not found", as it always was.
  enum class Expansion { kNever, kWhenMissing };
  std::optional<ResolvedFile> Resolve(std::string_view requested,
                                      Expansion expansion = Expansion::kWhenMissing) const;
  // The host path the name as given stands for (the one Resolve with kNever
  // looks at), without a look at the file itself; empty when it stands for
  // none.
  std::string NativePathOf(std::string_view requested) const;

  // The scanner's decision about one subject, against `rules`: unreadable
  // when the subject could not be read whole; else whitelisted when its MD5
  // is listed; else, when asked, the first rule in rule order whose size
  // entries hold for the subject's whole size and whose other parameters
  // the library confirms, with Level set: full match when the last part of
  // the rule's resolved file name, as a wildcard pattern ignoring case,
  // matches the last part of the subject's name, else suspicious. The
  // library gets the subject's host path, and its MD5 (through
  // AdvancedCheckExWithMd5, when it has that entry point) when that is
  // current.
  ScanVerdict Decide(const RuleSet& rules, const ScanSubject& subject, ScanQuestion question) const;
  // Whether the MD5 is in one of the whitelists. Never throws.
  bool IsListed(const digests::Md5Digest& md5) const;
  // The rule part of Decide alone; nullopt when no rule matches.
  // With `file_alone`, clears it when a list the library is asked names a
  // parameter whose answer rests on more than the file.
  std::optional<TFileScanItem> FindMatch(const RuleSet& rules, const ScanSubject& subject,
                                         bool* file_alone = nullptr) const;

  // Whether deciding about a subject of `size` bytes would hand the library
  // a list (a rule whose size entries hold for it and whose list has a
  // content word): when not, the decision never opens the subject's path.
  bool AsksTheLibrary(const RuleSet& rules, uint64_t size) const;
  // Whether the library takes bytes with their metadata in place of a file
  // (ScanSubject::facts); when not, a subject it is asked about must have a
  // path it can open.
  bool LibraryTakesFacts() const;

  // The same questions about a requested name against the rules in use, the
  // file read here (tests, tools): not whitelisted when it does not resolve
  // or cannot be read whole. FindMatch takes the size from a look at the
  // file and leaves reading it to the library.
  bool IsWhitelisted(std::string_view file_name) const;
  std::optional<TFileScanItem> FindMatch(std::string_view file_name) const;

  // The first host rule of `rules` that flags the pair, or nullptr; it
  // lives as long as `rules`.
  const THostScanItem* FindHost(const RuleSet& rules, std::string_view host,
                                std::string_view ip) const;

  // Makes every scan under way and every later one throw ScanCancelled at
  // its next check, and tells the library to cut its checks short. For a
  // service that shuts down; there is no way back.
  void Cancel();
  bool Cancelled() const { return cancelled_.load(); }
  // The flag Cancel sets, for the digest loops of the checker's owner.
  const std::atomic<bool>* CancelFlag() const { return &cancelled_; }

  // Passed to AdvancedCheckEx; 0 until set (the service sets 2).
  uint8_t ScannerId() const { return scanner_id_; }
  // REQUIRES: the checker is not shared yet.
  void SetScannerId(uint8_t id) { scanner_id_ = id; }
  // Records of the two whitelists in use (0 when a file did not load).
  int64_t PosOSRecordCount() const { return Finder(kPosOS)->RecordCount(); }
  int64_t PosSystemRecordCount() const { return Finder(kPosSystem)->RecordCount(); }
  // One line per whitelist problem at construction worth an operator's
  // attention, naming the file: one that exists but did not load, bytes after
  // its last whole record (cut short), records out of order. A missing
  // whitelist is none.
  const std::vector<std::string>& WhitelistProblems() const { return whitelist_problems_; }
  // The whitelists' files in use, as RuleSet::identity tells the rule
  // files (empty when one changed during its load or just before).
  std::string WhitelistVersions() const;

  // MD5 (hexadecimal) of the listing of the entries the mask selects: one
  // line per entry, its name right-aligned in 33 characters, a blank and its
  // size right-aligned in 11, each line ended by CR LF. A folder that cannot
  // be listed gives "unlistable: <why>", which no listing gives.
  static std::string ComputeFolderSignature(const platform::FileSystem& fs,
                                            std::string_view rule_mask);

 private:
  std::shared_ptr<RuleSet> LoadRuleSet() const;
  // Puts `rules` in use for `signature` and writes "FileDBCount"; the old rules.
  std::shared_ptr<const RuleSet> UseRuleSet(std::shared_ptr<const RuleSet> rules,
                                            std::string signature);
  enum WhitelistSlot { kPosOS = 0, kPosSystem = 1, kWhitelistSlots = 2 };
  struct Whitelist {
    std::string path;         // as the file system names it
    std::string native_path;  // for messages
    std::string_view counter;
    // Guarded by whitelists_mutex_ when whitelists are reloaded; fixed
    // after construction otherwise.
    std::shared_ptr<const THashFinder> finder;
    std::string identity;  // of the file `finder` was loaded from
    // VersionsOf({path}) when the file did not change during its load or
    // just before; empty otherwise.
    std::string version;
    std::string refused;  // of the version last refused
  };
  void LoadWhitelist(Whitelist& list);
  // The list in use.
  std::shared_ptr<const THashFinder> Finder(WhitelistSlot slot) const;
  // "missing", or the file's device, inode, size and times.
  std::string WhitelistIdentity(const Whitelist& list) const;
  // One line per file: its name and version; empty when one changed in the
  // last two seconds.
  std::string VersionsOf(const std::vector<std::string>& files) const;
  // Whether digest rules (rules/rule_index.h) may be decided from the
  // index: the library evaluates "md5" on the file alone.
  bool DecidesDigestRules() const;
  // The MD5 of the subject's bytes for the digest rules, taken at most once
  // per call; none when they cannot be read.
  std::optional<digests::Md5Digest> DigestForRules(const ScanSubject& subject) const;
  bool Matches(std::string_view rule_parameter, const std::string& native_path, uint64_t size,
               const std::string* md5_hex, const std::string_view* content,
               const CheckedFileFacts* facts, bool* file_alone) const;
  // Whether the library answers the list from the file alone.
  bool ListDependsOnTheFileAlone(std::string_view parameters) const;
  void SetLevel(TFileScanItem& rule, std::string_view name) const;
  std::string Expand(std::string_view text) const;

  const platform::FileSystem& fs_;
  const platform::Clock& clock_;
  RuleFileReader reader_;
  const std::string rule_mask_;
  const bool use_alternative_;
  const bool with_hosts_;
  std::unique_ptr<AdvancedCheckLibrary> library_;  // thread-safe by its contract
  CounterWriter write_counter_;
  PathExpander expand_path_;
  uint8_t scanner_id_ = 0;
  std::atomic<bool> cancelled_{false};

  // Guards rules_ and folder_signature_; held only to copy or swap them.
  mutable std::mutex rules_mutex_;
  std::shared_ptr<const RuleSet> rules_;
  std::string folder_signature_;

  std::vector<std::string> whitelist_problems_;
  const bool reload_whitelists_;
  std::string whitelist_key_;  // wiped at destruction
  mutable std::mutex whitelists_mutex_;
  Whitelist whitelists_[kWhitelistSlots];
  std::atomic<uint64_t> whitelist_generation_{1};
  std::chrono::system_clock::time_point created_at_;
};

}  // namespace kx::rules

#endif  // KX_RULES_VNQKFILESCAN_H_
