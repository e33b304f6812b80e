#include "service/ServiceUnitFileScanner.h"

#include <sys/stat.h>

#include <algorithm>
#include <ctime>

#include "archives/archive_settings.h"
#include "digests/digest_store.h"
#include "digests/digests.h"
#include "digests/hex.h"
#include "lassh/brxLassh.h"
#include "platform/clock.h"
#include "platform/error.h"
#include "platform/file_system.h"
#include "platform/local_listener.h"
#include "platform/settings.h"
#include "rules/brxHashTree.h"
#include "rules/brxIncludeFile.h"
#include "rules/vnqkFileScan.h"
#include "service/constants.h"
#include "web/clamd_listener.h"
#include "web/vnqkFileScanWebThread.h"

namespace kx::service {
namespace {

// The digest store the settings name, or none. A store that cannot be used
// does not stop the service: scans then read every file, as without one.
std::shared_ptr<digests::DigestStore> OpenDigestStore(
    const ServiceSettings& service, const std::function<void(std::string_view)>& warn) {
  if (service.digest_store.empty()) return nullptr;
  digests::DigestStoreOptions options;
  options.path = service.digest_store;
  options.max_bytes = service.digest_store_max_mb << 20;
  options.warn = warn;
  std::string warning, error;
  std::shared_ptr<digests::DigestStore> store =
      digests::DigestStore::Open(std::move(options), warning, error);
  if (!warning.empty()) warn(warning);
  if (!store) warn(error);
  return store;
}

// What a file's decision rests on besides the rules and whitelists: the
// settings (the check library reads them) and the check library's file, by
// its version; empty when the library changed in the last two seconds, so
// that clean answers are then remembered for this run only.
std::string DecisionInputs(const platform::Settings& settings, const std::string& library) {
  std::string inputs =
      "settings " + digests::DigestToHex(digests::DigestStringMD5(settings.Text()));
  inputs += "\nlibrary " + library;
  struct stat st {};
  if (::stat(library.c_str(), &st) == 0) {
    constexpr int64_t kSecond = 1000 * 1000 * 1000;
    const int64_t mtime = st.st_mtim.tv_sec * kSecond + st.st_mtim.tv_nsec;
    const int64_t ctime = st.st_ctim.tv_sec * kSecond + st.st_ctim.tv_nsec;
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    if (std::max(mtime, ctime) + 2 * kSecond > now.tv_sec * kSecond + now.tv_nsec) return {};
    for (const int64_t n : {static_cast<int64_t>(st.st_size), static_cast<int64_t>(st.st_dev),
                            static_cast<int64_t>(st.st_ino), mtime, ctime}) {
      inputs += ' ' + std::to_string(n);
    }
  }
  return inputs + '\n';
}

}  // namespace

TKXScannerService::TKXScannerService(ServiceEnvironment env, StatusReporter report_status)
    : env_(std::move(env)), report_status_(std::move(report_status)) {
  if (!env_.warn) env_.warn = [](std::string_view) {};
  if (!env_.fail) env_.fail = [](std::string_view) {};
  if (!report_status_) report_status_ = [](std::string_view) {};
}

TKXScannerService::~TKXScannerService() { ServiceDestroy(); }

void TKXScannerService::RequireKeys(const platform::Settings& settings) {
  rules::IncludeFileKeys::FromSettings(settings);
  rules::HashTreeKeyFromSettings(settings);
  lassh::LasshKeyFromSettings(settings);
}

void TKXScannerService::ServiceCreate() {
  const platform::Settings& settings = *env_.settings;
  // Every key first: a missing one stops the start before anything loads.
  rules::IncludeFileKeys include_keys = rules::IncludeFileKeys::FromSettings(settings);
  const std::string whitelist_key = rules::HashTreeKeyFromSettings(settings);
  const lassh::LasshKey lassh_key = lassh::LasshKeyFromSettings(settings);
  const ServiceSettings& service = env_.service;
  const web::ClamdOptions clamd_options = web::ClamdOptionsFrom(settings);
  web::ServerOptions server_options = service.ServerOptions();
  server_options.on_bind_error = [warn = env_.warn, fail = env_.fail](std::string_view line,
                                                                      bool fatal) {
    fatal ? fail(line) : warn(line);
  };
  server_options.on_log_write_error = env_.warn;
  web::ScanServiceOptions scan_options;
  scan_options.digest_cache_entries = service.digest_cache_entries;
  scan_options.digest_store = OpenDigestStore(service, env_.warn);
  scan_options.decision_inputs = DecisionInputs(settings, service.check_library);
  scan_options.background_reload = service.background_reload;
  scan_options.stream_max_bytes = service.stream_max_bytes;
  scan_options.warn = env_.warn;
  scan_options.archives = archives::ArchiveSettingsFrom(settings);
  scan_options.caller_check = service.caller_check;
  scan_options.scan_time_limit = std::chrono::seconds(service.scan_time_limit_seconds);
  // Bound before anything loads: a socket that cannot be served stops the
  // start with one line saying why.
  std::unique_ptr<platform::LocalListener> local_listener;
  if (!server_options.local_socket.empty()) {
    local_listener =
        platform::LocalListener::Open(server_options.local_socket, web::kLocalSocketMode);
  }

  rules::FileCheckerOptions options;
  options.rule_mask = service.home + kRuleMask;
  options.use_alternative = true;
  options.with_hosts = true;
  options.reload_whitelists = service.reload_whitelists;
  std::string why;
  options.library = rules::LoadCheckLibrary(service.check_library, settings, &why);
  if (!options.library) {
    env_.warn("check library not loaded (" + why + "): no rule with content parameters can match");
  }
  auto checker = std::make_unique<rules::TVornakFileChecker>(
      *env_.fs, *env_.clock, std::move(include_keys), whitelist_key, std::move(options));
  const rules::RuleLoadReport& rule_report = checker->CurrentRules()->report;
  if (!rule_report.unlistable_folder.empty()) {
    env_.warn("no rules loaded: the rule folder cannot be listed: " +
              rule_report.unlistable_folder);
  }
  for (const auto& problem : rule_report.unreadable_files) {
    env_.warn("rule file skipped: " + problem.file + ": " + problem.reason);
  }
  if (const std::string notes = rules::DescribeRuleFileNotes(rule_report.notes); !notes.empty()) {
    env_.warn("rule files loaded with warnings: " + notes);
  }
  for (const auto& problem : checker->WhitelistProblems()) env_.warn(problem);

  const std::string lassh_path = env_.fs->NativePath(service.home + kLasshDatabase);
  const auto report = lassh::LoadLasshDatabase(lassh_path, lassh_key);
  for (const auto& line : lassh::LasshLoadProblems(report, lassh_path)) env_.warn(line);

  auto listener = std::make_unique<web::TFileScanHTTPDaemon>(
      std::move(server_options), std::move(checker), std::move(scan_options), *env_.clock);
  listener->SetLocalListener(std::move(local_listener));
  listener_ = web::StartServer(std::move(listener));
  if (clamd_options.enabled()) {
    clamd_ = std::make_unique<web::ClamdListener>(*listener_, clamd_options);
  }
}

void TKXScannerService::ServiceExecute(const std::function<ServiceControl()>& next_control) {
  if (listener_) listener_->ResumeAccepting();
  for (;;) {
    switch (next_control()) {
      case ServiceControl::kPause:
        ServicePause();
        break;
      case ServiceControl::kContinue:
        ServiceContinue();
        break;
      case ServiceControl::kShutdown:
        ServiceShutdown();
        return;
      case ServiceControl::kStop:
        return;
    }
  }
}

// A control that fails is logged, and the listener is put back the way it
// was before the control (accepting after a failed pause, parked after a
// failed continue), with the status to match, so the next control finds a
// known state.
bool TKXScannerService::ServicePause() {
  if (!listener_) return false;
  try {
    report_status_("pausing");
    listener_->PauseAccepting();
    report_status_("paused");
    return true;
  } catch (...) {
    env_.warn("pause failed, still running: " + CurrentExceptionText());
  }
  try {
    listener_->ResumeAccepting();
    report_status_("running");
  } catch (...) {
    env_.warn("could not resume accepting after the failed pause: " + CurrentExceptionText());
  }
  return false;
}

bool TKXScannerService::ServiceContinue() {
  if (!listener_) return false;
  try {
    report_status_("continuing");
    listener_->ResumeAccepting();
    report_status_("running");
    return true;
  } catch (...) {
    env_.warn("continue failed, still paused: " + CurrentExceptionText());
  }
  try {
    listener_->PauseAccepting();
    report_status_("paused");
  } catch (...) {
    env_.warn("could not park the listener after the failed continue: " + CurrentExceptionText());
  }
  return false;
}

void TKXScannerService::ServiceShutdown() {
  if (!listener_) return;
  listener_->Stop();
  report_status_("stopping");
  // Scans under way end at their next read instead of running to the end
  // of a large file: the service manager waits only so long.
  listener_->CancelScans();
  clamd_.reset();
  // Stop, wake the connections still reading, and wait for every thread.
  listener_->Shutdown();
}

void TKXScannerService::ServiceDestroy() {
  clamd_.reset();
  listener_.reset();
}

}  // namespace kx::service
