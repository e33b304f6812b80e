// The file checker: the rule database, the two whitelists and the check
// library behind the scanner's four questions.
//
//   IsWhitelisted(file)    is the file's MD5 listed in PosOS.rds or
//                          PosSystem.rds (beside the rule files)?
//   FindMatch(file)        the first file rule that detects the file, with
//                          its detection level, or none
//   FindHost(host, ip)     the first host rule that flags the pair, or none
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
// and reads its counts for "/stats" from AlternativeList(): FileCount(),
// ProductCount() (and Hosts().Count()). Loading writes "FileDBCount",
// "PosOSCount" and "PosSystemCount" through the counter writer.
//
// In line-list mode (the service's) the rules stay as lines and FindMatch
// parses only the lines that the RuleIndex (rules/RuleIndex.h) names as
// candidates for the file's size, in rule order, into one scratch rule. In
// collection mode every rule is parsed at load and tried in turn.
//
// Threads: no lock of its own and iteration state in its members, so one
// operation at a time; the owner (the scan dispatcher) serialises every call
// but LoadRuleSet, which may run beside the others (RuleReloader).
// Errors: unreadable rule or whitelist files are skipped (the rule files'
// reasons in LastLoadReport()); IsWhitelisted never throws; FindMatch,
// FindHost and ReloadIfChanged let the library's and the loaders' errors
// through (an invalid "<regexpr>" mask or host pattern: matching::RegexError).
#ifndef KX_RULES_VNQKFILESCAN_H_
#define KX_RULES_VNQKFILESCAN_H_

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

#include "digests/file_digest_cache.h"
#include "rules/AdvancedCheckLibrary.h"
#include "rules/HostRules.h"
#include "rules/RuleIndex.h"
#include "rules/RuleLists.h"
#include "rules/brxHashTree.h"
#include "rules/brxIncludeFile.h"

namespace kx::platform {
class Clock;
class FileSystem;
class Settings;
}  // namespace kx::platform

namespace kx::rules {

// A file's MD5 worked out before a check and handed to IsWhitelisted and
// FindMatch, so that neither reads the file for it again (the service
// digests each scanned file once, outside its scan lock, through a
// digests::FileDigestCache). Used only for the path it was taken for.
struct KnownFileDigest {
  std::string native_path;  // the host path that was digested
  digests::FileMd5 digest;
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
};

// The check library's host path: [service] check_library, else
// `home` + "advcheck.so".
std::string CheckLibraryPath(const platform::Settings& settings, std::string_view home);
// Loads it (LoadAdvancedCheckLibrary) and hands it the settings file
// (Configure); null, with the reason in *error when
// given, when it does not load.
std::unique_ptr<AdvancedCheckLibrary> LoadCheckLibrary(const platform::Settings& settings,
                                                       std::string_view home,
                                                       std::string* error = nullptr);

class TVornakFileChecker {
 public:
  // Loads the rules (writing "FileDBCount"), then the whitelists (writing
  // each count when its file loaded). `fs` and `clock` must outlive the
  // checker; every disk access goes through `fs`. Throws kx::Error for a
  // whitelist key that is not 16 bytes and matching::RegexError for an
  // invalid "<regexpr>" mask; the counter writer's errors pass through.
  TVornakFileChecker(const platform::FileSystem& fs, const platform::Clock& clock,
                     IncludeFileKeys include_keys, std::string_view whitelist_key,
                     FileCheckerOptions options);
  ~TVornakFileChecker();
  TVornakFileChecker(const TVornakFileChecker&) = delete;
  TVornakFileChecker& operator=(const TVornakFileChecker&) = delete;

  // The rules in use: the rule lists, their index and why files were skipped.
  struct RuleSet {
    TFileScanList file_list;                    // collection mode
    TAlternativeFileScanList alternative_list;  // line-list mode
    RuleIndex index;                            // over alternative_list
    RuleLoadReport report;
  };

  // Reloads the rules when at least a minute has passed since construction
  // and the folder signature changed; true when it reloaded. The whitelists
  // and the library are never reloaded.
  bool ReloadIfChanged();

  // The same reload in three steps, so that an owner serialising calls can
  // load the new rules without holding its lock, scans going on meanwhile
  // with the rules in use:
  //
  //   under the lock:    auto signature = checker.BeginReload();
  //   without it:        RuleSet rules = checker.LoadRuleSet();
  //   under the lock:    RuleSet old = checker.FinishReload(std::move(rules),
  //                                                         *signature);
  //   without it:        old is freed
  //
  // BeginReload gives the folder signature to load for when a reload is due
  // and none is under way, and marks one under way; FinishReload puts the
  // rules in use (writing "FileDBCount") and gives back the old ones;
  // AbandonReload, when LoadRuleSet threw, leaves the rules in use and lets
  // the next BeginReload try again. LoadRuleSet reads only settings fixed at
  // construction, so it may run beside any other call.
  std::optional<std::string> BeginReload();
  RuleSet LoadRuleSet() const;
  RuleSet FinishReload(RuleSet rules, std::string signature);
  void AbandonReload();

  // Whether the MD5 of the file's content is listed (a file that cannot be
  // read digests as empty). False on any error. With `known` taken for the
  // file's host path, its digest is looked up and the file is not read.
  bool IsWhitelisted(std::string_view file_name, const KnownFileDigest* known = nullptr) const;

  // The first rule, in rule order, whose size entries hold for the file and
  // whose other parameters the library confirms, with Level set: full match
  // when the last part of the rule's resolved file name, as a wildcard
  // pattern ignoring case, matches the last part of the scanned path, else
  // suspicious. Path variables in `file_name` are replaced first; the
  // library gets the host path. nullptr when no rule matches. The rule
  // belongs to the checker and stays valid until the next FindMatch or
  // reload. With `known` taken for that host path, complete, and
  // of the size the file has now, the library is asked through
  // AdvancedCheckExWithMd5 with its digest when it has that entry point:
  // the same calls, the same answers, and no read of the file for its MD5.
  const TFileScanItem* FindMatch(std::string_view file_name,
                                 const KnownFileDigest* known = nullptr);

  // The first host rule that flags the pair, or nullptr.
  const THostScanItem* FindHost(std::string_view host, std::string_view ip) const;

  // Passed to AdvancedCheckEx; 0 until set (the service sets 2).
  uint8_t ScannerId() const { return scanner_id_; }
  void SetScannerId(uint8_t id) { scanner_id_ = id; }
  bool UseAlternative() const { return use_alternative_; }
  // The line list (line-list mode), else nullptr.
  const TAlternativeFileScanList* AlternativeList() const {
    return use_alternative_ ? &rules_.alternative_list : nullptr;
  }
  // The parsed rules (collection mode); empty in line-list mode.
  const TFileScanList& FileList() const { return rules_.file_list; }
  // The host rules of whichever list is in use.
  const THostScanList& Hosts() const;
  // Records of the two whitelists (0 when a file did not load).
  int64_t PosOSRecordCount() const { return pos_os_finder_.RecordCount(); }
  int64_t PosSystemRecordCount() const { return pos_system_finder_.RecordCount(); }
  // Why rule files were skipped by the last load or reload.
  const RuleLoadReport& LastLoadReport() const { return rules_.report; }
  // One line per whitelist problem worth an operator's attention, naming the
  // file: one that exists but did not load, bytes after its last whole record
  // (cut short), records out of order. A missing whitelist is none.
  const std::vector<std::string>& WhitelistProblems() const { return whitelist_problems_; }
  const std::string& FolderSignature() const { return folder_signature_; }
  // Bytes held for the rule lines and their index (line-list mode).
  size_t RuleMemoryBytes() const { return rules_.alternative_list.MemoryBytes() + rules_.index.MemoryBytes(); }

  // MD5 (hexadecimal) of the listing of the entries the mask selects: one
  // line per entry, its name right-aligned in 33 characters, a blank and its
  // size right-aligned in 11, each line ended by CR LF.
  static std::string ComputeFolderSignature(const platform::FileSystem& fs,
                                            std::string_view rule_mask);

 private:
  void LoadRules();
  // Puts `rules` in use and writes "FileDBCount"; the old rules.
  RuleSet UseRuleSet(RuleSet rules);
  void LoadWhitelist(THashFinder& finder, std::string_view file_name, std::string_view counter);
  bool Matches(std::string_view rule_parameter, const std::string& native_path, uint32_t size,
               const std::string* md5_hex);
  void SetLevel(TFileScanItem& rule, std::string_view path) const;

  const platform::FileSystem& fs_;
  const platform::Clock& clock_;
  RuleFileReader reader_;
  const std::string rule_mask_;
  const bool use_alternative_;
  const bool with_hosts_;
  std::unique_ptr<AdvancedCheckLibrary> library_;
  CounterWriter write_counter_;
  PathExpander expand_path_;
  uint8_t scanner_id_ = 0;

  RuleSet rules_;
  TFileScanItem scratch_;  // the rule FindMatch returns in line-list mode
  bool reload_under_way_ = false;
  std::vector<std::string> whitelist_problems_;
  THashFinder pos_os_finder_;
  THashFinder pos_system_finder_;
  std::string folder_signature_;
  std::chrono::system_clock::time_point created_at_;
};

// Reloads a checker's rules on a thread of its own, for an owner that
// serialises the checker's calls with `lock`: the new rules load with no
// lock held while the owner's calls go on with the rules in use, are put in
// use under the lock, and the old ones are freed after it.
//
//   RuleReloader reloader(checker, scan_lock, [](const std::string* error) {...});
//   under scan_lock, before each scan:  reloader.StartIfChanged();
//
// `report` runs on the reloader thread after each reload, with null when it
// worked, else the reason (the rules in use then stay, and the next
// StartIfChanged tries again). The destructor finishes a load under way.
class RuleReloader {
 public:
  using Report = std::function<void(const std::string* error)>;
  RuleReloader(TVornakFileChecker& checker, std::mutex& lock, Report report);
  ~RuleReloader();
  RuleReloader(const RuleReloader&) = delete;
  RuleReloader& operator=(const RuleReloader&) = delete;

  // Under `lock`: starts a reload when the checker's BeginReload says one is
  // due. True when it started one.
  bool StartIfChanged();

 private:
  void Run();

  TVornakFileChecker& checker_;
  std::mutex& lock_;
  Report report_;
  std::mutex mutex_;
  std::condition_variable wanted_;
  std::optional<std::string> signature_;  // guarded by mutex_
  bool stop_ = false;                     // guarded by mutex_
  std::thread thread_;
};

}  // namespace kx::rules

#endif  // KX_RULES_VNQKFILESCAN_H_
