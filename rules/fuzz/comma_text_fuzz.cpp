// Splits arbitrary bytes as comma text and checks the promise the parameter
// writer relies on: joining the entries and splitting again gives the same
// entries.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "rules/comma_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kx::rules;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::vector<std::string> entries = SplitCommaText(text);
  if (SplitCommaText(JoinCommaText(entries)) != entries) std::abort();
  return 0;
}
