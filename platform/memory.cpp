#include "platform/memory.h"

#include <malloc.h>

#include "platform/constants.h"
#include "platform/cpu_count.h"

namespace kx::platform {

// glibc returns pages inside the heap too (madvise), not only its top.
void ReleaseFreeMemory() { ::malloc_trim(0); }

void ConfigureHeap() {
  ::mallopt(M_ARENA_MAX, static_cast<int>(kHeapArenasPerCpu * UsableCpuCount()));
  // Setting either threshold also ends glibc's raising of both.
  ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(kHeapMmapThresholdBytes));
  ::mallopt(M_TRIM_THRESHOLD, static_cast<int>(kHeapTrimThresholdBytes));
}

}  // namespace kx::platform
