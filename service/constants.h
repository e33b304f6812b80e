// Fixed names of the service, each with its reason.
#ifndef KX_SERVICE_CONSTANTS_H_
#define KX_SERVICE_CONSTANTS_H_

#include <chrono>
#include <cstdint>

namespace kx::service {

// The program's name; also the configuration manager's first product name.
inline constexpr char kApplicationTitle[] = "KXFSSvc";
inline constexpr char kDisplayName[] = "Vornak-QMK 2 Scanner Service";

// The settings file looked for beside the program without --config.
inline constexpr char kSettingsFileName[] = "KXFSSvc.conf";

// Below the program folder: the rule files (every *.rdi is loaded; the
// whitelists PosOS.rds and PosSystem.rds stand beside them) and the LASSH
// database.
inline constexpr char kRuleMask[] = "Includes/*.rdi";
inline constexpr char kLasshDatabase[] = "Includes/WDLASSH.rds";

// In the program folder unless [service] check_library and registry say
// otherwise: the check library, and the registry file (a regedit export)
// that stands for the Windows machine's registry.
inline constexpr char kCheckLibraryFile[] = "advcheck.so";
inline constexpr char kRegistryFile[] = "registry.reg";

// The most megabytes the digest store grows to unless [service]
// digest_store_max_mb says otherwise: about 2.5 million entries (an entry
// takes about 100 bytes on disk), more than the files of a large host.
inline constexpr int64_t kDefaultDigestStoreMaxMb = 256;

// How long a shutdown may wait for connections still busy before the process
// exits anyway (code 0). Scans are cancelled at shutdown and end within a read
// piece; only a check library that ignores the cancellation keeps one longer.
// Well inside the 30 s the systemd unit allows a stop (TimeoutStopSec in
// packaging/KXFSSvc.service) before it kills the process, so that the stop
// is still a clean one.
inline constexpr std::chrono::seconds kShutdownBackstop{10};

// Descriptors one connection holds at most while it is served: its socket,
// its thread's wait for connections, and the file its scan reads (an
// archive's member files come and go one at a time).
inline constexpr uint64_t kDescriptorsPerConnection = 3;
// Descriptors kept beside the connections': the listening sockets, the log
// and rule files, the check library, the folder watch, the journal's
// stream, a reload's files.
inline constexpr uint64_t kReservedDescriptors = 64;

// Exit code of a start-up error (unreadable settings, a missing key): a
// service manager should not restart into the same error.
inline constexpr int kStartupErrorExitCode = 2;

}  // namespace kx::service

#endif  // KX_SERVICE_CONSTANTS_H_
