// The LASSH key of the fuzz target and its seed writer: any key serves, as
// long as both use the same.
#ifndef KX_LASSH_FUZZ_FUZZ_KEY_H_
#define KX_LASSH_FUZZ_FUZZ_KEY_H_

#include "lassh/brxLassh.h"

namespace kx::lassh {

inline constexpr LasshKey kFuzzLasshKey = {0x13, 0x57, 0x9B, 0xDF, 0x24};

}  // namespace kx::lassh

#endif  // KX_LASSH_FUZZ_FUZZ_KEY_H_
