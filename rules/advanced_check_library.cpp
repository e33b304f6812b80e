/*
 * Puts the functions of a loaded check library behind the AdvancedCheckLibrary interface. The
 * constructor looks up every entry point once, and a null pointer marks one the library lacks.
 * Each check first packs its arguments into a request through Ask, and calls the older function of
 * its own kind only when Ask gives no answer. Cancel raises a flag that every request points to,
 * so the object must outlive the checks that run through it.
 */
#include "rules/advanced_check_library.h"

#include "platform/shared_library.h"
#include "rules/advcheck_abi.h"

namespace kx::rules {
namespace {

// SupportOf casts the library's code straight to the enum, so the build stops if the two sets of
// values drift apart.
static_assert(static_cast<int>(ParameterSupport::kUnknown) == KX_PARAMETER_UNKNOWN &&
              static_cast<int>(ParameterSupport::kEvaluated) == KX_PARAMETER_EVALUATED &&
              static_cast<int>(ParameterSupport::kSkipped) == KX_PARAMETER_SKIPPED &&
              static_cast<int>(ParameterSupport::kUnsupported) == KX_PARAMETER_UNSUPPORTED);

class LoadedLibrary final : public AdvancedCheckLibrary {
 public:
  // Members are initialised in the order of their declaration, not of this list. library_ has to
  // stay declared first, because all the lookups go through it; the parameter is already moved
  // from by then.
  explicit LoadedLibrary(std::unique_ptr<platform::SharedLibrary> library)
      : library_(std::move(library)),
        check_(reinterpret_cast<AdvancedCheckFn>(library_->Symbol(KX_ADVANCED_CHECK_SYMBOL))),
        check_ex_(
            reinterpret_cast<AdvancedCheckExFn>(library_->Symbol(KX_ADVANCED_CHECK_EX_SYMBOL))),
        check_ex_with_md5_(reinterpret_cast<AdvancedCheckExWithMd5Fn>(
            library_->Symbol(KX_ADVANCED_CHECK_EX_WITH_MD5_SYMBOL))),
        check_ex_with_content_(reinterpret_cast<AdvancedCheckExWithContentFn>(
            library_->Symbol(KX_ADVANCED_CHECK_EX_WITH_CONTENT_SYMBOL))),
        check_ex_with_facts_(reinterpret_cast<AdvancedCheckExWithFactsFn>(
            library_->Symbol(KX_ADVANCED_CHECK_EX_WITH_FACTS_SYMBOL))),
        configure_(reinterpret_cast<AdvancedCheckConfigureFn>(
            library_->Symbol(KX_ADVANCED_CHECK_CONFIGURE_SYMBOL))),
        cancel_(reinterpret_cast<AdvancedCheckCancelFn>(
            library_->Symbol(KX_ADVANCED_CHECK_CANCEL_SYMBOL))),
        support_(reinterpret_cast<AdvancedCheckParameterSupportFn>(
            library_->Symbol(KX_ADVANCED_CHECK_PARAMETER_SUPPORT_SYMBOL))),
        scope_(reinterpret_cast<AdvancedCheckParameterScopeFn>(
            library_->Symbol(KX_ADVANCED_CHECK_PARAMETER_SCOPE_SYMBOL))),
        request_(reinterpret_cast<AdvancedCheckRequestFn>(
            library_->Symbol(KX_ADVANCED_CHECK_REQUEST_SYMBOL))) {}

  // With the request entry point every check goes through it, the older
  // entry points only where the library cannot read the request.
  bool HasAdvancedCheck() const override { return check_ != nullptr || request_ != nullptr; }
  bool HasAdvancedCheckEx() const override { return check_ex_ != nullptr || request_ != nullptr; }
  bool AdvancedCheck(const std::string& file, const std::string& params) override {
    // The condition tests whether there is an answer, not what it is: an answer of false is
    // returned as final, and only nullopt goes on to the older function.
    if (const std::optional<bool> answer = Ask(file, params, kDefaultScannerId)) return *answer;
    // The pointer can be null even when HasAdvancedCheck is true, namely when the library exports
    // only the request function. If that one cannot read the request, the check ends as no match.
    return check_ != nullptr && check_(file.c_str(), params.c_str());
  }
  bool AdvancedCheckEx(const std::string& file, const std::string& params,
                       uint8_t scanner_id) override {
    if (const std::optional<bool> answer = Ask(file, params, scanner_id)) return *answer;
    return check_ex_ != nullptr && check_ex_(file.c_str(), params.c_str(), scanner_id);
  }
  bool HasAdvancedCheckExWithMd5() const override {
    return check_ex_with_md5_ != nullptr || request_ != nullptr;
  }
  bool AdvancedCheckExWithMd5(const std::string& file, const std::string& params,
                              uint8_t scanner_id, const std::string& md5_hex) override {
    if (const std::optional<bool> answer = Ask(file, params, scanner_id, md5_hex.c_str())) {
      return *answer;
    }
    return check_ex_with_md5_ != nullptr &&
           check_ex_with_md5_(file.c_str(), params.c_str(), scanner_id, md5_hex.c_str());
  }
  bool HasAdvancedCheckExWithContent() const override {
    return check_ex_with_content_ != nullptr || request_ != nullptr;
  }
  bool AdvancedCheckExWithContent(const std::string& file, const std::string& params,
                                  uint8_t scanner_id, const std::string& md5_hex,
                                  std::string_view content) override {
    if (const std::optional<bool> answer =
            Ask(file, params, scanner_id, md5_hex.c_str(), &content)) {
      return *answer;
    }
    // The content goes over as pointer and length, because a view need not end in a NUL and the
    // bytes may contain some.
    return check_ex_with_content_ != nullptr &&
           check_ex_with_content_(file.c_str(), params.c_str(), scanner_id, md5_hex.c_str(),
                                  content.data(), content.size());
  }
  bool HasAdvancedCheckExWithFacts() const override {
    return check_ex_with_facts_ != nullptr || request_ != nullptr;
  }
  bool AdvancedCheckExWithFacts(const std::string& file, const std::string& params,
                                uint8_t scanner_id, const std::string* md5_hex,
                                std::string_view content, const CheckedFileFacts& facts) override {
    // Starts zeroed, so a field of the structure that is not set below reaches the library as 0.
    // It lives on this stack frame, so its address is good only during the call.
    KxFileFacts c{};
    c.size = facts.version.size;
    c.mode = facts.mode;
    c.flags = facts.in_no_folder ? KX_FACTS_IN_NO_FOLDER : 0u;
    c.mtime_ns = facts.version.mtime_ns;
    c.ctime_ns = facts.version.ctime_ns;
    c.device = facts.version.device;
    c.inode = facts.version.inode;
    // An unknown MD5 stays a null pointer on both routes, which keeps it apart from an empty text.
    const char* md5 = md5_hex != nullptr ? md5_hex->c_str() : nullptr;
    if (const std::optional<bool> answer = Ask(file, params, scanner_id, md5, &content, &c)) {
      return *answer;
    }
    return check_ex_with_facts_ != nullptr &&
           check_ex_with_facts_(file.c_str(), params.c_str(), scanner_id, md5, content.data(),
                                content.size(), &c);
  }
  void Configure(const std::string& settings_file) override {
    if (configure_ != nullptr) configure_(settings_file.c_str());
  }
  void Cancel() override {
    // The flag is raised even when the library has no cancel function, since checks made by
    // request can read it. It is never lowered, so later requests see it too. Relaxed order is
    // enough because no other data is published with it.
    __atomic_store_n(&cancelled_, 1, __ATOMIC_RELAXED);
    if (cancel_ != nullptr) cancel_();
  }
  std::optional<ParameterSupport> SupportOf(const std::string& name) const override {
    if (support_ == nullptr) return std::nullopt;
    // Only the four listed codes reach the cast, so the enum never holds a value without a name.
    switch (const int code = support_(name.c_str())) {
      case KX_PARAMETER_UNKNOWN:
      case KX_PARAMETER_EVALUATED:
      case KX_PARAMETER_SKIPPED:
      case KX_PARAMETER_UNSUPPORTED:
        return static_cast<ParameterSupport>(code);
      default:
        // A code this side does not know says nothing it could show.
        return std::nullopt;
    }
  }
  bool DependsOnTheFileAlone(const std::string& name) const override {
    // Without the scope function, or with any other code, the answer is false, so a caller never
    // takes an unknown dependency for one on the file alone.
    return scope_ != nullptr && scope_(name.c_str()) == KX_SCOPE_FILE;
  }

 private:
  // The scanner id AdvancedCheck passes: the one a library without it
  // takes (advcheck: scanner 0).
  static constexpr uint8_t kDefaultScannerId = 0;

  // The answer through AdvancedCheckRequest; nullopt when the library has
  // none or cannot read the request.
  std::optional<bool> Ask(const std::string& file, const std::string& params, uint8_t scanner_id,
                          const char* md5_hex = nullptr, const std::string_view* content = nullptr,
                          const KxFileFacts* facts = nullptr) const {
    // Leaving here sends the caller to its older entry point, which is how a library without the
    // request function is still used.
    if (request_ == nullptr) return std::nullopt;
    KxCheckRequest request{};
    // Size and version tell the library which layout it was handed. They must match the structure
    // filled here, so a change to it concerns both sides.
    request.size = sizeof request;
    request.version = KX_CHECK_REQUEST_VERSION;
    request.file = file.c_str();
    request.params = params.c_str();
    request.scanner_id = scanner_id;
    request.md5_hex = md5_hex;
    // When the caller has no content, the pointer and size keep the null and 0 of the
    // initialisation. The texts and bytes are borrowed from the caller's arguments and are not
    // copied.
    if (content != nullptr) {
      request.content = content->data();
      request.content_size = content->size();
    }
    request.facts = facts;
    // The library gets the address and not the value, so a Cancel from another thread is visible
    // to a check that is already running.
    request.cancel = &cancelled_;
    switch (request_(&request)) {
      case KX_CHECK_MATCH:
        return true;
      case KX_CHECK_NO_MATCH:
        return false;
      default:
        return std::nullopt;  // a request it cannot read: the older entry points
    }
  }

  // Owns the code that the pointers below lead into, so none of them may be used once it is gone.
  // As the first member it is also destroyed last.
  std::unique_ptr<platform::SharedLibrary> library_;
  AdvancedCheckFn check_;
  AdvancedCheckExFn check_ex_;
  AdvancedCheckExWithMd5Fn check_ex_with_md5_;
  AdvancedCheckExWithContentFn check_ex_with_content_;
  AdvancedCheckExWithFactsFn check_ex_with_facts_;
  AdvancedCheckConfigureFn configure_;
  AdvancedCheckCancelFn cancel_;
  AdvancedCheckParameterSupportFn support_;
  AdvancedCheckParameterScopeFn scope_;
  AdvancedCheckRequestFn request_;
  // Set by Cancel, read by the library's checks (atomic loads and stores).
  int cancelled_ = 0;
};

}  // namespace

// The library is handed on to the new object, which keeps it loaded for as long as it lives.
// Exported functions are not required here; callers find out through the Has... methods.
std::unique_ptr<AdvancedCheckLibrary> LoadAdvancedCheckLibrary(const std::string& native_path,
                                                               std::string* error) {
  auto library = platform::SharedLibrary::Open(native_path, error);
  if (!library) return nullptr;
  return std::make_unique<LoadedLibrary>(std::move(library));
}

}  // namespace kx::rules
