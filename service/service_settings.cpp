/*
 * Turns the [service] keys into one filled struct, then derives from it the listener's options and
 * the number of connections a descriptor limit can carry. Reading settles the program folder
 * first, because the default paths of the log file, check library and registry file are built from
 * it. The first malformed value ends the reading with an exception, so a caller gets a complete
 * struct or none.
 */
#include "service/service_settings.h"

#include <algorithm>
#include <filesystem>

#include "platform/error.h"
#include "platform/file_system.h"
#include "platform/socket.h"
#include "scan/constants.h"
#include "service/constants.h"
#include "web/scan_constants.h"

namespace kx::service {
namespace {

constexpr std::string_view kSection = "service";

// An empty folder becomes "/", and a slash already at the end is not doubled.
std::string WithSlash(std::string folder) {
  if (folder.empty() || folder.back() != '/') folder += '/';
  return folder;
}

}  // namespace

ServiceSettings ServiceSettings::Read(const platform::Settings& settings,
                                      const std::string& default_home) {
  ServiceSettings s;
  // The log file's default joins the folder as written, as it always has.
  const std::string home_as_written = settings.GetString(kSection, "home", default_home);
  s.home = WithSlash(home_as_written);

  s.bind_address = settings.GetString(kSection, "bind", web::kDefaultBindAddress);
  if (!platform::IsIPv4Address(s.bind_address)) {
    throw SettingsError("setting [service] bind in " + settings.source() +
                        " must be a dotted IPv4 address such as 127.0.0.1");
  }
  // An absent key leaves the optional empty, distinct from a written 0; the range check keeps the
  // narrowing to 16 bits lossless.
  if (settings.Get(kSection, "port")) {
    s.port = static_cast<uint16_t>(settings.RequireInt(kSection, "port", 0, 65535));
  }
  s.log_file = settings.GetString(
      kSection, "log_file", (std::filesystem::path(home_as_written) / web::kLogFileName).string());
  s.max_connections = static_cast<int>(
      settings.GetInt(kSection, "max_connections", web::kDefaultMaxConnections, 1, 1000000));
  s.local_socket = settings.GetString(kSection, "local_socket", "");

  s.digest_cache_entries = static_cast<size_t>(
      settings.GetInt(kSection, "digest_cache",
                      static_cast<int64_t>(scan::kDefaultDigestCacheEntries), 0, int64_t{1} << 32));
  s.digest_store = settings.GetString(kSection, "digest_store", "");
  s.digest_store_max_mb = static_cast<uint64_t>(settings.GetInt(
      kSection, "digest_store_max_mb", kDefaultDigestStoreMaxMb, 1, int64_t{1} << 20));
  s.background_reload = settings.GetBool(kSection, "background_reload", false);
  s.reload_whitelists = settings.GetBool(kSection, "reload_whitelists", false);
  s.stream_max_bytes = settings.GetInt(kSection, "stream_max_bytes", web::kDefaultStreamMaxBytes, 0,
                                       int64_t{1} << 62);
  s.caller_check = settings.GetBool(kSection, "caller_check", true);
  s.scan_time_limit_seconds = settings.GetInt(
      kSection, "scan_time_limit", scan::kDefaultScanTimeLimitSeconds, 0, int64_t{1} << 31);

  // The default is filled in afterwards rather than passed to GetString, so a key written without
  // a value gets it too.
  s.check_library = settings.GetString(kSection, "check_library", "");
  if (s.check_library.empty()) s.check_library = platform::PathInFolder(s.home, kCheckLibraryFile);
  s.registry_file = settings.GetString(kSection, "registry", "");
  if (s.registry_file.empty()) s.registry_file = platform::PathInFolder(s.home, kRegistryFile);
  return s;
}

// For 1024 descriptors, 1024 - 64 leaves 960, and 960 / 3 gives 320 connections, unless
// max_connections is lower.
int ServiceSettings::ConnectionsThatFit(uint64_t descriptors) const {
  // Below the reserve the unsigned subtraction would wrap to a huge count, so the room is 0 there.
  const uint64_t room = descriptors > kReservedDescriptors ? descriptors - kReservedDescriptors : 0;
  const uint64_t fit = std::max<uint64_t>(room / kDescriptorsPerConnection, 1);
  return static_cast<int>(std::min<uint64_t>(fit, static_cast<uint64_t>(max_connections)));
}

// Passes max_connections as configured; a caller that wants it held to the descriptor limit
// applies ConnectionsThatFit itself.
web::ServerOptions ServiceSettings::ServerOptions() const {
  web::ServerOptions options;
  options.home = home;
  options.bind_address = bind_address;
  options.port = port;
  options.log_file = log_file;
  options.max_connections = max_connections;
  options.local_socket = local_socket;
  return options;
}

}  // namespace kx::service
