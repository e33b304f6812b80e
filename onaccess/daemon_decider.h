// The scan service's decision behind the guard: each opened file decided
// as asscan decides it (web::TFileScanHTTPDaemon::DecideOpenFile).
//
//   DaemonDecider decider(*service.Listener());
//   Guard guard(settings, platform::OpenAccessNotifier(...), decider, reports);
//
// The daemon must outlive the decider. Thread-safe.
#ifndef KX_ONACCESS_DAEMON_DECIDER_H_
#define KX_ONACCESS_DAEMON_DECIDER_H_

#include <string>

#include "onaccess/guard.h"

namespace kx::web {
class TFileScanHTTPDaemon;
}

namespace kx::onaccess {

class DaemonDecider : public Decider {
 public:
  explicit DaemonDecider(web::TFileScanHTTPDaemon& daemon) : daemon_(daemon) {}

  // Clean for a clean or whitelisted file; not scanned, with the reason,
  // for one that could not be read whole. Throws what the decision throws
  // (ScanCancelled at shutdown).
  Verdict Decide(int fd, const std::string& path) override;
  bool KnownClean(int fd, const std::string& path) override;
  // The generation of the rules in use.
  uint64_t Generation() override;
  // Reloads changed rules as a file scan would (the reload mode's way).
  void Refresh() override;

 private:
  web::TFileScanHTTPDaemon& daemon_;
};

}  // namespace kx::onaccess

#endif  // KX_ONACCESS_DAEMON_DECIDER_H_
