/*
 * Undoes VBA compression and reads the module list from a dir stream that is already decompressed.
 * Both parts read little-endian numbers through Le, which checks no bounds, so a length check has
 * to come before each call. When decompression fails, the output keeps what was written up to that
 * point.
 */
#include "archives/vba_project.h"

#include <algorithm>

namespace kx::archives {
namespace {

constexpr size_t kChunkBytes = 4096;

uint32_t Le(std::string_view b, size_t at, int bytes) {
  uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(b[at + i]);
  return v;
}

}  // namespace

VbaInflate VbaDecompress(std::string_view in, uint64_t budget, std::string* out) {
  out->clear();
  if (in.empty() || in[0] != 1) return VbaInflate::kDamaged;
  size_t at = 1;
  while (at + 2 <= in.size()) {
    const uint32_t header = Le(in, at, 2);
    // The low 12 bits hold the chunk's size less 3, header included: 0xB003 means 6 bytes in all.
    // Input that is cut short ends the chunk early.
    const size_t chunk_end = std::min(in.size(), at + (header & 0x0FFF) + 3);
    at += 2;
    const size_t chunk_start = out->size();
    if ((header & 0x8000) == 0) {  // stored: 4096 bytes as they are
      const size_t n = std::min(kChunkBytes, in.size() - at);
      if (out->size() + n > budget) return VbaInflate::kOverBudget;
      out->append(in.substr(at, n));
      at += n;
      continue;
    }
    while (at < chunk_end) {
      const unsigned flags = static_cast<unsigned char>(in[at++]);
      for (int bit = 0; bit < 8 && at < chunk_end; ++bit) {
        if ((flags >> bit & 1) == 0) {
          if (out->size() + 1 > budget) return VbaInflate::kOverBudget;
          out->push_back(in[at++]);
          continue;
        }
        if (at + 2 > chunk_end) return VbaInflate::kDamaged;
        const uint32_t token = Le(in, at, 2);
        at += 2;
        // The split of the token between offset and length grows with
        // what the chunk has decompressed so far.
        const size_t done = out->size() - chunk_start;
        // The offset gets the fewest bits, from 4 to 12, that can span `done`. After 20 bytes that
        // is 5, which leaves 11 for the length: token 0x1802 gives offset 3 + 1 = 4 and length 2 +
        // 3 = 5.
        int bits = 4;
        while (bits < 12 && (size_t{1} << bits) < done) ++bits;
        const uint32_t length_mask = 0xFFFFu >> bits;
        const size_t length = (token & length_mask) + 3;
        const size_t offset = (token >> (16 - bits)) + 1;
        // A copy reaches back only into its own chunk's output, so a chunk cannot begin with one.
        if (offset > done) return VbaInflate::kDamaged;
        if (out->size() + length > budget) return VbaInflate::kOverBudget;
        // Copied byte by byte because source and target may overlap: offset 1 repeats the last
        // byte `length` times.
        for (size_t i = 0; i < length; ++i) out->push_back((*out)[out->size() - offset]);
      }
    }
    at = chunk_end;
  }
  return VbaInflate::kDone;
}

std::vector<VbaModule> VbaModules(std::string_view dir) {
  constexpr uint32_t kProjectVersion = 0x0009;
  constexpr uint32_t kModuleStreamName = 0x001A;
  constexpr uint32_t kModuleOffset = 0x0031;
  constexpr uint32_t kModuleTerminator = 0x002B;
  std::vector<VbaModule> modules;
  VbaModule current;
  // An offset of 0 is valid, so a flag tells whether the record was seen.
  bool has_offset = false;
  for (size_t at = 0; at + 6 <= dir.size();) {
    const uint32_t id = Le(dir, at, 2);
    // The version record's size field says 4 but 6 bytes follow it.
    const size_t size = id == kProjectVersion ? 6 : Le(dir, at + 2, 4);
    at += 6;
    // A record cut short ends the walk; modules whose terminator was already read are kept.
    if (size > dir.size() - at) break;
    const std::string_view data = dir.substr(at, size);
    at += size;
    if (id == kModuleStreamName) {
      current.stream = std::string(data);
    } else if (id == kModuleOffset && size == 4) {
      current.offset = Le(data, 0, 4);
      has_offset = true;
    } else if (id == kModuleTerminator) {
      if (!current.stream.empty() && has_offset) modules.push_back(current);
      // Starts afresh, so that a module lacking a record does not take over the previous one's
      // values.
      current = VbaModule();
      has_offset = false;
    }
  }
  return modules;
}

}  // namespace kx::archives
