// The check library's C entry points (rules/advcheck_abi.h): the only
// symbols advcheck.so exports.
//
// Nothing may leave these functions by exception: each catches everything,
// answers false and reports the failure once per distinct message.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "advcheck/constants.h"
#include "advcheck/evaluator.h"
#include "advcheck/file_facts.h"
#include "advcheck/trace.h"
#include "digests/digests.h"
#include "platform/clock.h"
#include "platform/settings.h"
#include "rules/advcheck_abi.h"

#define KX_ADVCHECK_EXPORT extern "C" __attribute__((visibility("default")))

// The pointer types the checker resolves the symbols to are the types of the
// declarations these definitions must match.
static_assert(std::is_same_v<decltype(&AdvancedCheck), AdvancedCheckFn>);
static_assert(std::is_same_v<decltype(&AdvancedCheckEx), AdvancedCheckExFn>);
static_assert(std::is_same_v<decltype(&AdvancedCheckExWithMd5), AdvancedCheckExWithMd5Fn>);
static_assert(std::is_same_v<decltype(&AdvancedCheckExWithContent), AdvancedCheckExWithContentFn>);
static_assert(std::is_same_v<decltype(&AdvancedCheckExWithFacts), AdvancedCheckExWithFactsFn>);
static_assert(std::is_same_v<decltype(&AdvancedCheckConfigure), AdvancedCheckConfigureFn>);
static_assert(std::is_same_v<decltype(&AdvancedCheckCancel), AdvancedCheckCancelFn>);
static_assert(
    std::is_same_v<decltype(&AdvancedCheckParameterSupport), AdvancedCheckParameterSupportFn>);
static_assert(
    std::is_same_v<decltype(&AdvancedCheckParameterScope), AdvancedCheckParameterScopeFn>);
static_assert(std::is_same_v<decltype(&AdvancedCheckRequest), AdvancedCheckRequestFn>);

namespace kx::advcheck {
namespace {

// The library's process-wide state, built on the first call.
struct Library {
  Library()
      : trace(TraceRequestedByEnvironment()),
        evaluator(ProcessFileFacts(), platform::SystemClock(), trace) {}

  Trace trace;
  Evaluator evaluator;
};

Library& TheLibrary() {
  static Library library;
  return library;
}

void ReportFailure(const char* entry_point, const char* what) {
  const std::string line =
      std::string("advcheck: ") + entry_point + " failed, answering false: " + what;
  try {
    TheLibrary().trace.Once(line, line);
  } catch (...) {
    // Nowhere left to report to.
  }
}

bool Run(const char* file, const char* params, unsigned char scanner_id,
         const char* md5_hex = nullptr, const std::string_view* content = nullptr,
         const KnownFacts* facts = nullptr) {
  if (file == nullptr || params == nullptr) return false;
  try {
    // A malformed digest is ignored: the file is read for its MD5 as usual.
    const std::optional<digests::Md5Digest> known_md5 =
        md5_hex == nullptr ? std::nullopt : digests::Md5FromHex(md5_hex);
    return TheLibrary().evaluator.Check(file, params, scanner_id, known_md5, content, facts);
  } catch (const std::exception& e) {
    ReportFailure("AdvancedCheck", e.what());
  } catch (...) {
    ReportFailure("AdvancedCheck", "unknown exception");
  }
  return false;
}

}  // namespace
}  // namespace kx::advcheck

KX_ADVCHECK_EXPORT bool AdvancedCheck(const char* file, const char* params) {
  return kx::advcheck::Run(file, params, kx::advcheck::kDefaultScannerId);
}

KX_ADVCHECK_EXPORT bool AdvancedCheckEx(const char* file, const char* params,
                                        unsigned char scanner_id) {
  return kx::advcheck::Run(file, params, scanner_id);
}

KX_ADVCHECK_EXPORT bool AdvancedCheckExWithMd5(const char* file, const char* params,
                                               unsigned char scanner_id, const char* md5_hex) {
  return kx::advcheck::Run(file, params, scanner_id, md5_hex);
}

KX_ADVCHECK_EXPORT bool AdvancedCheckExWithContent(const char* file, const char* params,
                                                   unsigned char scanner_id, const char* md5_hex,
                                                   const void* content, size_t content_size) {
  if (content == nullptr) return kx::advcheck::Run(file, params, scanner_id, md5_hex);
  const std::string_view bytes(static_cast<const char*>(content), content_size);
  return kx::advcheck::Run(file, params, scanner_id, md5_hex, &bytes);
}

KX_ADVCHECK_EXPORT bool AdvancedCheckExWithFacts(const char* file, const char* params,
                                                 unsigned char scanner_id, const char* md5_hex,
                                                 const void* content, size_t content_size,
                                                 const KxFileFacts* facts) {
  if (content == nullptr || facts == nullptr) {
    return AdvancedCheckExWithContent(file, params, scanner_id, md5_hex, content, content_size);
  }
  const std::string_view bytes(static_cast<const char*>(content), content_size);
  kx::advcheck::KnownFacts known;
  known.key = kx::advcheck::FileKey{facts->device, facts->inode, facts->size, facts->mtime_ns,
                                    facts->ctime_ns};
  known.mode = facts->mode;
  known.in_no_folder = (facts->flags & KX_FACTS_IN_NO_FOLDER) != 0;
  return kx::advcheck::Run(file, params, scanner_id, md5_hex, &bytes, &known);
}

KX_ADVCHECK_EXPORT void AdvancedCheckCancel(void) {
  // Only the flag: nothing here may wait for the checks it cuts short.
  kx::advcheck::ProcessFileFacts().Cancel();
}

KX_ADVCHECK_EXPORT int AdvancedCheckParameterSupport(const char* name) {
  if (name == nullptr) return KX_PARAMETER_UNKNOWN;
  try {
    return static_cast<int>(kx::advcheck::SupportOfParameter(name));
  } catch (...) {
    // Only the name table's first build can throw (memory): no answer, which
    // is not the same as an unknown name.
    return -1;
  }
}

namespace kx::advcheck {
namespace {

// A request's field when it lies wholly within the request's `size` (the
// caller knows it), else `absent`; a field past the size is never read.
template <typename T>
T Field(const KxCheckRequest& request, const T& field, T absent) {
  const auto offset = static_cast<size_t>(reinterpret_cast<const char*>(&field) -
                                          reinterpret_cast<const char*>(&request));
  return request.size >= offset + sizeof(T) ? field : absent;
}

bool CancelledBy(const int* cancel) {
  return cancel != nullptr && __atomic_load_n(cancel, __ATOMIC_RELAXED) != 0;
}

}  // namespace
}  // namespace kx::advcheck

KX_ADVCHECK_EXPORT int AdvancedCheckRequest(const KxCheckRequest* request) {
  if (request == nullptr || request->size < KX_CHECK_REQUEST_MIN_SIZE ||
      request->version != KX_CHECK_REQUEST_VERSION || request->scanner_id > 255) {
    return KX_CHECK_BAD_REQUEST;
  }
  using kx::advcheck::Field;
  const KxCheckRequest& r = *request;
  const char* md5_hex = Field<const char*>(r, r.md5_hex, nullptr);
  const void* content = Field<const void*>(r, r.content, nullptr);
  const size_t content_size = Field<size_t>(r, r.content_size, 0);
  const KxFileFacts* facts = Field<const KxFileFacts*>(r, r.facts, nullptr);
  const int* cancel = Field<const int*>(r, r.cancel, nullptr);
  if (kx::advcheck::CancelledBy(cancel)) return KX_CHECK_NO_MATCH;
  const bool match = AdvancedCheckExWithFacts(request->file, request->params,
                                              static_cast<unsigned char>(request->scanner_id),
                                              md5_hex, content, content_size, facts);
  // An answer to a check the caller cut short is no answer.
  return match && !kx::advcheck::CancelledBy(cancel) ? KX_CHECK_MATCH : KX_CHECK_NO_MATCH;
}

KX_ADVCHECK_EXPORT int AdvancedCheckParameterScope(const char* name) {
  if (name == nullptr) return 0;
  try {
    return kx::advcheck::ParameterDependsOnTheFileAlone(name) ? KX_SCOPE_FILE : KX_SCOPE_WIDER;
  } catch (...) {
    return 0;  // the name table's first build ran out of memory: no answer
  }
}

KX_ADVCHECK_EXPORT bool AdvancedCheckConfigure(const char* settings_file) {
  using namespace kx::advcheck;
  if (settings_file == nullptr) return false;
  try {
    const auto settings = kx::platform::Settings::LoadFile(settings_file);
    TheLibrary().evaluator.SetMachineVersions(ReadMachineVersions(settings));
    return true;
  } catch (const std::exception& e) {
    ReportFailure("AdvancedCheckConfigure", e.what());
  } catch (...) {
    ReportFailure("AdvancedCheckConfigure", "unknown exception");
  }
  return false;
}
