/*
 * Fills an installation's Includes folder with a small rule container and a hash whitelist,
 * encoded with the caller's keys. `home` is joined to the file names as it is, so it must end in a
 * slash.
 */
#include "tests/support/real_check_rules.h"

#include "archives/test_archive_writer.h"
#include "digests/digests.h"
#include "digests/hex.h"
#include "rules/brxHashTree.h"

namespace kx::testing {

std::string WriteRealCheckRules(const std::string& home, const std::string& marker,
                                const rules::IncludeFileKeys& keys,
                                const std::string& whitelist_key_hex) {
  // Adjacent literals without a comma join, so this list holds four lines: a name line and a rule
  // line for each rule.
  rules::WriteContainerFile(
      home + "Includes/main.rdi",
      {":: EICAR-Test-File",
       "0x00E1CA00:File:\"EICAR test file\",\"<$WINDIR>\\eicar.com\","
       "\"filesize=68,md5=44D88612FEA8A8F36DE82E1278ABB02F\"",
       ":: Test.Marker",
       "0x00000AAA:File:\"Marker\",\"<$WINDIR>\\marker.txt\",\"filesize<=1000,textinstream=" +
           marker + "\""},
      keys);
  // The whitelist gets the digest of exactly these bytes, which is why they are returned for the
  // test to use.
  std::string listed =
      archives::testing::WriteTestArchive("zip", "", {{"eicar.com", archives::testing::kEicar}});
  rules::WriteHashTreeFile(
      home + "Includes/PosOS.rds",
      {digests::DigestStringMD5(listed), digests::DigestStringMD5(ListedMarkerText(marker))},
      digests::HexPairsToBytes(whitelist_key_hex, false));
  return listed;
}

std::string ListedMarkerText(const std::string& marker) { return "known good " + marker + "\n"; }

}  // namespace kx::testing
