// KXFSSvc: the scanner service. Runs in the foreground; a service manager
// (the systemd unit in packaging/) or a terminal hosts it.
//
//   SIGUSR1 pause (no new connections)   SIGUSR2 continue
//   SIGTERM, SIGINT, SIGHUP: shut down (the listener stops, scans under way
//   are cut short, running requests end), exit 0, at the latest
//   kShutdownBackstop after the signal; SIGHUP as a foreground program takes
//   its terminal going away
//
// Signals: main blocks the control signals before any other thread exists
// (every thread inherits the mask) and starts SignalWatcher, the one thread
// that takes them, with sigwait. During start-up (settings, registry, rules,
// whitelists, LASSH database, binding) a stop signal ends the process at
// once: a line on standard error, exit code 0. That is safe because nothing
// started so far must be finished: the registry store replaces its file
// atomically (a killed save leaves at most its temporary file), and the
// other steps read, or append a line to the listener's log. Pause and
// continue signals that arrive during start-up wait in order. Once the
// service runs, main hands over: every signal becomes a control in a queue
// that the control loop (TKXScannerService::ServiceExecute) takes from, and
// a stop is a clean shutdown.
//
// Start-up follows the order the service's parts depend on: settings, the
// registry file and the event source, the configuration manager, the machine
// value of the integrity digest, the LASSH table, the path variables, the
// product name; then the service object, whose listener loads the rule
// database, the whitelists, the check library and the LASSH database and
// starts listening. Teardown runs in reverse.
#include <fcntl.h>
#include <signal.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>
#include <CLI/CLI.hpp>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "build_info.h"
#include "lassh/brxLassh.h"
#include "matching/regex.h"
#include "onaccess/constants.h"
#include "onaccess/daemon_decider.h"
#include "onaccess/guard.h"
#include "onaccess/onaccess_settings.h"
#include "paths/brxFilesPathsSolve.h"
#include "platform/access_notifier.h"
#include "platform/clock.h"
#include "platform/descriptor_limit.h"
#include "platform/error.h"
#include "platform/file_system.h"
#include "platform/machine_profile.h"
#include "platform/memory.h"
#include "platform/registry_store.h"
#include "platform/settings.h"
#include "platform/windows_file_system.h"
#include "rules/vnqkFileScan.h"
#include "service/ServiceUnitFileScanner.h"
#include "service/constants.h"
#include "service/log_prefix.h"
#include "service/service_settings.h"
#include "system/brxConfig.h"
#include "system/brxRegistry.h"
#include "system/constants.h"
#include "web/local_integrity.h"
#include "web/vnqkFileScanWebThread.h"

namespace kx::service {
namespace {

// One write per line: connection threads may warn at the same time.
void Warn(std::string_view text) {
  std::string line(LevelPrefix(LogLevel::kWarning));
  line.append(kApplicationTitle).append(": warning: ").append(text).append("\n");
  std::cerr << line;
}

// The service manager's status line, when one listens.
void Notify(std::string_view state) { ::sd_notify(0, std::string(state).c_str()); }

// The signals the service takes as controls.
sigset_t ControlSignals() {
  sigset_t signals;
  ::sigemptyset(&signals);
  for (int s : {SIGUSR1, SIGUSR2, SIGTERM, SIGINT, SIGHUP}) ::sigaddset(&signals, s);
  return signals;
}

// The one thread that takes the control signals (see the file comment).
// REQUIRES: the signals are blocked in every thread, before it starts.
// NextControl and Running are for the main thread; the destructor ends the
// watching thread.
class SignalWatcher {
 public:
  SignalWatcher() : signals_(ControlSignals()), thread_([this] { Watch(); }) {}
  ~SignalWatcher() {
    {
      std::lock_guard lock(mutex_);
      closing_ = true;
    }
    // A signal sent to the thread itself wakes its sigwait.
    ::pthread_kill(thread_.native_handle(), SIGUSR2);
    thread_.join();
  }
  SignalWatcher(const SignalWatcher&) = delete;
  SignalWatcher& operator=(const SignalWatcher&) = delete;

  // Start-up is over: from now on a stop signal is a control.
  void Running() {
    std::lock_guard lock(mutex_);
    running_ = true;
  }

  // Waits for the next control, in the order the signals came.
  ServiceControl NextControl() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return !controls_.empty(); });
    const ServiceControl control = controls_.front();
    controls_.pop_front();
    return control;
  }

 private:
  void Watch() {
    for (;;) {
      int signal_number = 0;
      if (::sigwait(&signals_, &signal_number) != 0) continue;
      std::lock_guard lock(mutex_);
      if (closing_) return;
      ServiceControl control = ServiceControl::kShutdown;
      const char* name = "SIGTERM";
      switch (signal_number) {
        case SIGUSR1:
          control = ServiceControl::kPause;
          break;
        case SIGUSR2:
          control = ServiceControl::kContinue;
          break;
        case SIGINT:
          name = "SIGINT";
          break;
        case SIGHUP:
          name = "SIGHUP";
          break;
        default:
          break;
      }
      if (control == ServiceControl::kShutdown && !running_) {
        // write(2), not a stream: the main thread may be writing to one.
        const std::string line = std::string(LevelPrefix(LogLevel::kInfo)) + kApplicationTitle +
                                 ": stopped during start-up (" + name + ")\n";
        [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, line.data(), line.size());
        ::_exit(0);
      }
      controls_.push_back(control);
      changed_.notify_all();
    }
  }

  const sigset_t signals_;
  std::mutex mutex_;
  std::condition_variable changed_;
  // Guarded by mutex_:
  bool running_ = false;
  bool closing_ = false;
  std::deque<ServiceControl> controls_;
  // Last: starts once everything above is ready.
  std::thread thread_;
};

// Ends the process with exit code 0 when the shutdown has not ended within
// kShutdownBackstop of its start: a request that ignores the cancellation
// (a check library without the cancel entry point) must not keep the
// process past the service manager's patience. Disarmed by its destructor.
class ShutdownBackstop {
 public:
  ShutdownBackstop() : thread_([this] { Watch(); }) {}
  ~ShutdownBackstop() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    done_changed_.notify_all();
    thread_.join();
  }
  ShutdownBackstop(const ShutdownBackstop&) = delete;
  ShutdownBackstop& operator=(const ShutdownBackstop&) = delete;

 private:
  void Watch() {
    std::unique_lock lock(mutex_);
    if (done_changed_.wait_for(lock, kShutdownBackstop, [this] { return done_; })) return;
    Warn("connections still busy " + std::to_string(kShutdownBackstop.count()) +
         " s after the shutdown began; exiting without waiting for them");
    // Other threads still run: no destructor may run beside them.
    std::_Exit(0);
  }

  std::mutex mutex_;
  std::condition_variable done_changed_;
  bool done_ = false;  // guarded by mutex_
  std::thread thread_;
};

// Keeps the process-wide tables for the life of the run and frees them in
// reverse order of their creation, also when start-up fails halfway. The
// LASSH table starts empty, is loaded once by the service object
// (TKXScannerService::ServiceCreate) and is emptied here, after the
// listener that reads it has gone.
class ProcessTables {
 public:
  ProcessTables() = default;
  ~ProcessTables() {
    if (paths_) paths::FinalizePathVariables();
    lassh::ClearLasshDatabase();
    if (config_) system::FinalizeConfigManager();
  }
  ProcessTables(const ProcessTables&) = delete;
  ProcessTables& operator=(const ProcessTables&) = delete;

  void InitConfig(platform::RegistryStore& store) {
    system::InitializeConfigManager(store, kApplicationTitle);
    config_ = true;
  }
  void InitPaths(platform::RegistryStore& store, const platform::MachineProfile& profile) {
    paths::InitializePathVariables(store, profile);
    paths_ = true;
  }

 private:
  bool config_ = false;
  bool paths_ = false;
};

// Failed registry saves, told on standard error at once and on "/log" while
// the listener runs; those told before it runs are added when it starts.
class RegistrySaveFailures {
 public:
  void Tell(const std::string& line) {
    Warn(line);
    std::lock_guard lock(mutex_);
    if (listener_ != nullptr) {
      listener_->AddLogLine(line);
    } else if (waiting_.size() < kMaxWaiting) {
      waiting_.push_back(line);
    }
  }
  // While it lives, `listener` runs and takes the lines. REQUIRES: it
  // goes before the listener does.
  class Listening {
   public:
    Listening(RegistrySaveFailures& owner, web::TFileScanHTTPDaemon& listener) : owner_(owner) {
      owner_.SetListener(&listener);
    }
    ~Listening() { owner_.SetListener(nullptr); }
    Listening(const Listening&) = delete;
    Listening& operator=(const Listening&) = delete;

   private:
    RegistrySaveFailures& owner_;
  };

 private:
  void SetListener(web::TFileScanHTTPDaemon* listener) {
    std::lock_guard lock(mutex_);
    listener_ = listener;
    if (listener_ == nullptr) return;
    for (const std::string& line : waiting_) listener_->AddLogLine(line);
    waiting_.clear();
  }

  // One a kind of failure; a few kinds at most.
  static constexpr size_t kMaxWaiting = 16;
  std::mutex mutex_;
  web::TFileScanHTTPDaemon* listener_ = nullptr;  // guarded by mutex_
  std::vector<std::string> waiting_;              // guarded by mutex_
};

// Watches the [onaccess] paths, the decisions the listener's. Throws
// kx::Error saying what to do when the system does not let the service watch
// them.
std::shared_ptr<onaccess::Guard> StartOnAccess(const onaccess::OnAccessSettings& settings,
                                               onaccess::Decider& decider,
                                               web::TFileScanHTTPDaemon& listener) {
  platform::AccessNotifierOptions options;
  options.ask = settings.mode == onaccess::Mode::kBlock;
  options.written = settings.scan_on_close_write;
  onaccess::GuardReports reports;
  reports.log = [&listener](const std::string& line) { listener.AddLogLine(line); };
  reports.warn = Warn;
  try {
    return std::make_shared<onaccess::Guard>(settings, platform::OpenAccessNotifier(options),
                                             decider, reports);
  } catch (const FileError& e) {
    const char* advice = e.error_number() == EPERM
                             ? "run the service with the unit's on-access drop-in (see KXFSSvc(8))"
                             : "name existing folders in [onaccess] paths";
    throw Error(std::string("[onaccess]: ") + e.what() + "; " + advice +
                " or leave [onaccess] paths empty");
  }
}

// Nothing of the service's goes to standard output, but libraries it reads
// hostile files with print there (libytnef: a line for each fault of a
// damaged winmail.dat), so that a file could fill the journal or block on a
// pipe no one reads: from the start of serving it goes to /dev/null.
void DiscardStandardOutput() {
  std::fflush(stdout);
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null < 0) return;
  ::dup2(null, STDOUT_FILENO);
  ::close(null);
}

int Run(const std::string& config_path, SignalWatcher& signal_watcher) {
  const auto load_started = std::chrono::steady_clock::now();
  DiscardStandardOutput();
  const platform::Settings settings = platform::Settings::LoadFile(config_path);
  // A pattern abandoned at its match limit is a warning of the service's own.
  matching::DefaultRegexCache().SetLogSink(Warn);
  // [service] once, before anything is built from it.
  ServiceSettings service_settings = ServiceSettings::Read(settings, platform::ExecutableFolder());
  const onaccess::OnAccessSettings onaccess_settings = onaccess::OnAccessSettingsFrom(settings);
  // Every connection holds descriptors: as many as the hard limit allows,
  // and no more connections than they serve, so that a fresh client is
  // never left unaccepted for want of one.
  const platform::DescriptorLimit descriptors = platform::RaiseDescriptorLimit();
  if (descriptors.soft > 0) {
    const int fit = service_settings.ConnectionsThatFit(descriptors.soft);
    if (fit < service_settings.max_connections) {
      Warn("[service] max_connections " + std::to_string(service_settings.max_connections) +
           " needs " +
           std::to_string(service_settings.max_connections * kDescriptorsPerConnection +
                          kReservedDescriptors) +
           " descriptors, the limit is " + std::to_string(descriptors.soft) + ": serving " +
           std::to_string(fit) +
           " at once; raise the limit (LimitNOFILE in the unit, ulimit -n) or lower "
           "max_connections");
      service_settings.max_connections = fit;
    }
  }

  // Without its keys the service can do nothing: it says so before the
  // registry is read or written.
  TKXScannerService::RequireKeys(settings);
  // A save cut short (the process killed, the machine down) leaves its
  // temporary file beside the registry; nothing else would remove it.
  for (const std::string& stale :
       platform::RemoveStaleTemporaryFiles(service_settings.registry_file)) {
    std::cerr << std::string(LevelPrefix(LogLevel::kInfo)) + kApplicationTitle + ": removed " +
                     stale + ", left by a registry save that was cut short\n";
  }
  RegistrySaveFailures save_failures;
  platform::RegistryFileStore registry(service_settings.registry_file,
                                       platform::MachineBits(settings));
  // Each reason already says what becomes of the file.
  if (registry.load_error()) Warn(*registry.load_error());
  registry.SetSaveFailureReporter(
      [&save_failures](const std::string& line) { save_failures.Tell(line); });
  system::RegisterServiceEventSource(registry);
  ProcessTables tables;
  tables.InitConfig(registry);
  web::InitializeMachineIdentity([&registry] {
    return system::ReadRegistryText(registry, platform::RegistryRoot::kLocalMachine,
                                    "\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\", "ProductId",
                                    32)
        .value_or("");
  });
  const platform::MachineProfile profile = platform::MachineProfile::Load(settings, registry);
  const std::unique_ptr<platform::FileSystem> fs = platform::NewWindowsFileSystem(profile);
  tables.InitPaths(registry, profile);
  system::ConfigManager().SetProductName(system::kProductName);

  ServiceEnvironment env;
  env.settings = &settings;
  env.service = service_settings;
  env.fs = fs.get();
  env.clock = &platform::SystemClock();
  env.warn = Warn;
  env.fail = [](std::string_view text) {
    std::cerr << std::string(LevelPrefix(LogLevel::kError)) + kApplicationTitle + ": " +
                     std::string(text) + "\n"
              << std::flush;
  };
  TKXScannerService service(
      env, [](std::string_view status) { Notify("STATUS=" + std::string(status)); });
  service.ServiceCreate();

  web::TFileScanHTTPDaemon& listener = *service.Listener();
  std::optional<RegistrySaveFailures::Listening> told_on_log(std::in_place, save_failures,
                                                             listener);
  const uint16_t port = listener.WaitForListening();
  // On-access scanning, once the scans it asks for can be answered. The
  // status page holds the guard too: a request reading it may outlive the
  // shutdown's reset below.
  onaccess::DaemonDecider decider(listener);
  std::shared_ptr<onaccess::Guard> guard;
  if (onaccess_settings.enabled()) guard = StartOnAccess(onaccess_settings, decider, listener);
  listener.SetPage(onaccess::kStatusPage, [guard] {
    return guard ? guard->StatusText() : std::string(onaccess::kOffStatus);
  });
  const double load_seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - load_started).count();
  std::ostringstream summary;
  summary << kApplicationTitle << ": ";
  if (port != 0) {
    summary << "listening on " << listener.options().bind_address << ":" << port;
  } else {
    summary << "NOT listening (port " << listener.Port() << " could not be bound; see "
            << listener.options().log_file << ")";
  }
  const rules::TVornakFileChecker& checker = listener.Checker();
  const auto rules = checker.CurrentRules();
  summary << "; " << rules->FileCount() << " rule lines, " << rules->ProductCount() << " products, "
          << rules->Hosts().Count() << " host rules, whitelists " << checker.PosOSRecordCount()
          << " + " << checker.PosSystemRecordCount() << " records";
  summary.setf(std::ios::fixed);
  summary.precision(2);
  summary << ", " << lassh::LasshRecordCount() << " LASSH records; loaded in " << load_seconds
          << " s";
  if (guard) {
    summary << "; on-access scanning in " << onaccess::ModeName(onaccess_settings.mode)
            << " mode on " << onaccess_settings.paths.size() << " paths";
  }
  std::cerr << LevelPrefix(LogLevel::kInfo) << summary.str() << std::endl;
  signal_watcher.Running();
  Notify("READY=1\nSTATUS=running");

  std::optional<ShutdownBackstop> backstop;
  service.ServiceExecute([&] {
    const ServiceControl control = signal_watcher.NextControl();
    if (control == ServiceControl::kShutdown) backstop.emplace();
    return control;
  });
  Notify("STOPPING=1");
  if (guard) {
    // Every access waiting is allowed now; the decisions under way end
    // with the scans, which the cancel cuts short.
    guard->Stop();
    listener.SetPage(onaccess::kStatusPage, [] { return std::string(onaccess::kOffStatus); });
    listener.CancelScans();
    guard.reset();
  }
  told_on_log.reset();
  service.ServiceDestroy();
  return 0;
}

}  // namespace

}  // namespace kx::service

int main(int argc, char** argv) {
  using namespace kx::service;
  // The controls arrive as signals: block them in every thread (threads
  // inherit the mask), then let one thread take them from the start.
  const sigset_t signals = ControlSignals();
  ::pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  // A client that goes away mid-reply must not end the process.
  ::signal(SIGPIPE, SIG_IGN);
  kx::platform::ConfigureHeap();
  SignalWatcher signal_watcher;

  CLI::App app{std::string(kDisplayName) + ": answers scan requests over HTTP on loopback.",
               kApplicationTitle};
  std::string config_path;
  app.add_option(
      "--config", config_path,
      std::string("settings file (default: ") + kSettingsFileName + " beside the program)");
  app.set_version_flag("--version", kx::build_info::VersionText(kApplicationTitle,
                                                                kx::build_info::kServiceLibraries));
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e) == 0 ? 0 : kStartupErrorExitCode;
  }
  if (config_path.empty()) config_path = kx::platform::ExecutableFolder() + kSettingsFileName;
  try {
    return Run(config_path, signal_watcher);
  } catch (const kx::Error& e) {
    std::cerr << LevelPrefix(LogLevel::kError) << kApplicationTitle << ": " << e.what() << "\n";
    return kStartupErrorExitCode;
  } catch (const std::exception& e) {
    std::cerr << LevelPrefix(LogLevel::kError) << kApplicationTitle
              << ": start-up failed: " << e.what() << "\n";
    return kStartupErrorExitCode;
  }
}
