#include "service/ServiceUnitFileScanner.h"

#include "archives/archive_settings.h"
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
#include "web/vnqkFileScanWebThread.h"

namespace kx::service {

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
  web::ServerOptions server_options = service.ServerOptions();
  server_options.on_bind_error = [warn = env_.warn, fail = env_.fail](std::string_view line,
                                                                      bool fatal) {
    fatal ? fail(line) : warn(line);
  };
  server_options.on_log_write_error = env_.warn;
  web::ScanServiceOptions scan_options;
  scan_options.digest_cache_entries = service.digest_cache_entries;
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
  // Stop, wake the connections still reading, and wait for every thread.
  listener_->Shutdown();
}

void TKXScannerService::ServiceDestroy() { listener_.reset(); }

}  // namespace kx::service
