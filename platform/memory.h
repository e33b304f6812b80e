// The process's heap as the host's allocator keeps it.
#ifndef KX_PLATFORM_MEMORY_H_
#define KX_PLATFORM_MEMORY_H_

namespace kx::platform {

// Hands free heap pages back to the system. After a large load whose
// temporary data (a rule file's decoded lines) lay between long-lived
// blocks, the freed holes would otherwise stay resident. Safe from any
// thread; costs a walk of the heap, so call it after loads, not per request.
void ReleaseFreeMemory();

// Sets the allocator up for a long-running service: at most a few arenas
// per CPU the process may use (kHeapArenasPerCpu), and fixed thresholds for
// returning memory (kHeapMmapThresholdBytes, kHeapTrimThresholdBytes). By
// default glibc allows eight arenas per CPU of the machine, and raises its
// thresholds after each large block freed until every arena keeps tens of
// megabytes free at its end, which ReleaseFreeMemory cannot return: a load
// of many threads (the workers of concurrent batches) then leaves the
// process hundreds of megabytes larger than the memory it uses. Call it
// once at start, before other threads allocate.
void ConfigureHeap();

}  // namespace kx::platform

#endif  // KX_PLATFORM_MEMORY_H_
