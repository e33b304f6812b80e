// The service object: owns the scan service's listener and maps the
// controls of the service host (start, pause, continue, shutdown, stop) onto
// it. All real work happens in the listener and its connection threads.
//
//   TKXScannerService service(env, reporter);
//   service.ServiceCreate();        // builds the checker, starts listening
//   service.ServiceExecute(next);   // pumps controls until stop or shutdown
//   service.ServiceDestroy();       // stops the listener, frees everything
//
// Threads: the handlers are called by the host, one at a time, from one
// thread. Errors: ServiceCreate throws kx::Error (SettingsError for missing
// keys) when the service cannot be built; the other handlers never throw.
#ifndef KX_SERVICE_SERVICEUNITFILESCANNER_H_
#define KX_SERVICE_SERVICEUNITFILESCANNER_H_

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "service/service_settings.h"
#include "web/server_ptr.h"

namespace kx::platform {
class Clock;
class FileSystem;
class Settings;
}  // namespace kx::platform
namespace kx::web {
class ClamdListener;
class TFileScanHTTPDaemon;
}  // namespace kx::web

namespace kx::service {

// What the service is built from; everything outlives the service object.
struct ServiceEnvironment {
  const platform::Settings* settings = nullptr;
  // Its [service] section: the program folder (home), the listener, the
  // scans, the check library.
  ServiceSettings service;
  const platform::FileSystem* fs = nullptr;
  const platform::Clock* clock = nullptr;
  // Where problems that do not stop the service are reported (at start-up:
  // unreadable rule files, a check library that does not load, a port in
  // use; later: a rule reload that was refused). Called from any thread.
  std::function<void(std::string_view)> warn;
  // Where the listener reports the bind error that ends the process, just
  // before it ends (called on the listener's thread).
  std::function<void(std::string_view)> fail;
};

// The host's status reports (a service manager's status line).
using StatusReporter = std::function<void(std::string_view status)>;

enum class ServiceControl { kPause, kContinue, kShutdown, kStop };

class TKXScannerService {
 public:
  TKXScannerService(ServiceEnvironment env, StatusReporter report_status);
  ~TKXScannerService();
  TKXScannerService(const TKXScannerService&) = delete;
  TKXScannerService& operator=(const TKXScannerService&) = delete;

  // Throws SettingsError naming the first key [keys] lacks. Called before
  // anything is read or written, so that a start without keys changes
  // nothing and says only that.
  static void RequireKeys(const platform::Settings& settings);
  // Creates the listener: loads the rules, the whitelists, the check library
  // and the LASSH database, then starts listening.
  void ServiceCreate();
  // Releases a parked listener, then handles controls from `next_control`
  // until a stop or shutdown control has been handled.
  void ServiceExecute(const std::function<ServiceControl()>& next_control);
  // Report, pause the listener, report; false when a step failed, which is
  // logged through env.warn and leaves the listener as it was before.
  bool ServicePause();
  bool ServiceContinue();
  // Stops the listener, cancels the scans under way and waits for every
  // connection thread.
  void ServiceShutdown();
  // Frees the listener (stopping it first when it still runs).
  void ServiceDestroy();

  // The listener; null before ServiceCreate and after ServiceDestroy.
  web::TFileScanHTTPDaemon* Listener() const { return listener_.get(); }

 private:
  ServiceEnvironment env_;
  StatusReporter report_status_;
  web::ServerPtr<web::TFileScanHTTPDaemon> listener_;
  // clamd's protocol on the same daemon ([clamd]); null when not asked for.
  // Ends before listener_.
  std::unique_ptr<web::ClamdListener> clamd_;
};

}  // namespace kx::service

#endif  // KX_SERVICE_SERVICEUNITFILESCANNER_H_
