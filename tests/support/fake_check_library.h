// A check library that records every call and answers from a function the
// test gives, for tests of the file checker. Header only.
#ifndef KX_TESTS_SUPPORT_FAKE_CHECK_LIBRARY_H_
#define KX_TESTS_SUPPORT_FAKE_CHECK_LIBRARY_H_

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "rules/AdvancedCheckLibrary.h"

namespace kx::testing {

class RecordingCheckLibrary final : public rules::AdvancedCheckLibrary {
 public:
  // scanner_id is -1 for a call of AdvancedCheck.
  struct Call {
    std::string file;
    std::string params;
    int scanner_id = -1;
    bool operator==(const Call&) const = default;
  };
  using Answer = std::function<bool(const std::string& file, const std::string& params)>;

  explicit RecordingCheckLibrary(bool has_check = true, bool has_check_ex = true)
      : has_check_(has_check), has_check_ex_(has_check_ex) {}

  bool HasAdvancedCheck() const override { return has_check_; }
  bool HasAdvancedCheckEx() const override { return has_check_ex_; }
  bool AdvancedCheck(const std::string& file, const std::string& params) override {
    calls.push_back({file, params, -1});
    return answer ? answer(file, params) : false;
  }
  bool AdvancedCheckEx(const std::string& file, const std::string& params,
                       uint8_t scanner_id) override {
    calls.push_back({file, params, scanner_id});
    return answer ? answer(file, params) : false;
  }

  std::vector<Call> calls;
  Answer answer;  // unset: every call answers false

 private:
  bool has_check_;
  bool has_check_ex_;
};

}  // namespace kx::testing

#endif  // KX_TESTS_SUPPORT_FAKE_CHECK_LIBRARY_H_
