// Hands arbitrary bytes to one decoder (KX_FUZZ_DECODER names it; one
// target per decoder) and checks what the contract promises whatever the
// input: no member exceeds the budget the sink gave when it was handed
// over, and the decoder returns once the sink says the walk ended.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "archives/decoder.h"
#include "tests/support/fuzz_check.h"

using kx::testing::Check;

namespace {

class CountingSink final : public kx::archives::MemberSink {
 public:
  bool Add(std::string_view, std::string_view bytes, std::string_view) override {
    Check(!ended_);                  // no member after the walk ended
    Check(bytes.size() <= kBudget);  // none over the budget
    if (++members_ >= kMembers) ended_ = true;
    return !ended_;
  }
  uint64_t Budget() const override { return kBudget; }
  bool TooLarge(std::string_view, uint64_t) override { return true; }
  void Damaged(std::string_view, std::string_view) override {}
  void NotRead(std::string_view, std::string_view) override {}

 private:
  static constexpr uint64_t kBudget = 4u << 20;
  static constexpr int kMembers = 64;
  int members_ = 0;
  bool ended_ = false;
};

const kx::archives::Decoder& TheDecoder() {
  static const kx::archives::Decoder* found = [] {
    for (const kx::archives::Decoder* d : kx::archives::AllDecoders()) {
      if (d->name == KX_FUZZ_DECODER) return d;
    }
    return static_cast<const kx::archives::Decoder*>(nullptr);
  }();
  Check(found != nullptr && found->decode != nullptr);
  return *found;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  CountingSink sink;
  TheDecoder().decode(input, sink);
  return 0;
}
