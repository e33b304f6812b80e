// Scans that must not run on without end: each file or stream scan runs
// under a watch that stops it when its time limit ([service]
// scan_time_limit) has passed or its client has gone away, and every one of
// them when the service shuts down.
//
// A scan's loops (the digest's reads, the stream's pieces, the archive
// walk's members) look at the flag of the watch their thread runs under:
//
//   ScanWatches watches(std::chrono::seconds(120));
//   // on the scan's thread:
//   ScanWatches::Scope scope(watches, &client_socket, /*end_of_stream_is_gone=*/true);
//   digest_cache.Digest(path, ScanWatches::CurrentFlag(), ...);
//   ScanWatches::ThrowIfStopped();  // ScanStopped, or rules::ScanCancelled
//
// A thread of its own looks at the watches every kScanWatchPollMs while
// any is registered (and sleeps while none is). The check library's own
// reading is not stopped by a watch (its cancel is for the whole service);
// what the service reads itself is.
//
// Thread-safe: any thread may register scopes and call StopAll; Current*
// and ThrowIfStopped are about the calling thread's scope.
#ifndef KX_SCAN_SCAN_WATCH_H_
#define KX_SCAN_SCAN_WATCH_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <mutex>
#include <thread>

#include "platform/error.h"
#include "platform/socket.h"

namespace kx::scan {

// Why a scan was stopped before its end.
enum class ScanStop {
  kNone,
  kTimeLimit,   // it ran past the time limit
  kClientGone,  // its client closed the connection
  kCancelled,   // the service is shutting down
};

// Thrown by ThrowIfStopped for kTimeLimit and kClientGone.
class ScanStopped : public Error {
 public:
  explicit ScanStopped(ScanStop why)
      : Error(why == ScanStop::kTimeLimit ? "scan time limit reached" : "the client went away"),
        why_(why) {}
  ScanStop why() const { return why_; }

 private:
  ScanStop why_;
};

class ScanWatches {
 public:
  // `limit` 0: no time limit.
  explicit ScanWatches(std::chrono::milliseconds limit);
  ~ScanWatches();
  ScanWatches(const ScanWatches&) = delete;
  ScanWatches& operator=(const ScanWatches&) = delete;

  std::chrono::milliseconds limit() const { return limit_; }

  // Watches the scan on this thread from now until it is destroyed. The
  // client is gone when `client` (null: none; it must outlive the scope)
  // is reset, or, with `end_of_stream_is_gone`, has closed its sending side
  // (a client that ended a body that way waits for its answer).
  class Scope {
   public:
    Scope(ScanWatches& watches, const platform::Socket* client, bool end_of_stream_is_gone);
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    struct Watch;
    ScanWatches& watches_;
    std::list<Watch>::iterator watch_;
    const Scope* outer_;
    friend class ScanWatches;
  };

  // Stops every scan under way and every one that starts later (shutdown).
  void StopAll();

  // The flag of this thread's scan, for loops that take a cancel flag; null
  // outside a scope.
  static const std::atomic<bool>* CurrentFlag();
  // Throws ScanStopped (or rules::ScanCancelled for StopAll) when this
  // thread's scan was stopped; nothing outside a scope.
  static void ThrowIfStopped();

 private:
  void Run();
  // REQUIRES: mutex_ held.
  void Look(std::chrono::steady_clock::time_point now);

  const std::chrono::milliseconds limit_;
  std::mutex mutex_;
  std::condition_variable changed_;
  // Guarded by mutex_:
  std::list<Scope::Watch> watches_;
  bool all_stopped_ = false;
  bool closing_ = false;
  // Last: starts once everything above is ready.
  std::thread thread_;
};

struct ScanWatches::Scope::Watch {
  std::atomic<bool> stop{false};
  std::atomic<ScanStop> why{ScanStop::kNone};
  std::chrono::steady_clock::time_point deadline;
  bool has_deadline = false;
  const platform::Socket* client = nullptr;
  bool end_of_stream_is_gone = false;
};

}  // namespace kx::scan

#endif  // KX_SCAN_SCAN_WATCH_H_
