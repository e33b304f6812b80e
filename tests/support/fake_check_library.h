// A check library that records every call and answers from a function the
// test gives, for tests of the file checker. Calls may come from several
// threads at once; read `calls` when none is under way. Header only.
#ifndef KX_TESTS_SUPPORT_FAKE_CHECK_LIBRARY_H_
#define KX_TESTS_SUPPORT_FAKE_CHECK_LIBRARY_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "rules/advanced_check_library.h"

namespace kx::testing {

class RecordingCheckLibrary final : public rules::AdvancedCheckLibrary {
 public:
  // scanner_id is -1 for a call of AdvancedCheck; md5 is set for a call of
  // AdvancedCheckExWithMd5 only.
  struct Call {
    Call(std::string f, std::string p, int id = -1, std::string m = {})
        : file(std::move(f)), params(std::move(p)), scanner_id(id), md5(std::move(m)) {}
    std::string file;
    std::string params;
    int scanner_id = -1;
    std::string md5;
    bool operator==(const Call&) const = default;
  };
  using Answer = std::function<bool(const std::string& file, const std::string& params)>;

  explicit RecordingCheckLibrary(bool has_check = true, bool has_check_ex = true,
                                 bool has_check_ex_with_md5 = false)
      : has_check_(has_check),
        has_check_ex_(has_check_ex),
        has_check_ex_with_md5_(has_check_ex_with_md5) {}

  bool HasAdvancedCheck() const override { return has_check_; }
  bool HasAdvancedCheckEx() const override { return has_check_ex_; }
  bool HasAdvancedCheckExWithMd5() const override { return has_check_ex_with_md5_; }
  bool AdvancedCheck(const std::string& file, const std::string& params) override {
    return Record({file, params, -1});
  }
  bool AdvancedCheckEx(const std::string& file, const std::string& params,
                       uint8_t scanner_id) override {
    return Record({file, params, scanner_id});
  }
  bool AdvancedCheckExWithMd5(const std::string& file, const std::string& params,
                              uint8_t scanner_id, const std::string& md5_hex) override {
    return Record({file, params, scanner_id, md5_hex});
  }
  void Cancel() override { cancelled = true; }

  std::vector<Call> calls;
  Answer answer;  // unset: every call answers false
  std::atomic<bool> cancelled{false};

 private:
  bool Record(Call call) {
    const Answer* ask = nullptr;
    {
      std::lock_guard lock(mutex_);
      calls.push_back(call);
      ask = answer ? &answer : nullptr;
    }
    return ask != nullptr && (*ask)(call.file, call.params);
  }

  std::mutex mutex_;  // guards calls during calls
  bool has_check_;
  bool has_check_ex_;
  bool has_check_ex_with_md5_;
};

}  // namespace kx::testing

#endif  // KX_TESTS_SUPPORT_FAKE_CHECK_LIBRARY_H_
