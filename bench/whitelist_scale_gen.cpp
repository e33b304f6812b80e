// A whitelist file of N generated digests for bench/whitelist_scale.sh,
// written in the hash tree format (sorted, scrambled) without sorting: the
// digests are drawn in ascending order, so a file of 100M records takes a
// few seconds and no more memory than a write buffer.
//
//   whitelist_scale_gen OUT N KEY_HEX [MD5_HEX ...]
//
// The listed MD5s (files the bench then scans) are merged in at their place.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "digests/digests.h"
#include "digests/hex.h"

namespace {

using kx::digests::Md5Digest;

Md5Digest FromWords(uint64_t high, uint64_t low) {
  Md5Digest digest;
  for (size_t j = 0; j < 8; ++j) {
    digest[j] = static_cast<uint8_t>(high >> (56 - 8 * j));
    digest[8 + j] = static_cast<uint8_t>(low >> (56 - 8 * j));
  }
  return digest;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: whitelist_scale_gen OUT N KEY_HEX [MD5_HEX ...]\n");
    return 2;
  }
  const std::string out_path = argv[1];
  const uint64_t count = std::stoull(argv[2]);
  const std::string key = kx::digests::HexPairsToBytes(argv[3], false);
  if (key.size() != 16 || count == 0) {
    std::fprintf(stderr, "whitelist_scale_gen: the key must be 32 hex digits, N above 0\n");
    return 2;
  }
  std::vector<Md5Digest> extra;
  for (int i = 4; i < argc; ++i) {
    const std::string bytes = kx::digests::HexPairsToBytes(argv[i], false);
    if (bytes.size() != 16) {
      std::fprintf(stderr, "whitelist_scale_gen: %s is no MD5\n", argv[i]);
      return 2;
    }
    Md5Digest digest;
    std::copy(bytes.begin(), bytes.end(), digest.begin());
    extra.push_back(digest);
  }
  std::sort(extra.begin(), extra.end());
  std::FILE* out = std::fopen(out_path.c_str(), "wb");
  if (out == nullptr) {
    std::perror(out_path.c_str());
    return 1;
  }
  std::mt19937_64 random(20270104);
  // Record i's high word lies in the i-th of `count` equal slices: ascending
  // and distinct.
  const uint64_t step = UINT64_MAX / count;
  std::vector<unsigned char> buffer;
  buffer.reserve(1 << 20);
  size_t next_extra = 0;
  auto put = [&](const Md5Digest& digest) {
    for (size_t j = 0; j < 16; ++j) buffer.push_back(digest[j] ^ static_cast<uint8_t>(key[j]));
    if (buffer.size() >= (1 << 20) - 16) {
      std::fwrite(buffer.data(), 1, buffer.size(), out);
      buffer.clear();
    }
  };
  for (uint64_t i = 0; i < count; ++i) {
    const Md5Digest digest = FromWords(i * step + random() % step, random());
    while (next_extra < extra.size() && extra[next_extra] < digest) put(extra[next_extra++]);
    if (next_extra < extra.size() && extra[next_extra] == digest) continue;
    put(digest);
  }
  while (next_extra < extra.size()) put(extra[next_extra++]);
  std::fwrite(buffer.data(), 1, buffer.size(), out);
  if (std::fclose(out) != 0) {
    std::perror(out_path.c_str());
    return 1;
  }
  return 0;
}
