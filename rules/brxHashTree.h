// Hash tree files: whitelists of MD5 digests of known good files.
//
// File format: no header and no trailer, only 16-byte records. Record i, at
// byte 16*i, is an MD5 digest XORed byte by byte with a 16-byte scrambling
// key (the installation's [keys] hashtree_key). Records are sorted ascending
// by the unscrambled digest in memcmp order. Bytes after the last whole
// record are ignored.
//
// THashFinder reads such a file into memory and answers lookups by bisection.
// Load it before sharing it; after that any number of threads may call the
// const members at once (lookups read the immutable image and allocate
// nothing). WriteHashTreeFile produces the files.
#ifndef KX_RULES_BRXHASHTREE_H_
#define KX_RULES_BRXHASHTREE_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "digests/digests.h"
#include "platform/error.h"

namespace kx::digests {
class FileOpener;
}
namespace kx::platform {
class Settings;
}

namespace kx::rules {

// A digest text that does not decode to 16 bytes. The message is
// "<text> is not a valid MD5 digest!", with the text as it was passed.
class EInvalidDigest : public kx::Error {
 public:
  using kx::Error::Error;
};

inline constexpr size_t kHashTreeKeySize = 16;
inline constexpr size_t kHashTreeRecordSize = 16;

// The scrambling key of the installation: [keys] hashtree_key, 32
// hexadecimal digits. Throws SettingsError when it is missing or malformed.
std::string HashTreeKeyFromSettings(const platform::Settings& settings);

class THashFinder {
 public:
  // `key` is the 16-byte scrambling key (raw bytes); throws kx::Error when
  // it has another length. The finder starts empty.
  explicit THashFinder(std::string_view key);
  ~THashFinder();  // wipes the key
  THashFinder(const THashFinder&) = delete;
  THashFinder& operator=(const THashFinder&) = delete;
  THashFinder(THashFinder&&) noexcept = default;
  THashFinder& operator=(THashFinder&&) noexcept = default;

  // Appends the whole content of the file to the image and recounts the
  // records. Throws FileError when the file cannot be opened or read; the
  // finder then stays as it was. Meant to be called once, before lookups:
  // a second file's records would follow the first's unsorted.
  void LoadHashFile(const std::string& native_path);
  // The same, the file read through `files` (the host's: HostFiles()).
  void LoadHashFile(const digests::FileOpener& files, const std::string& native_path);
  // The same for a file's bytes held in memory; never throws but bad_alloc.
  void LoadHashImage(std::string bytes);

  // Whole records in the image: image size div 16.
  int64_t RecordCount() const { return static_cast<int64_t>(image_.size() / kHashTreeRecordSize); }
  // Bytes after the last whole record, which lookups ignore: a file cut
  // short leaves some.
  size_t TrailingBytes() const { return image_.size() % kHashTreeRecordSize; }
  // The index of the first record whose digest is below the one before it,
  // or nullopt when the records are in order. Lookups bisect, so they may
  // miss digests of a file out of order.
  std::optional<int64_t> FirstOutOfOrder() const;

  // Whether the digest, given as hexadecimal text, is listed. The text is
  // decoded pair by pair from its start (either letter case; a character
  // that is no hexadecimal digit reads as 0; a last unpaired character is
  // ignored), so it must have 32 or 33 characters: any other length throws
  // EInvalidDigest. An empty finder answers false.
  bool ContainsDigest(std::string_view digest_text) const;

  // The same for a raw digest; never throws.
  bool Contains(const digests::Md5Digest& digest) const;

 private:
  // The key as two big-endian words: a record read as two big-endian words
  // and XORed with these gives the digest as two numbers whose order is the
  // memcmp order of its bytes.
  uint64_t key_high_ = 0;
  uint64_t key_low_ = 0;
  std::string image_;  // the loaded files, as read
};

// The file image of a list of digests: sorted ascending, duplicates removed,
// each record scrambled with `key` (16 raw bytes; kx::Error otherwise).
std::string BuildHashTreeImage(std::vector<digests::Md5Digest> digests, std::string_view key);

// Writes the image of `digests` to `native_path` atomically (a reader sees
// the old file or the new one) and returns the number of records written.
// Throws FileError when the file cannot be written.
size_t WriteHashTreeFile(const std::string& native_path, std::vector<digests::Md5Digest> digests,
                         std::string_view key);

}  // namespace kx::rules

#endif  // KX_RULES_BRXHASHTREE_H_
