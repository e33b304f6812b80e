// MD5 (RFC 1321), SHA-1 (FIPS 180-1) and CRC-32 (the zip polynomial) over
// byte strings and files.
//
// Digests are computed over the bytes as stored, NUL bytes included, with no
// character-set conversion. Nothing here throws for bad input: a file that
// cannot be read digests like the empty message. Every function and every
// separate Md5 object may be used from any thread.
#ifndef KX_DIGESTS_DIGESTS_H_
#define KX_DIGESTS_DIGESTS_H_

#include <array>
#include <atomic>
#include <compare>
#include <cstdint>
#include <istream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kx::digests {

class FileOpener;

using Md5Digest = std::array<uint8_t, 16>;
using Sha1Digest = std::array<uint8_t, 20>;

// The digest as raw bytes in a string (16 or 20 bytes).
std::string DigestBytes(const Md5Digest& digest);

Md5Digest DigestStringMD5(std::string_view data);

// The MD5 of a file's whole content, or why it could not be read whole.
// One version of one file: what a look at its metadata tells apart.
struct FileVersion {
  uint64_t device = 0;
  uint64_t inode = 0;
  uint64_t size = 0;
  int64_t mtime_ns = 0;
  int64_t ctime_ns = 0;
  auto operator<=>(const FileVersion&) const = default;
};

struct FileMd5 {
  // The MD5 of every byte of the file when `unreadable` is empty; else the
  // MD5 of the empty message, which stands for nothing that was read.
  Md5Digest md5{};
  // The count of the bytes read, all 64 bits: the size of the regular file
  // when it was opened, but for a file whose size says otherwise than it
  // holds (the kernel's, under /proc and /sys); 0 when no regular file was
  // read whole.
  uint64_t size = 0;
  // md5 is the file's content as it is now: read whole, and the file held
  // still meanwhile (same version before and after the read).
  bool complete = false;
  // The version md5 is of, when complete (else all zero).
  FileVersion version;
  // Empty when the file was read whole. Otherwise why not, in a few words:
  // the system's error text of a failed open or read ("Permission
  // denied"), or a text of digests/constants.h (not a regular file, changed
  // size while it was read, read cancelled).
  std::string unreadable;
};

// Pages of their own for a larger file's kept bytes, mapped once and used
// again for file after file. From the allocator, a block that size would
// stay in the arena of whichever thread freed it, and a few connection
// threads would then hold far more than the budget lets be in use at once;
// mapped and unmapped for each file, they would cost a page table's work
// every time.
class KeptPages {
 public:
  KeptPages() = default;
  ~KeptPages();
  KeptPages(KeptPages&& other) noexcept;
  KeptPages& operator=(KeptPages&& other) noexcept;

  // Maps `size` bytes (more than 0); false when the system refuses them.
  // Pages are backed as they are first written.
  bool Map(size_t size);
  char* data() const { return static_cast<char*>(map_); }

 private:
  void* map_ = nullptr;
  size_t size_ = 0;
};

// Room for kept bytes (KeptBytes) shared by every reader: `bytes` in all,
// in slabs of `slab` bytes, the largest file that is kept. A bound on what
// larger kept files hold at once, and on the memory that holds them. Any
// thread.
class KeepBudget {
 public:
  KeepBudget(uint64_t bytes, uint64_t slab);
  KeepBudget(const KeepBudget&) = delete;
  KeepBudget& operator=(const KeepBudget&) = delete;

  // A slab for `size` bytes (at most the slab size), when one is free;
  // else none (data() null).
  KeptPages Take(uint64_t size);
  void Give(KeptPages pages);
  // Bytes of the slabs not taken.
  uint64_t left() const;

 private:
  const uint64_t slab_;
  mutable std::mutex mu_;
  std::vector<KeptPages> free_;  // mapped, not taken
  size_t unmapped_;              // slabs not mapped yet
};

// The bytes a reader of a file wants kept from the read that digests it,
// so that it need not read them again: a small file's whole content, and a
// larger one's while a shared budget has room for it.
struct KeptBytes {
  KeptBytes() = default;
  KeptBytes(const KeptBytes&) = delete;
  KeptBytes& operator=(const KeptBytes&) = delete;
  ~KeptBytes() { Release(); }

  // Lets the bytes go, and the budget's room they held. Each read that may
  // keep bytes begins so.
  void Release();

  // Kept when the file's size is at most this.
  uint64_t up_to = 0;
  // Also kept when the size is at most this and `budget` has a slab free;
  // the slab is held until the bytes are let go.
  uint64_t budget_up_to = 0;
  KeepBudget* budget = nullptr;
  // Read (and keep) the bytes even when a cache knows the file's version:
  // for a reader that must hand on the very bytes of the object it opened,
  // never a name to open again.
  bool even_when_known = false;
  // The bytes digested, when kept (valid until they are let go).
  std::string_view Bytes() const {
    return pages.data() != nullptr ? std::string_view(pages.data(), pages_used)
                                   : std::string_view(held);
  }
  // True when the file was read now, whole, and Bytes() are what the digest
  // is of.
  bool kept = false;
  // When kept: the st_mode of the file they were read from (0 where the
  // file opener does not tell it).
  uint32_t mode = 0;
  // Where the bytes are: a slab of `budget` for a larger file, else `held`.
  std::string held;
  KeptPages pages;
  size_t pages_used = 0;
};

// Reads the host file `native_path` sequentially and digests all of it, to
// the end of what it reads, whatever its size says (a kernel file's is no
// count of its bytes: complete is then false). Only regular files are
// read: a pipe, a device or a socket is unreadable, and opening one never
// waits. A file whose size changes while it is read is unreadable, and so
// is one that read other than its size said with a new version meanwhile;
// one whose content changes at the same size is digested (complete is then
// false). With `cancel`, the read stops at its next piece
// once *cancel is true (unreadable: read cancelled).
FileMd5 DigestFile(const std::string& native_path, const std::atomic<bool>* cancel = nullptr);
// The same, the file opened and read through `files`
// (digests/file_opener.h; the form above uses HostFiles()).
FileMd5 DigestFile(const FileOpener& files, const std::string& native_path,
                   const std::atomic<bool>* cancel = nullptr);

// DigestFile(native_path).md5: the MD5 of the whole content, or of the empty
// message when the file cannot be read whole (a caller that must tell the
// two apart uses DigestFile).
Md5Digest DigestFileMD5(const std::string& native_path);

// 32 lower-case hexadecimal characters, byte 0 first.
std::string DigestToHex(const Md5Digest& digest);

// The digest that `text` writes as 32 hexadecimal digits in either case,
// byte 0 first; nullopt for any other text.
std::optional<Md5Digest> Md5FromHex(std::string_view text);

Sha1Digest DigestSHA1(std::string_view data);

// Incremental MD5: Update any number of times, then Finish once.
// Not copyable; movable.
class Md5 {
 public:
  Md5();
  ~Md5();
  Md5(const Md5&) = delete;
  Md5& operator=(const Md5&) = delete;
  Md5(Md5&&) noexcept;
  Md5& operator=(Md5&&) noexcept;

  void Update(std::string_view data);
  // Completes the digest and starts a new one.
  Md5Digest Finish();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Standard CRC-32: reflected polynomial 0xEDB88320, initial value and final
// complement 0xFFFFFFFF.
uint32_t Crc32(std::string_view data);

// CRC-32 of what remains in the stream from its current position, read in
// 8192-byte pieces. The stream is not rewound first.
uint32_t CRC32OfStream(std::istream& stream);

// CRC-32 of a string as 8 upper-case hexadecimal digits ("00000000" for "").
std::string CRC32OfStringHex(std::string_view data);

}  // namespace kx::digests

#endif  // KX_DIGESTS_DIGESTS_H_
