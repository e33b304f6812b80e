#include "web/local_integrity.h"

#include "digests/digests.h"
#include "digests/hex.h"
#include "platform/error.h"
#include "web/constants.h"

namespace kx::web {
namespace {

// Written once at start-up, before any reader thread exists.
std::string& StoredMachineIdentity() {
  static std::string value;
  return value;
}

}  // namespace

void InitializeMachineIdentity(const MachineValueReader& reader) {
  std::string value;
  try {
    value = reader();
  } catch (...) {
    // A failing read must not make the digest fail; clients fall back to
    // the same fixed text when their own read fails.
    value = kMachineIdentityFallback;
  }
  StoredMachineIdentity() = std::move(value);
}

std::string StubMachineValueReader() { return {}; }

const std::string& MachineIdentity() { return StoredMachineIdentity(); }

std::string DigestStringSHA1(std::string_view data) {
  const digests::Sha1Digest digest = digests::DigestSHA1(data);
  return digests::BytesToHexLower(
      std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

std::string IntegrityDigest(std::string_view machine_value, std::string_view identity) {
  if (identity.empty()) throw Error("integrity digest: the identity text is empty");
  std::string mixed(machine_value);
  for (size_t i = 0; i < mixed.size(); ++i) mixed[i] ^= identity[i % identity.size()];
  return DigestStringSHA1(mixed);
}

std::string LocalIntegrityDigest(std::string_view identity) {
  return IntegrityDigest(MachineIdentity(), identity);
}

}  // namespace kx::web
