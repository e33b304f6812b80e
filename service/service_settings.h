// The [service] section of the settings: every key read there, by the
// service and by the tools that reach it, read in one place with its
// default, and handed on as plain values (a path, a number, the listener's
// options) to the libraries below, none of which reads [service] itself.
//
// A value; read it once, then share it read-only across threads.
#ifndef KX_SERVICE_SERVICE_SETTINGS_H_
#define KX_SERVICE_SERVICE_SETTINGS_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/settings.h"
#include "web/brxWebThreads.h"

namespace kx::service {

struct ServiceSettings {
  // Program folder (home), ending in "/"; default: the `default_home` given
  // to Read (the executable's folder). The rule files are below
  // <home>Includes/.
  std::string home;
  // The registry file (registry); default <home>registry.reg.
  std::string registry_file;
  // The check library (check_library); default <home>advcheck.so.
  std::string check_library;

  // The listener: bind (a dotted IPv4 address), port (0 to 65535; unset:
  // the service's default port), log_file (default <home>KXUpdate.log),
  // max_connections (1 to 1000000) and local_socket (empty: none).
  std::string bind_address;
  std::optional<uint16_t> port;
  std::string log_file;
  int max_connections = 0;
  std::string local_socket;

  // The scans: digest_cache (0 to 2^32 entries), background_reload,
  // reload_whitelists, stream_max_bytes (0 to 2^62), caller_check and
  // scan_time_limit (0 to 2^31 seconds; 0: none).
  size_t digest_cache_entries = 0;
  // digest_store: the file that keeps digests across restarts (empty: none,
  // the default); digest_store_max_mb (1 to 1048576, default 256): the most
  // it grows to.
  std::string digest_store;
  uint64_t digest_store_max_mb = 0;
  bool background_reload = false;
  bool reload_whitelists = false;
  int64_t stream_max_bytes = 0;
  bool caller_check = true;
  int64_t scan_time_limit_seconds = 0;

  // Reads every key above. Throws SettingsError naming the key and the file
  // for a malformed value.
  static ServiceSettings Read(const platform::Settings& settings, const std::string& default_home);

  // The max_connections that `descriptors` (the process's limit) can serve
  // (service/constants.h: kDescriptorsPerConnection each, beside
  // kReservedDescriptors), at least 1.
  int ConnectionsThatFit(uint64_t descriptors) const;

  // The listener's options from the values above (home, bind, port,
  // log_file, max_connections, local_socket).
  web::ServerOptions ServerOptions() const;
};

}  // namespace kx::service

#endif  // KX_SERVICE_SERVICE_SETTINGS_H_
