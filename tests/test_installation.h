// A complete installation of the service in a temporary folder, for the
// tests that run the real program: rules that the stand-in check library
// confirms when a rule's parameters are the scanned file's path (the word
// "md5" in the path makes them content parameters), a whitelist, a LASSH
// database and a registry with a product id.
//
//   Installation install;
//   ServiceProcess service(install.config_, install.dir_.path() + "/stderr.txt");
#ifndef KX_TESTS_TEST_INSTALLATION_H_
#define KX_TESTS_TEST_INSTALLATION_H_

#include <string>
#include <vector>

#include "rules/brxIncludeFile.h"
#include "tests/support/temp_dir.h"

namespace kx::testing {

// The key settings of the installation, as [keys] holds them.
inline const std::string kContainerTable(80, '3');
inline const std::string kLineTable(80, 'C');
inline const std::string kWhitelistKey = "00112233445566778899AABBCCDDEEFF";
inline const std::string kLasshKey = "0A1B2C3D4E";
inline const std::string kProductId = "55274-OEM-0011903-00102";
// The one code of the LASSH database, with status "B".
inline constexpr char kLasshCode[] = "0123456789ABCDEF0123456789ABCDEF";

// The include-file keys the settings above stand for.
rules::IncludeFileKeys TestKeys();

// How many times longer a test waits for the service: sanitized builds run
// several times slower (thread checking the most), and a wait that bounds
// how quickly something must happen is widened by this much, never dropped.
constexpr int SanitizerWaitFactor() {
#if defined(__SANITIZE_THREAD__)
  return 10;
#elif defined(__SANITIZE_ADDRESS__)
  return 3;
#else
  return 1;
#endif
}

class Installation {
 public:
  // Lays out the installation; config_ names settings without extras.
  Installation();

  // A settings file; `extra` is added to [service] (and may open sections
  // of its own). `check_library`: a host path, else the stand-in.
  std::string WriteSettings(const std::string& extra, bool with_keys = true,
                            const std::string& check_library = "") const;

  // The rule file lines the installation starts with.
  std::vector<std::string> RuleLines() const;

  TempDir dir_;
  std::string home_, config_;
  // Samples: detected in full, detected as suspicious, clean, whitelisted.
  std::string detect_, suspicious_, clean_, listed_, suspicious_line_;
};

}  // namespace kx::testing

#endif  // KX_TESTS_TEST_INSTALLATION_H_
