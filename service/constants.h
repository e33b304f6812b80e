// Fixed names of the service, each with its reason.
#ifndef KX_SERVICE_CONSTANTS_H_
#define KX_SERVICE_CONSTANTS_H_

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

// Exit code of a start-up error (unreadable settings, a missing key): a
// service manager should not restart into the same error.
inline constexpr int kStartupErrorExitCode = 2;

}  // namespace kx::service

#endif  // KX_SERVICE_CONSTANTS_H_
