// The process's heap as the host's allocator keeps it.
#ifndef KX_PLATFORM_MEMORY_H_
#define KX_PLATFORM_MEMORY_H_

namespace kx::platform {

// Hands free heap pages back to the system. After a large load whose
// temporary data (a rule file's decoded lines) lay between long-lived
// blocks, the freed holes would otherwise stay resident. Safe from any
// thread; costs a walk of the heap, so call it after loads, not per request.
void ReleaseFreeMemory();

}  // namespace kx::platform

#endif  // KX_PLATFORM_MEMORY_H_
