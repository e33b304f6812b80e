// The check library as the file checker sees it: two optional entry points,
// and an optional faster form of the second for callers that know the MD5.
//
// The real one owns the loaded advcheck.so; tests use fakes that record their
// calls. Calls may come from any thread, several at once: the library does
// its own locking.
#ifndef KX_RULES_ADVANCED_CHECK_LIBRARY_H_
#define KX_RULES_ADVANCED_CHECK_LIBRARY_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "digests/digests.h"

namespace kx::rules {

// What a look at a file tells, for the version whose bytes a caller hands
// the library (KxFileFacts in rules/advcheck_abi.h).
struct CheckedFileFacts {
  digests::FileVersion version;  // size, times, device, inode
  uint32_t mode = 0;             // st_mode
  // The bytes lie in no folder (an archive's member): nothing is beside them.
  bool in_no_folder = false;
};

// How a check library treats a parameter name; the values are the codes of
// AdvancedCheckParameterSupport (rules/advcheck_abi.h).
enum class ParameterSupport : int {
  kUnknown = 0,      // not a name it knows: a list holding it never matches
  kEvaluated = 1,    // tested against the file or the machine
  kSkipped = 2,      // accepted and skipped: holds for every file
  kUnsupported = 3,  // known but not evaluated: a list holding it never matches
};

class AdvancedCheckLibrary {
 public:
  virtual ~AdvancedCheckLibrary() = default;

  virtual bool HasAdvancedCheck() const = 0;
  virtual bool HasAdvancedCheckEx() const = 0;
  // REQUIRES: the matching Has... is true.
  virtual bool AdvancedCheck(const std::string& file, const std::string& params) = 0;
  virtual bool AdvancedCheckEx(const std::string& file, const std::string& params,
                               uint8_t scanner_id) = 0;
  // AdvancedCheckEx with the MD5 of the whole file already known (32
  // hexadecimal digits): same answer, but the library need not read the
  // file for the digest. Optional; without it callers use AdvancedCheckEx.
  // REQUIRES: HasAdvancedCheckExWithMd5().
  virtual bool HasAdvancedCheckExWithMd5() const { return false; }
  virtual bool AdvancedCheckExWithMd5(const std::string& file, const std::string& params,
                                      uint8_t scanner_id, const std::string& /*md5_hex*/) {
    return AdvancedCheckEx(file, params, scanner_id);
  }
  // AdvancedCheckExWithMd5 with the file's whole content as well, which the
  // library may read instead of the file. Optional.
  // REQUIRES: HasAdvancedCheckExWithContent().
  virtual bool HasAdvancedCheckExWithContent() const { return false; }
  virtual bool AdvancedCheckExWithContent(const std::string& file, const std::string& params,
                                          uint8_t scanner_id, const std::string& md5_hex,
                                          std::string_view /*content*/) {
    return AdvancedCheckExWithMd5(file, params, scanner_id, md5_hex);
  }
  // AdvancedCheckExWithContent with the file's metadata as well, so that
  // the library looks at nothing by `file` (which need not name a file: it
  // is the path that name checks test). `md5_hex` may be null. Optional.
  // REQUIRES: HasAdvancedCheckExWithFacts().
  virtual bool HasAdvancedCheckExWithFacts() const { return false; }
  virtual bool AdvancedCheckExWithFacts(const std::string& file, const std::string& params,
                                        uint8_t scanner_id, const std::string* md5_hex,
                                        std::string_view content,
                                        const CheckedFileFacts& /*facts*/) {
    return md5_hex != nullptr
               ? AdvancedCheckExWithContent(file, params, scanner_id, *md5_hex, content)
               : AdvancedCheckEx(file, params, scanner_id);
  }
  // Hands the library the service's settings file, once, before the first
  // check. Does nothing when the library has no configuration entry point;
  // a library that cannot use the file keeps its defaults (and says why).
  virtual void Configure(const std::string& /*settings_file*/) {}
  // Tells the library to cut every check short from now on: checks under
  // way and later ones answer false at the next piece of a file they read.
  // For a service that shuts down. Does nothing when the library has no
  // cancel entry point.
  virtual void Cancel() {}
  // How the library treats the parameter `name`; none when it cannot say
  // (no AdvancedCheckParameterSupport entry point, or an answer outside
  // ParameterSupport). For rule authors' tools; the service never asks.
  virtual std::optional<ParameterSupport> SupportOf(const std::string& /*name*/) const {
    return std::nullopt;
  }
  // Whether the library's answer for the parameter `name` rests on the
  // checked file alone (AdvancedCheckParameterScope); false also when it
  // cannot say (no such entry point, or no answer).
  virtual bool DependsOnTheFileAlone(const std::string& /*name*/) const { return false; }
};

// Loads the library at a host path and looks up both entry points once.
// nullptr when it does not load (the reason in *error when given); a library
// that loads but exports neither entry point is returned all the same.
std::unique_ptr<AdvancedCheckLibrary> LoadAdvancedCheckLibrary(const std::string& native_path,
                                                               std::string* error = nullptr);

}  // namespace kx::rules

#endif  // KX_RULES_ADVANCED_CHECK_LIBRARY_H_
