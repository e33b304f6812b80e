/*
 * Reads a package front to back with one offset, `at`, which moves on only after a check that the
 * bytes are there. `file` becomes a view into the caller's bytes and lives no longer than they do;
 * the label is a copy, and may be set even when a later step returns false.
 */
#include "archives/ole_package.h"

#include <cstdint>

namespace kx::archives {
namespace {

uint32_t Le32(std::string_view bytes, size_t at) {
  const auto* b = reinterpret_cast<const unsigned char*>(bytes.data() + at);
  return uint32_t{b[0]} | uint32_t{b[1]} << 8 | uint32_t{b[2]} << 16 | uint32_t{b[3]} << 24;
}

}  // namespace

bool UnwrapPackage(std::string_view package, std::string* label, std::string_view* file) {
  size_t at = 2;
  if (package.size() < at) return false;
  const auto text = [&](std::string* out) {
    const size_t nul = package.find('\0', at);
    if (nul == std::string_view::npos) return false;
    if (out) *out = std::string(package.substr(at, nul - at));
    at = nul + 1;
    return true;
  };
  if (!text(label) || !text(nullptr)) return false;
  if (package.size() - at < 8) return false;
  const uint32_t temp_length = Le32(package, at + 4);
  at += 8;
  // Lengths are compared with what is left, not added to `at` first: `at` never passes the end, so
  // the subtraction cannot wrap.
  if (temp_length > package.size() - at) return false;
  at += temp_length;
  if (package.size() - at < 4) return false;
  const uint32_t size = Le32(package, at);
  at += 4;
  if (size > package.size() - at) return false;
  *file = package.substr(at, size);
  return true;
}

}  // namespace kx::archives
