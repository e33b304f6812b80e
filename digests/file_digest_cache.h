// The MD5 of files as DigestFile computes it, remembered per file version
// so that a file scanned again unchanged is not read again.
//
// A version is the file's device, inode, size, and modification and change
// times in nanoseconds, taken with fstat on the opened file before it is
// read and compared again after it: a file that changes while it is read is
// digested but not remembered. A write, a truncation, a chmod or a rename
// over the file changes its change time or its inode, so the next look sees
// another version and reads it again.
//
// File times are coarse: the kernel stamps them from a clock that ticks
// every few milliseconds, and some filesystems keep whole seconds, so two
// writes within one tick that keep the size would keep the times too. A file
// whose modification or change time lies less than `settle` before its read
// began is therefore digested but not remembered; once its times are older
// than that, any later write gives it newer ones.
//
//   FileDigestCache cache(32768);
//   const FileMd5 digest = cache.Digest("/srv/x/setup.exe");
//   if (!digest.unreadable.empty()) ...  // no digest: say why
//   whitelist.ContainsDigest(digest.md5);
//   if (digest.complete) ...  // digest.md5 is the file's content as it is now
//
// One version per file (device and inode) is kept: a file seen changed
// loses its old digest at once, which is never trusted again. The least
// recently used digest goes first when the cache is full; a capacity of 0
// remembers nothing. An entry takes about 152 bytes (a list node of 96 with
// its note, an index node of 48 and a bucket of 8, with the allocator's
// headers).
//
// With a DigestStore, a digest not in memory is looked for there before the
// file is read, and a digest the cache remembers is stored there too (under
// the same rule of settled times), so that it survives a restart. Memory
// stays the first level: a digest found in the store is remembered in
// memory as well. Thread-safe: any number of threads may
// call Digest at once (two threads digesting the same new file both read
// it). Nothing here throws but std::bad_alloc.
#ifndef KX_DIGESTS_FILE_DIGEST_CACHE_H_
#define KX_DIGESTS_FILE_DIGEST_CACHE_H_

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "digests/digest_store.h"
#include "digests/digests.h"
#include "digests/file_opener.h"

namespace kx::digests {

class FileDigestCache {
 public:
  // Files changed more recently than this before their read are not
  // remembered (see above). Two seconds covers the coarsest common file
  // times (FAT's).
  static constexpr std::chrono::nanoseconds kDefaultSettle = std::chrono::seconds(2);

  // Reads the host's files (HostFiles()).
  explicit FileDigestCache(size_t capacity, std::chrono::nanoseconds settle = kDefaultSettle);
  // Reads the host's files, with `store` (null: none) behind the memory.
  FileDigestCache(size_t capacity, std::shared_ptr<DigestStore> store,
                  std::chrono::nanoseconds settle = kDefaultSettle);
  // Reads through `files`, which must outlive the cache.
  FileDigestCache(const FileOpener& files, size_t capacity,
                  std::chrono::nanoseconds settle = kDefaultSettle,
                  std::shared_ptr<DigestStore> store = nullptr);
  ~FileDigestCache();
  FileDigestCache(const FileDigestCache&) = delete;
  FileDigestCache& operator=(const FileDigestCache&) = delete;

  // The file's digest (DigestFile), from the cache when the file is the
  // version remembered, else read (and remembered when it is a regular file
  // that was read whole and held still). With `cancel`, a read stops at its
  // next piece once *cancel is true. With `kept`, a file that is read now
  // (not answered from the cache) and is no larger than kept->up_to leaves
  // its bytes there; kept->kept says whether it did (kept->even_when_known:
  // the file is read even when its version is remembered). With `looked`, what a
  // look at `native_path` told the caller just now: the cache takes it in
  // place of a look of its own.
  FileMd5 Digest(const std::string& native_path, const std::atomic<bool>* cancel = nullptr,
                 KeptBytes* kept = nullptr, const FileInfo* looked = nullptr);

  // A note of the cache's user about one remembered version (a digest of
  // what it concluded from the file, say), dropped with the version: the
  // note set for the version `digest` is of, if that version is still the
  // one remembered; none when it is not, or no note was set.
  std::optional<Md5Digest> NoteOf(const FileMd5& digest) const;
  // Sets that note for the file at `native_path`; does nothing when the
  // version is not remembered (not settled, evicted, or replaced by a newer
  // one). With a store, the note is stored with the digest and comes back
  // with it after a restart: a note that must not outlive this process
  // must say so itself (by a part that differs from one process to the
  // next).
  void SetNote(const std::string& native_path, const FileMd5& digest, const Md5Digest& note);

  size_t capacity() const { return capacity_; }
  // Digests remembered now.
  size_t size() const;
  // Files opened and read so far, for tests and benchmarks.
  uint64_t file_reads() const { return file_reads_.load(); }
  // Digests taken from the store so far.
  uint64_t store_finds() const { return store_finds_.load(); }
  // Digests answered from the cache or the store, and the bytes of the files read whole.
  uint64_t hits() const { return hits_.load(std::memory_order_relaxed); }
  uint64_t bytes_read() const { return bytes_read_.load(std::memory_order_relaxed); }

 private:
  struct State;

  const FileOpener& files_;
  const size_t capacity_;
  const std::chrono::nanoseconds settle_;
  const std::shared_ptr<DigestStore> store_;  // thread-safe on its own
  std::atomic<uint64_t> file_reads_{0};
  std::atomic<uint64_t> store_finds_{0};
  std::atomic<uint64_t> hits_{0};
  std::atomic<uint64_t> bytes_read_{0};
  std::unique_ptr<State> state_;  // the remembered digests, under its own mutex
};

}  // namespace kx::digests

#endif  // KX_DIGESTS_FILE_DIGEST_CACHE_H_
