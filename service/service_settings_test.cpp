/*
 * Pins what the settings reader returns for an empty configuration, for written keys and for
 * malformed ones, and how many connections fit a descriptor limit. Settings are parsed from text
 * in memory under a made-up source name, so no configuration file is needed. The expected defaults
 * are written out as literals rather than taken from the constants, so changing a default fails
 * here until the test is changed too.
 */
#include "service/service_settings.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/error.h"

namespace kx::service {
namespace {

TEST(ServiceSettings, DefaultsFollowTheProgramFolder) {
  // The settings are empty and the folder has no trailing slash, so every value below is a default
  // and the paths show the slash being added.
  const ServiceSettings d = ServiceSettings::Read(platform::Settings(), "/opt/kx");
  EXPECT_EQ(d.home, "/opt/kx/");
  EXPECT_EQ(d.registry_file, "/opt/kx/registry.reg");
  EXPECT_EQ(d.check_library, "/opt/kx/advcheck.so");
  EXPECT_EQ(d.bind_address, "127.0.0.1");
  EXPECT_FALSE(d.port.has_value());
  EXPECT_EQ(d.log_file, "/opt/kx/KXUpdate.log");
  EXPECT_EQ(d.max_connections, 512);
  EXPECT_EQ(d.local_socket, "");
  EXPECT_EQ(d.digest_cache_entries, 131072u);
  EXPECT_EQ(d.digest_store, "");  // off
  EXPECT_EQ(d.digest_store_max_mb, 256u);
  EXPECT_FALSE(d.background_reload);
  EXPECT_FALSE(d.reload_whitelists);
  EXPECT_EQ(d.stream_max_bytes, 100 * 1024 * 1024);
  EXPECT_TRUE(d.caller_check);
  EXPECT_EQ(d.scan_time_limit_seconds, 120);

  const web::ServerOptions server = d.ServerOptions();
  EXPECT_EQ(server.bind_address, "127.0.0.1");
  EXPECT_EQ(server.log_file, "/opt/kx/KXUpdate.log");
  EXPECT_EQ(server.max_connections, 512);
}

TEST(ServiceSettings, ConnectionsFitTheDescriptorLimit) {
  ServiceSettings s;
  // Set by hand because a fresh struct holds 0, which would cap every result at 0.
  s.max_connections = 512;
  // 1600 is the smallest limit that reaches the cap: (1600 - 64) / 3 = 512. At 64 nothing is left
  // beside the reserve and 0 lies below it; both still give 1.
  const struct {
    uint64_t descriptors;
    int fit;
  } cases[] = {
      {1024, 320},  // systemd's default soft limit
      {1600, 512}, {1000000, 512}, {64, 1}, {0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.descriptors);
    EXPECT_EQ(s.ConnectionsThatFit(c.descriptors), c.fit);
  }
}

// The written values differ from the defaults, so a key that was ignored would show up as its
// default.
TEST(ServiceSettings, EveryKeyAsWritten) {
  const ServiceSettings s = ServiceSettings::Read(
      platform::Settings::Parse(
          "[service]\nhome = /srv/kx\nbind = 0.0.0.0\nport = 8080\nmax_connections = 3\n"
          "local_socket = /run/kx.sock\ndigest_cache = 0\nbackground_reload = yes\n"
          "reload_whitelists = true\n"
          "stream_max_bytes = 1000\ncaller_check = off\nregistry = /etc/kx/machine.reg\n"
          "check_library = /usr/lib/kx/advcheck.so\ndigest_store = /srv/kx/digests.lmdb\n"
          "digest_store_max_mb = 64\n",
          "test.conf"),
      "/opt/kx");
  EXPECT_EQ(s.home, "/srv/kx/");
  EXPECT_EQ(s.bind_address, "0.0.0.0");
  // Compares the optional with a plain number; an empty optional would be unequal, so this also
  // proves that the port is set.
  EXPECT_EQ(s.port, 8080);
  // No log_file is written above, so its default must follow the configured home and not the
  // /opt/kx passed to Read.
  EXPECT_EQ(s.log_file, "/srv/kx/KXUpdate.log");
  EXPECT_EQ(s.max_connections, 3);
  EXPECT_EQ(s.local_socket, "/run/kx.sock");
  EXPECT_EQ(s.digest_cache_entries, 0u);
  EXPECT_EQ(s.digest_store, "/srv/kx/digests.lmdb");
  EXPECT_EQ(s.digest_store_max_mb, 64u);
  EXPECT_TRUE(s.background_reload);
  EXPECT_TRUE(s.reload_whitelists);
  EXPECT_EQ(s.stream_max_bytes, 1000);
  EXPECT_FALSE(s.caller_check);
  EXPECT_EQ(s.registry_file, "/etc/kx/machine.reg");
  EXPECT_EQ(s.check_library, "/usr/lib/kx/advcheck.so");
  // Needs a reading of its own, since the one above leaves log_file out to show its default.
  EXPECT_EQ(ServiceSettings::Read(
                platform::Settings::Parse("[service]\nlog_file = /var/log/kx.log\n", "t"), "/x")
                .log_file,
            "/var/log/kx.log");
  // An empty path falls back to the program folder's file.
  EXPECT_EQ(ServiceSettings::Read(
                platform::Settings::Parse("[service]\nregistry =\ncheck_library =\n", "t"), "/x/")
                .registry_file,
            "/x/registry.reg");
}

// Each case has a single bad line, so the error can only come from that key. The upper bounds in
// the messages are the shifted limits written out, such as 2^32 = 4294967296 for digest_cache.
TEST(ServiceSettings, MalformedValuesNameTheKeyAndTheFile) {
  const struct {
    const char* line;
    const char* message;
  } cases[] = {
      {"bind = localhost",
       "setting [service] bind in t must be a dotted IPv4 address such as 127.0.0.1"},
      {"port = 70000", "setting [service] port in t must be a decimal number from 0 to 65535"},
      {"port = x", "setting [service] port in t must be a decimal number from 0 to 65535"},
      {"max_connections = 0",
       "setting [service] max_connections in t must be a decimal number from 1 to 1000000"},
      {"digest_cache = -1",
       "setting [service] digest_cache in t must be a decimal number from 0 to 4294967296"},
      {"digest_store_max_mb = 0",
       "setting [service] digest_store_max_mb in t must be a decimal number from 1 to 1048576"},
      {"caller_check = maybe", "setting [service] caller_check in t must be true or false"},
      {"scan_time_limit = -1",
       "setting [service] scan_time_limit in t must be a decimal number from 0 to 2147483648"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    try {
      ServiceSettings::Read(
          platform::Settings::Parse(std::string("[service]\n") + c.line + "\n", "t"), "/x");
      // Reached only when Read accepts the bad value; without it such a case would pass unnoticed.
      // The failure is not fatal, so the remaining cases still run.
      ADD_FAILURE() << "no error";
    } catch (const SettingsError& e) {
      // The whole text is compared, so rewording a message or moving a limit fails here.
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

}  // namespace
}  // namespace kx::service
