// Reads arbitrary bytes as an include file, in whichever form the first
// bytes select. A container may announce any length and hold any body; a
// line-form file may hold any lines. The only failure allowed is the
// reader's own IncludeFileError.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "rules/brxIncludeFile.h"
#include "rules/fuzz/fuzz_keys.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kx::rules;
  static const IncludeFileKeys keys = fuzz::FuzzIncludeFileKeys();
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  TIncludeFile reader(keys);
  std::vector<std::string> lines;
  try {
    reader.LoadFromBytes(bytes, "fuzz.rdi", lines);
  } catch (const IncludeFileError&) {
    return 0;
  }
  volatile size_t sink = 0;
  for (const std::string& line : lines) sink = sink + line.size();
  return 0;
}
