// For the file checker's tests and the rule reloader's (test only): a
// checker over rule files in a temporary folder, read through the shared
// fake file system, with a recording check library that confirms every
// list holding "YES".
#ifndef KX_RULES_FILE_CHECKER_TEST_FIXTURE_H_
#define KX_RULES_FILE_CHECKER_TEST_FIXTURE_H_

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "digests/digests.h"
#include "digests/hex.h"
#include "platform/file_system.h"
#include "rules/vnqkFileScan.h"
#include "tests/support/fake_check_library.h"
#include "tests/support/fake_clock.h"
#include "tests/support/fake_file_system.h"
#include "tests/support/temp_dir.h"

namespace kx::rules {

inline const std::string kWhitelistKey =
    digests::HexPairsToBytes("0F1E2D3C4B5A69788796A5B4C3D2E1F0", false);

inline IncludeFileKeys TestKeys() {
  return IncludeFileKeys(std::string(40, '\x11'), std::string(40, '\x22'), 7, 0x20);
}

inline std::string JoinLines(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& line : lines) text += line + "\r\n";
  return text;
}

class FileChecker : public ::testing::Test {
 protected:
  FileChecker() { fs_.descending_listings = true; }

  std::string Includes() const { return dir_.path() + "/Includes/"; }
  std::string Scan(std::string_view name) const {
    return dir_.path() + "/scan/" + std::string(name);
  }
  void WriteRules(std::string_view name, const std::vector<std::string>& lines) {
    dir_.Write("Includes/" + std::string(name), JoinLines(lines));
  }
  std::string WriteScanned(std::string_view name, std::string_view content) {
    return dir_.Write("scan/" + std::string(name), content);
  }

  // "<$SCAN>" stands for the folder of the scanned files.
  PathExpander Expander() const {
    return [scan = dir_.path() + "/scan"](std::string_view text) {
      std::string out(text);
      for (size_t at; (at = out.find("<$SCAN>")) != std::string::npos;) out.replace(at, 7, scan);
      return out;
    };
  }

  std::unique_ptr<TVornakFileChecker> MakeChecker(bool use_alternative = true,
                                                  bool with_library = true,
                                                  bool with_md5_entry = false) {
    FileCheckerOptions options;
    options.rule_mask = Includes() + "*.rdi";
    options.use_alternative = use_alternative;
    options.write_counter = [this](std::string_view name, int32_t value) {
      counters_.emplace_back(name, value);
    };
    options.expand_path = Expander();
    options.reload_whitelists = reload_whitelists_;
    library_ = nullptr;
    if (with_library) {
      auto library = std::make_unique<testing::RecordingCheckLibrary>(true, true, with_md5_entry);
      library_ = library.get();
      library_->answer = [](const std::string&, const std::string& params) {
        return params.find("YES") != std::string::npos;
      };
      options.library = std::move(library);
    }
    auto checker = std::make_unique<TVornakFileChecker>(fs_, clock_, TestKeys(), kWhitelistKey,
                                                        std::move(options));
    checker->SetScannerId(2);
    return checker;
  }

  // The subject of a scanned file as the service makes it.
  ScanSubject Subject(const std::string& path) const {
    return ScanSubject::OfFile({path, path}, digests::DigestFile(path));
  }

  testing::TempDir dir_;
  // The host's files, with folder listings in descending name order (so a
  // test sees that the listing's order is followed, not the names'), sizes
  // that a test may pretend and reads that fail on demand.
  testing::FakeFileSystem fs_{platform::NewNativeFileSystem()};
  testing::FakeClock clock_;
  testing::RecordingCheckLibrary* library_ = nullptr;  // owned by the checker
  std::vector<std::pair<std::string, int32_t>> counters_;
  bool reload_whitelists_ = false;
};

}  // namespace kx::rules

#endif  // KX_RULES_FILE_CHECKER_TEST_FIXTURE_H_
