/*
 * Lays out a folder the real service can start from: samples, rules, whitelist, LASSH database,
 * registry text and settings. The keys appear twice, as bytes that encode the Includes files here
 * and as text in the [keys] section, so both sides must change together.
 */
#include "tests/test_installation.h"

#include <algorithm>

#include "digests/digests.h"
#include "digests/hex.h"
#include "lassh/brxLassh.h"
#include "platform/file_system.h"
#include "rules/brxHashTree.h"

namespace kx::testing {

rules::IncludeFileKeys TestKeys() {
  // These must equal the [keys] text: 80 characters '3' are the hex of 40 bytes 0x33, 80
  // characters 'C' that of 40 bytes 0xCC, and 11 and 5A stand in WriteSettings.
  return rules::IncludeFileKeys(std::string(40, '\x33'), std::string(40, '\xCC'), 11, 0x5A);
}

Installation::Installation() {
  home_ = dir_.path() + "/";
  detect_ = dir_.Write("samples/md5-detect.bin", "detect me");
  suspicious_ = dir_.Write("samples/md5-suspicious.bin", "suspicious");
  clean_ = dir_.Write("samples/clean.txt", "nothing here");
  listed_ = dir_.Write("samples/listed.txt", "a system file");
  dir_.MakeDir("Includes");
  dir_.MakeDir("drive_c/Windows");
  // The parameter is the sample's path, but the file name is other.exe where the sample is
  // md5-suspicious.bin; the rule for detect_ agrees in both. RuleLines reads this member, so it is
  // set before the container is written.
  suspicious_line_ = "File:\"<$FILE_DATA>\",\"<$WINDIR>\\other.exe\",\"" + suspicious_ + "\"";
  rules::WriteContainerFile(home_ + "Includes/main.rdi", RuleLines(), TestKeys());
  // The digest is of the text written to listed.txt above; change both together.
  rules::WriteHashTreeFile(home_ + "Includes/PosOS.rds",
                           {digests::DigestStringMD5("a system file")},
                           digests::HexPairsToBytes(kWhitelistKey, false));
  lassh::LasshKey key{};
  // std::copy checks no bounds, so the decoded key must fit LasshKey: the 10 hex digits give 5
  // bytes. The same holds for the code below, whose 32 digits give 16.
  const std::string key_bytes = digests::HexPairsToBytes(kLasshKey, false);
  std::copy(key_bytes.begin(), key_bytes.end(), key.begin());
  lassh::LasshRecord record;
  const std::string code = digests::HexPairsToBytes(kLasshCode, false);
  std::copy(code.begin(), code.end(), record.code.begin());
  record.status = 'B';
  platform::WriteFileAtomic(home_ + "Includes/WDLASSH.rds",
                            lassh::EncodeLasshDatabase({record}, key));
  // The file doubles its backslashes inside quoted values, so the four in the SystemRoot literal
  // become two there and stand for one.
  dir_.Write("registry.reg",
             "Windows Registry Editor Version 5.00\r\n\r\n"
             "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion]\r\n"
             "\"ProductId\"=\"" +
                 kProductId +
                 "\"\r\n\r\n"
                 "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion]\r\n"
                 "\"SystemRoot\"=\"C:\\\\Windows\"\r\n");
  config_ = WriteSettings("");
}

std::vector<std::string> Installation::RuleLines() const {
  return {":: Test.Product", "// {Cat:Trojan}",
          "0x00012345:File:\"<$FILE_DATA>\",\"<$WINDIR>\\md5-detect.bin\",\"" + detect_ + "\"",
          suspicious_line_, "HostRedirect:\"*.evil.test\",\"\",killlocal"};
}

std::string Installation::WriteSettings(const std::string& extra, bool with_keys,
                                        const std::string& check_library) const {
  // `extra` lands between the [service] lines and the [machine] header, so bare settings belong to
  // [service], and a section it opens ends at [machine].
  std::string text = "[service]\nhome = " + dir_.path() + "\nport = 0\ncheck_library = " +
                     (check_library.empty() ? std::string(KX_ADVCHECK_FIXTURE) : check_library) +
                     "\n" + extra + "\n[machine]\ndrive.C = " + dir_.path() + "/drive_c\n";
  if (with_keys) {
    text += "[keys]\ncontainer_key_table = " + kContainerTable +
            "\nline_key_table = " + kLineTable +
            "\nline_scramble_modulus = 11\ncipher_fill_byte = 5A\nhashtree_key = " + kWhitelistKey +
            "\nlassh_key = " + kLasshKey + "\n";
  }
  // The counter is shared by the installations of one test process, so a further settings file
  // gets a new name and config_ stays intact.
  static int count = 0;
  return dir_.Write("KXFSSvc" + std::to_string(count++) + ".conf", text);
}

}  // namespace kx::testing
