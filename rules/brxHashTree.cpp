#include "rules/brxHashTree.h"

#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <utility>

#include "digests/file_opener.h"
#include "digests/hex.h"
#include "platform/file_system.h"
#include "platform/settings.h"

namespace kx::rules {
namespace {

// Files are copied into the image in pieces of at most 15 MiB, so a load
// never asks the kernel for one huge read.
constexpr size_t kLoadChunk = 15 * 1024 * 1024;

static_assert(sizeof(digests::Md5Digest) == kHashTreeRecordSize,
              "a digest array must be exactly one record, without padding");

uint64_t LoadBigEndian(const void* bytes) {
  uint64_t value;
  std::memcpy(&value, bytes, sizeof value);
  if constexpr (std::endian::native == std::endian::little) value = __builtin_bswap64(value);
  return value;
}

void CheckKeySize(std::string_view key) {
  if (key.size() != kHashTreeKeySize) {
    throw Error("the hash tree key must be " + std::to_string(kHashTreeKeySize) + " bytes, not " +
                std::to_string(key.size()));
  }
}

// Sorts, removes duplicates and scrambles in place.
void PrepareRecords(std::vector<digests::Md5Digest>& digests, std::string_view key) {
  CheckKeySize(key);
  // std::array compares its uint8_t elements lexicographically, which is
  // exactly memcmp order.
  std::sort(digests.begin(), digests.end());
  digests.erase(std::unique(digests.begin(), digests.end()), digests.end());
  for (auto& digest : digests) {
    for (size_t j = 0; j < kHashTreeKeySize; ++j) digest[j] ^= static_cast<uint8_t>(key[j]);
  }
}

std::string_view RecordBytes(const std::vector<digests::Md5Digest>& records) {
  return {reinterpret_cast<const char*>(records.data()), records.size() * kHashTreeRecordSize};
}

}  // namespace

std::string HashTreeKeyFromSettings(const platform::Settings& settings) {
  return settings.RequireHexBytes("keys", "hashtree_key", kHashTreeKeySize);
}

THashFinder::THashFinder(std::string_view key) {
  CheckKeySize(key);
  key_high_ = LoadBigEndian(key.data());
  key_low_ = LoadBigEndian(key.data() + 8);
}

THashFinder::~THashFinder() {
  ::explicit_bzero(&key_high_, sizeof key_high_);
  ::explicit_bzero(&key_low_, sizeof key_low_);
}

void THashFinder::LoadHashFile(const std::string& native_path) {
  LoadHashFile(digests::HostFiles(), native_path);
}

void THashFinder::LoadHashFile(const digests::FileOpener& files, const std::string& native_path) {
  int error = 0;
  const std::unique_ptr<digests::SequentialFile> file = files.OpenSequential(native_path, error);
  if (!file) {
    throw FileError("cannot open hash tree file " + native_path + ": " + ErrnoText(error));
  }
  digests::FileInfo info;
  if (const int stat_error = file->Stat(info); stat_error != 0) {
    throw FileError("cannot read hash tree file " + native_path + ": " + ErrnoText(stat_error));
  }
  if (!info.regular) {
    throw FileError("cannot read hash tree file " + native_path + ": it is not a regular file");
  }
  const auto size = static_cast<size_t>(info.size);

  // The file is read whole before it joins the image, so a finder never
  // holds part of a file.
  std::string bytes;
  try {
    bytes.resize(size);
  } catch (const std::bad_alloc&) {
    throw FileError("hash tree file " + native_path + " is too large to load (" +
                    std::to_string(size) + " bytes)");
  }
  size_t done = 0;
  while (done < size) {
    const size_t chunk_end = done + std::min(size - done, kLoadChunk);
    while (done < chunk_end) {
      const ssize_t got = file->Read(bytes.data() + done, chunk_end - done, error);
      if (got <= 0) {
        const std::string why = got < 0 ? ErrnoText(error)
                                        : "the file ended after " + std::to_string(done) + " of " +
                                              std::to_string(size) + " bytes";
        throw FileError("cannot read hash tree file " + native_path + ": " + why);
      }
      done += static_cast<size_t>(got);
    }
  }
  LoadHashImage(std::move(bytes));
}

void THashFinder::LoadHashImage(std::string bytes) {
  if (image_.empty()) {
    image_ = std::move(bytes);  // the usual single file: no copy
  } else {
    image_ += bytes;
  }
}

std::optional<int64_t> THashFinder::FirstOutOfOrder() const {
  const size_t count = image_.size() / kHashTreeRecordSize;
  const char* records = image_.data();
  // Compared as the lookups compare: unscrambled, as two big-endian words.
  auto words = [&](size_t i) {
    const char* record = records + i * kHashTreeRecordSize;
    return std::pair(LoadBigEndian(record) ^ key_high_, LoadBigEndian(record + 8) ^ key_low_);
  };
  for (size_t i = 1; i < count; ++i) {
    if (words(i) < words(i - 1)) return static_cast<int64_t>(i);
  }
  return std::nullopt;
}

bool THashFinder::ContainsDigest(std::string_view digest_text) const {
  // Pairs are decoded from the start and a last unpaired character is
  // ignored, so 32 and 33 characters both give 16 bytes.
  if (digest_text.size() / 2 != sizeof(digests::Md5Digest)) {
    throw EInvalidDigest(std::string(digest_text) + " is not a valid MD5 digest!");
  }
  digests::Md5Digest digest;
  for (size_t i = 0; i < digest.size(); ++i) {
    digest[i] = static_cast<uint8_t>(16 * digests::HexDigitValue(digest_text[2 * i]) +
                                     digests::HexDigitValue(digest_text[2 * i + 1]));
  }
  return Contains(digest);
}

bool THashFinder::Contains(const digests::Md5Digest& digest) const {
  const size_t count = image_.size() / kHashTreeRecordSize;
  if (count == 0) return false;
  const uint64_t want_high = LoadBigEndian(digest.data());
  const uint64_t want_low = LoadBigEndian(digest.data() + 8);
  const char* records = image_.data();

  // <0, 0, >0 as the wanted digest is below, equal to or above record i.
  auto compare = [&](size_t i) -> int {
    const char* record = records + i * kHashTreeRecordSize;
    const uint64_t high = LoadBigEndian(record) ^ key_high_;
    if (want_high != high) return want_high < high ? -1 : 1;
    const uint64_t low = LoadBigEndian(record + 8) ^ key_low_;
    if (want_low != low) return want_low < low ? -1 : 1;
    return 0;
  };

  // The bisection the files were always searched with: it narrows to two
  // neighbouring records (or one, for a one-record file) and tests both.
  size_t lo = 0;
  size_t hi = count - 1;
  while (hi > lo + 1) {
    const size_t mid = lo + (hi - lo) / 2;
    const int order = compare(mid);
    if (order == 0) return true;
    if (order > 0) {
      lo = mid;
    } else {
      hi = mid;
    }
  }
  if (compare(lo) == 0) return true;
  return hi != lo && compare(hi) == 0;
}

std::string BuildHashTreeImage(std::vector<digests::Md5Digest> digests, std::string_view key) {
  PrepareRecords(digests, key);
  return std::string(RecordBytes(digests));
}

size_t WriteHashTreeFile(const std::string& native_path, std::vector<digests::Md5Digest> digests,
                         std::string_view key) {
  PrepareRecords(digests, key);
  platform::WriteFileAtomic(native_path, RecordBytes(digests));
  return digests.size();
}

}  // namespace kx::rules
