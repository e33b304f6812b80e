// Rules and a whitelist for tests that run the service with the real check
// library (archive and stream scans end to end), written into an
// installation's Includes/ folder with the installation's keys.
#ifndef KX_TESTS_SUPPORT_REAL_CHECK_RULES_H_
#define KX_TESTS_SUPPORT_REAL_CHECK_RULES_H_

#include <string>

#include "rules/brxIncludeFile.h"

namespace kx::testing {

// Writes <home>Includes/main.rdi with two rules: EICAR-Test-File (id
// 00E1CA00) by its size and MD5, and Test.Marker (id 00000AAA) by a search
// for `marker` in files up to 1000 bytes; and <home>Includes/PosOS.rds
// listing one zip that holds EICAR, whose bytes it returns, and
// ListedMarkerText(marker), which Test.Marker detects.
// `whitelist_key_hex` is [keys]' whitelist key. Throws on a write error.
std::string WriteRealCheckRules(const std::string& home, const std::string& marker,
                                const rules::IncludeFileKeys& keys,
                                const std::string& whitelist_key_hex);

// A text holding `marker` whose MD5 the whitelist lists.
std::string ListedMarkerText(const std::string& marker);

}  // namespace kx::testing

#endif  // KX_TESTS_SUPPORT_REAL_CHECK_RULES_H_
