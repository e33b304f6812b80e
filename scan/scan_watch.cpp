/*
 * Keeps a list of watches, one per live scope, and a thread that polls them and raises their stop
 * flags. A scope registers its watch and becomes its thread's current one; scan loops read the
 * flag without the lock, and ThrowIfStopped turns it into an exception. Every scope must end
 * before its ScanWatches does.
 */
#include "scan/scan_watch.h"

#include "rules/vnqkFileScan.h"
#include "scan/constants.h"

namespace kx::scan {
namespace {

// The scope of the scan on this thread, innermost.
thread_local const ScanWatches::Scope* current_scope = nullptr;

}  // namespace

ScanWatches::ScanWatches(std::chrono::milliseconds limit)
    : limit_(limit), thread_([this] { Run(); }) {}

ScanWatches::~ScanWatches() {
  {
    // Set under the lock, so that Run cannot miss it between its test and its wait.
    std::lock_guard lock(mutex_);
    closing_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

ScanWatches::Scope::Scope(ScanWatches& watches, const platform::Socket* client,
                          bool end_of_stream_is_gone)
    : watches_(watches), outer_(current_scope) {
  std::lock_guard lock(watches.mutex_);
  watch_ = watches.watches_.emplace(watches.watches_.end());
  if (watches.limit_.count() > 0) {
    watch_->deadline = std::chrono::steady_clock::now() + watches.limit_;
    watch_->has_deadline = true;
  }
  watch_->client = client;
  watch_->end_of_stream_is_gone = end_of_stream_is_gone;
  if (watches.all_stopped_) {
    // The reason is stored before the flag, as at every stop, so a thread that sees the flag finds
    // the reason set.
    watch_->why = ScanStop::kCancelled;
    watch_->stop = true;
  }
  current_scope = this;
  watches.changed_.notify_all();
}

ScanWatches::Scope::~Scope() {
  // Done before the erase, so that CurrentFlag no longer leads to the erased watch.
  current_scope = outer_;
  std::lock_guard lock(watches_.mutex_);
  watches_.watches_.erase(watch_);
}

void ScanWatches::StopAll() {
  std::lock_guard lock(mutex_);
  all_stopped_ = true;
  for (Scope::Watch& watch : watches_) {
    if (watch.stop) continue;
    watch.why = ScanStop::kCancelled;
    watch.stop = true;
  }
}

const std::atomic<bool>* ScanWatches::CurrentFlag() {
  return current_scope != nullptr ? &current_scope->watch_->stop : nullptr;
}

void ScanWatches::ThrowIfStopped() {
  if (current_scope == nullptr || !current_scope->watch_->stop) return;
  const ScanStop why = current_scope->watch_->why;
  if (why == ScanStop::kCancelled) throw rules::ScanCancelled();
  throw ScanStopped(why);
}

void ScanWatches::Look(std::chrono::steady_clock::time_point now) {
  for (Scope::Watch& watch : watches_) {
    if (watch.stop) continue;
    ScanStop why = ScanStop::kNone;
    // Tested first: a scan past its deadline whose client has also gone reports the time limit.
    if (watch.has_deadline && now >= watch.deadline) {
      why = ScanStop::kTimeLimit;
    } else if (watch.client != nullptr && watch.client->PeerEnded(watch.end_of_stream_is_gone)) {
      why = ScanStop::kClientGone;
    }
    if (why == ScanStop::kNone) continue;
    watch.why = why;
    watch.stop = true;
  }
}

void ScanWatches::Run() {
  std::unique_lock lock(mutex_);
  while (!closing_) {
    if (watches_.empty()) {
      // A spurious wake does no harm, as the loop tests both conditions again.
      changed_.wait(lock);
      continue;
    }
    changed_.wait_for(lock, std::chrono::milliseconds(kScanWatchPollMs));
    if (!closing_) Look(std::chrono::steady_clock::now());
  }
}

}  // namespace kx::scan
