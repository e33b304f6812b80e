#include "rules/rule_reloader.h"

#include <exception>
#include <iostream>
#include <utility>

#include "platform/error.h"
#include "platform/memory.h"

namespace kx::rules {

RuleReloader::RuleReloader(TVornakFileChecker& checker, ReloadMode mode, Report report,
                           std::unique_ptr<platform::FolderWatch> watch,
                           WhitelistReport whitelist_report)
    : checker_(checker),
      mode_(mode),
      report_(std::move(report)),
      watch_(std::move(watch)),
      whitelist_report_(std::move(whitelist_report)) {
  if (mode_ == ReloadMode::kInBackground) thread_ = std::thread([this] { Run(); });
}

RuleReloader::~RuleReloader() {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    stop_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
}

std::shared_ptr<const TVornakFileChecker::RuleSet> RuleReloader::RulesForScan() {
  if (!checker_.ReloadWatchStarted()) return checker_.CurrentRules();
  uint64_t attempts_seen = 0;
  {
    std::unique_lock<std::mutex> guard(mutex_);
    if (under_way_ && mode_ == ReloadMode::kBeforeAnswering) {
      changed_.wait(guard, [&] { return !under_way_; });
      return checker_.CurrentRules();
    }
    attempts_seen = attempts_;
  }
  // Nothing changed in the folder since a listing was last acted on.
  platform::FolderWatch::Token token;
  if (watch_) {
    token = watch_->Look();
    if (!token.changed) return checker_.CurrentRules();
  }
  // Read with no lock held: a slow folder must not hold up other scans.
  std::string signature = checker_.CurrentFolderSignature();
  const bool whitelists_changed = checker_.ReloadsWhitelists() && checker_.WhitelistsChanged();
  std::unique_lock<std::mutex> guard(mutex_);
  if (under_way_) {
    if (mode_ == ReloadMode::kBeforeAnswering) {
      changed_.wait(guard, [&] { return !under_way_; });
    }
    return checker_.CurrentRules();
  }
  // A reload that ended while the folder was read may have loaded a later
  // listing than this one; the next scan looks again.
  if (attempts_ != attempts_seen) return checker_.CurrentRules();
  Pending pending;
  if (signature != refused_signature_ && signature != checker_.FolderSignature()) {
    pending.signature = std::move(signature);
  }
  pending.whitelists = whitelists_changed;
  if (!pending.signature && !pending.whitelists) {
    if (watch_) watch_->Listed(token);
    return checker_.CurrentRules();
  }
  under_way_ = true;
  if (mode_ == ReloadMode::kInBackground) {
    // Taken before the load is handed over: a small one could otherwise be
    // in use before this scan looks, and this scan is one of those that go
    // on with the rules in use.
    auto in_use = checker_.CurrentRules();
    wanted_ = std::move(pending);
    guard.unlock();
    changed_.notify_all();
    return in_use;
  }
  guard.unlock();
  Reload(pending);
  if (watch_) watch_->Listed(token);
  return checker_.CurrentRules();
}

void RuleReloader::Reload(const Pending& pending) {
  std::optional<std::string> refusal;
  std::string notes;
  std::shared_ptr<const TVornakFileChecker::RuleSet> replaced;
  if (pending.signature) {
    try {
      TVornakFileChecker::ReloadAttempt attempt = checker_.Reload(*pending.signature);
      if (!attempt.reloaded) refusal = std::move(attempt.refusal);
      notes = std::move(attempt.notes);
      replaced = std::move(attempt.replaced);
    } catch (const std::exception& e) {
      refusal = e.what();
    } catch (...) {
      // Whatever it was, the scans waiting for this reload must not wait on.
      refusal = "the load failed";
    }
  }
  std::optional<TVornakFileChecker::WhitelistReload> lists;
  if (pending.whitelists) {
    try {
      lists = checker_.ReloadWhitelists();
    } catch (const std::exception& e) {
      lists.emplace().refusals.push_back(std::string("the whitelists did not load: ") + e.what());
    } catch (...) {
      lists.emplace().refusals.push_back("the whitelists did not load");
    }
  }
  {
    std::lock_guard<std::mutex> guard(mutex_);
    if (refusal) refused_signature_ = *pending.signature;
    under_way_ = false;
    ++attempts_;
  }
  changed_.notify_all();
  // The old rules go with no lock held (unless a scan still uses them, which
  // then frees them), and their memory back to the system.
  if (replaced && replaced.use_count() == 1) {
    replaced.reset();
    platform::ReleaseFreeMemory();
  }
  try {
    if (pending.signature && report_) report_(refusal ? &*refusal : nullptr, notes);
    if (lists && whitelist_report_) whitelist_report_(*lists);
  } catch (...) {
    // This runs on the reloader's thread, where nothing may escape. The
    // reload is already recorded, so only the report is lost: say so where
    // the service's own lines go.
    std::cerr << "rule reload report failed: " + CurrentExceptionText() + "\n" << std::flush;
  }
}

void RuleReloader::Run() {
  for (;;) {
    Pending pending;
    {
      std::unique_lock<std::mutex> guard(mutex_);
      changed_.wait(guard, [&] { return stop_ || wanted_.has_value(); });
      if (stop_) return;
      pending = std::move(*wanted_);
      wanted_.reset();
    }
    Reload(pending);
  }
}

}  // namespace kx::rules
