// The macro source of a VBA project, after the public [MS-OVBA] form: its
// "dir" stream (compressed) lists the modules, each a stream whose
// compressed source starts at an offset the dir stream gives (after the
// module's compiled form). Pure functions; any thread.
#ifndef KX_ARCHIVES_VBA_PROJECT_H_
#define KX_ARCHIVES_VBA_PROJECT_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kx::archives {

enum class VbaInflate { kDone, kOverBudget, kDamaged };

// Undoes the VBA compression of `in` (a signature byte 1, then chunks of
// at most 4096 bytes each, literal or copied tokens) into `out`, holding
// never more than `budget` bytes of it.
VbaInflate VbaDecompress(std::string_view in, uint64_t budget, std::string* out);

struct VbaModule {
  std::string stream;   // the module's stream in the VBA storage
  uint32_t offset = 0;  // where its compressed source starts there
};

// The modules the decompressed dir stream `dir` lists; those whose records
// are cut short are left out.
std::vector<VbaModule> VbaModules(std::string_view dir);

}  // namespace kx::archives

#endif  // KX_ARCHIVES_VBA_PROJECT_H_
