#include "platform/memory.h"

#include <malloc.h>

namespace kx::platform {

// glibc returns pages inside the heap too (madvise), not only its top.
void ReleaseFreeMemory() { ::malloc_trim(0); }

}  // namespace kx::platform
