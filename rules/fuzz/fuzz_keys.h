// Fixed key material for the rule database's fuzz targets and their seed
// writer: any keys serve, as long as both sides use the same.
#ifndef KX_RULES_FUZZ_FUZZ_KEYS_H_
#define KX_RULES_FUZZ_FUZZ_KEYS_H_

#include <string>

#include "rules/brxIncludeFile.h"

namespace kx::rules::fuzz {

inline IncludeFileKeys FuzzIncludeFileKeys() {
  std::string container, line;
  for (int i = 0; i < 40; ++i) {
    container += static_cast<char>(0x10 + i);
    line += static_cast<char>(0xA0 + i);
  }
  return IncludeFileKeys(container, line, 7, 0x5C);
}

inline std::string FuzzHashTreeKey() { return "0123456789abcdef"; }

}  // namespace kx::rules::fuzz

#endif  // KX_RULES_FUZZ_FUZZ_KEYS_H_
