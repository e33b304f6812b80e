// Loads arbitrary bytes as a hash tree file and looks up digests: each
// record's own digest (which must be found when the records are in order),
// digests next to it, and digest texts cut from the input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "rules/brxHashTree.h"
#include "rules/fuzz/fuzz_keys.h"
#include "tests/support/fuzz_check.h"

using kx::testing::Check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kx::rules;
  static const std::string key = fuzz::FuzzHashTreeKey();
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  THashFinder finder(key);
  finder.LoadHashImage(std::string(bytes));
  Check(finder.RecordCount() == static_cast<int64_t>(size / kHashTreeRecordSize));

  const size_t records = size / kHashTreeRecordSize;
  auto digest_of = [&](size_t i) {
    kx::digests::Md5Digest digest;
    for (size_t j = 0; j < digest.size(); ++j) {
      digest[j] =
          static_cast<uint8_t>(data[i * kHashTreeRecordSize + j] ^ static_cast<uint8_t>(key[j]));
    }
    return digest;
  };
  bool sorted = true;
  for (size_t i = 1; i < records && sorted; ++i) sorted = digest_of(i - 1) <= digest_of(i);

  // A few hundred lookups are plenty; all of them would make the run slow.
  const size_t step = records / 256 + 1;
  for (size_t i = 0; i < records; i += step) {
    kx::digests::Md5Digest digest = digest_of(i);
    const bool found = finder.Contains(digest);
    if (sorted) Check(found);
    digest[15] ^= 1;
    (void)finder.Contains(digest);
  }
  try {
    (void)finder.ContainsDigest(bytes.substr(0, 33));
  } catch (const EInvalidDigest&) {
  }
  return 0;
}
