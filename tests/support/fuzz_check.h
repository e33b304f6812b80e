// The fuzz targets' assertion: a broken property aborts, which libFuzzer
// reports as a crash with the input that caused it.
#ifndef KX_TESTS_SUPPORT_FUZZ_CHECK_H_
#define KX_TESTS_SUPPORT_FUZZ_CHECK_H_

#include <cstdlib>

namespace kx::testing {

inline void Check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace kx::testing

#endif  // KX_TESTS_SUPPORT_FUZZ_CHECK_H_
