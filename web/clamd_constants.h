// The texts and bounds of clamd's protocol as the service speaks it
// (web/clamd_protocol.h, web/clamd_listener.h).
#ifndef KX_WEB_CLAMD_CONSTANTS_H_
#define KX_WEB_CLAMD_CONSTANTS_H_

#include <cstddef>

namespace kx::web::clamd {

// Longest command line, its argument (a path) included.
inline constexpr size_t kMaxCommandBytes = 8192;
// A detection whose rule names no product.
inline constexpr char kUnnamedDetection[] = "Unnamed";
// clamd's answer for a path that names nothing (and, here, for one the
// caller may not see).
inline constexpr char kMissingFileError[] = "File path check failure: No such file or directory.";
inline constexpr char kNotScannedPrefix[] = "Not scanned: ";
inline constexpr char kPong[] = "PONG";
// VERSION's answer starts so; the build's version and the products of the
// rules in use follow, "/" between them, where clamd names its own version
// and its database's.
inline constexpr char kVersionPrefix[] = "KXFSSvc ";
inline constexpr char kCommandList[] =
    "| COMMANDS: SCAN CONTSCAN MULTISCAN ALLMATCHSCAN INSTREAM FILDES VERSION VERSIONCOMMANDS "
    "PING STATS IDSESSION END RELOAD SHUTDOWN";
inline constexpr char kUnknownCommand[] = "UNKNOWN COMMAND";
inline constexpr char kStreamLimit[] =
    "INSTREAM size limit exceeded (the limit of [service] stream_max_bytes)";
inline constexpr char kStreamCut[] = "INSTREAM stream cut short or stalled";
inline constexpr char kNotOnTcp[] = "FILDES works on the local socket only";
inline constexpr char kNoDescriptor[] = "FILDES: no file descriptor received";
inline constexpr char kRestricted[] = "only root and the service's own user may send this command";
inline constexpr char kNotInSession[] = "Command invalid inside IDSESSION";
inline constexpr char kNeedsPrefix[] = "Command needs the n or z prefix";
inline constexpr char kReloading[] = "RELOADING";
inline constexpr char kShuttingDown[] = "SHUTTING DOWN";
inline constexpr char kBusy[] = "too many connections, try again later";
// Longest wait for a whole command, and for the next command of a session.
inline constexpr int kCommandDeadlineMs = 30000;
// Longest wait for the next piece of an INSTREAM stream.
inline constexpr int kChunkWaitMs = 30000;
// Commands one session may send.
inline constexpr size_t kMaxSessionCommands = 100000;
// Default connections served at once.
inline constexpr int kDefaultMaxClamdConnections = 64;
// The local socket's mode: every local user may connect; callers' rights
// decide what each is told.
inline constexpr unsigned kClamdSocketMode = 0666;

}  // namespace kx::web::clamd

#endif  // KX_WEB_CLAMD_CONSTANTS_H_
