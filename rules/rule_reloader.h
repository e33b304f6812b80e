// The rule reloader: watches a checker's rule folder (and its whitelists)
// for file scans and puts changed rules in use, before a scan's answer or
// on a thread of its own.
#ifndef KX_RULES_RULE_RELOADER_H_
#define KX_RULES_RULE_RELOADER_H_

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "platform/folder_watch.h"
#include "rules/vnqkFileScan.h"

namespace kx::rules {

// How a file scan meets changed rule files.
enum class ReloadMode {
  // The scan that notices the change loads the new rules and answers from
  // them; scans that start meanwhile wait for them. A rule author who drops
  // in a rule file and scans its sample is answered from the new file.
  kBeforeAnswering,
  // The new rules load on a thread of their own; scans go on with the rules
  // in use until they are in use. For rule sets so large that waiting for a
  // load would hold up clients too long.
  kInBackground,
};

// Watches a checker's rule folder for file scans and reloads its rules as
// the mode says: the scan's own thread or a thread of its own loads the new
// rules, with no lock held that a scan or another request needs. Scans
// already under way finish with the rules they took.
//
//   RuleReloader reloader(checker, ReloadMode::kBeforeAnswering,
//                         [](const std::string* refusal) {...});
//   per file scan:  auto rules = reloader.RulesForScan();
//
// With a `watch` of the rule folder, a scan lists the folder only when the
// watch saw a change since the last listing was acted on; without one, at
// every scan.
//
// `report` runs after each reload attempt (on the loading thread) with null
// when the new rules are in use, else why not ("<file>: <reason>", a rule
// folder that cannot be listed, or the error a loader threw): the rules in
// use then stay, and that listing of the folder (or that failure to list
// it) is not tried again until it changes again. With the new rules in use,
// `notes` names the files whose lines they ignore (ReloadAttempt::notes),
// else it is empty. Thread-safe. The destructor finishes a load under way.
//
// With a checker that reloads its whitelists, each look at the rule folder
// looks at the whitelist files too (they lie in the same folder, under its
// watch), and changed ones are reloaded the same way, before the answer or
// on the reloader's thread; `whitelist_report` runs after each such reload.
class RuleReloader {
 public:
  using Report = std::function<void(const std::string* refusal, const std::string& notes)>;
  using WhitelistReport = std::function<void(const TVornakFileChecker::WhitelistReload&)>;
  RuleReloader(TVornakFileChecker& checker, ReloadMode mode, Report report,
               std::unique_ptr<platform::FolderWatch> watch = nullptr,
               WhitelistReport whitelist_report = nullptr);
  ~RuleReloader();
  RuleReloader(const RuleReloader&) = delete;
  RuleReloader& operator=(const RuleReloader&) = delete;

  // The rules a file scan is to use. Once the checker's watch has started,
  // reads the rule folder's listing (no lock held) and, when it changed,
  // reloads before returning (kBeforeAnswering) or starts a reload on the
  // reloader's thread (kInBackground). In kBeforeAnswering mode, a call
  // made while a reload is under way waits for it and gets the new rules.
  std::shared_ptr<const TVornakFileChecker::RuleSet> RulesForScan();

 private:
  struct Pending {
    std::optional<std::string> signature;  // of the rule folder to load
    bool whitelists = false;
  };
  // Loads the rules for the pending signature, then the whitelists when
  // asked, and reports; then marks the reload done.
  void Reload(const Pending& pending);
  void Run();

  TVornakFileChecker& checker_;
  const ReloadMode mode_;
  Report report_;
  const std::unique_ptr<platform::FolderWatch> watch_;  // may be null
  WhitelistReport whitelist_report_;
  std::mutex mutex_;
  std::condition_variable changed_;
  // Guarded by mutex_:
  bool under_way_ = false;
  // Counts finished reload attempts: a listing read before the last one
  // ended may already be out of date, and is not acted on.
  uint64_t attempts_ = 0;
  // The listing of the last refused attempt, not tried again.
  std::string refused_signature_;
  std::optional<Pending> wanted_;  // for the thread (kInBackground)
  bool stop_ = false;
  std::thread thread_;  // kInBackground only
};

}  // namespace kx::rules

#endif  // KX_RULES_RULE_RELOADER_H_
