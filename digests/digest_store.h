// File digests kept on disk, so that a scan after a restart of the service
// does not read again the files it read before. A second level behind
// FileDigestCache; an LMDB environment of one file (and its lock file
// "<path>-lock") in the service's own folder.
//
//   std::string warning, error;
//   std::unique_ptr<DigestStore> store = DigestStore::Open({path, 256 << 20}, warning, error);
//   if (!store) ...                 // error: why, and what to do
//   if (!warning.empty()) ...       // a store set aside; a new one was started
//   store->Remember(path, version, md5, read_start_ns);
//   std::optional<Md5Digest> md5 = store->Find(path, version);
//
// An entry is keyed by the file's inode on its file system, the file system
// named by an identity that outlives a reboot where the kernel gives one
// (the statfs file system id when it is not just the device number, as the
// UUID-derived one of ext4 and btrfs is); elsewhere by the device number and
// this boot's id, so that it is trusted during this boot only. Its value is
// the rest of the version (size, modification and change times in
// nanoseconds), the MD5, the user's note on that version (see
// FileDigestCache::SetNote) and a CRC-32 of key and value.
//
// Trust: an entry answers only for exactly the version it was stored for;
// one found for another version of the file (or failing its CRC) is dropped
// and never answers. A version changed less than `settle` before its read
// began is never stored (its times may not change with its next write). A
// store file that is not the service's own (another owner, writable by
// others, not a regular file), not of this format or machine, or damaged
// (shorter than its pages, unreadable by LMDB) is renamed "<path>.aside"
// and a new one started, with one warning.
//
// Writes go through one background writer that commits a batch at a time
// (every `commit_every`, or sooner when many are waiting): a kill -9 loses
// at most the entries not yet committed, and LMDB's copy-on-write pages
// never leave a half-written entry. Lookups are read transactions, which
// never wait for the writer. When the file reaches `max_bytes` the entries
// are all dropped and the store fills again.
//
// Thread-safe: any thread may call Find and Remember. Nothing throws but
// std::bad_alloc.
#ifndef KX_DIGESTS_DIGEST_STORE_H_
#define KX_DIGESTS_DIGEST_STORE_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "digests/digests.h"

namespace kx::digests {

struct DigestStoreOptions {
  // The store file; its folder must exist.
  std::string path;
  // The most bytes the file grows to (rounded up to whole pages).
  uint64_t max_bytes = uint64_t{256} << 20;
  // Versions changed less than this before their read are not stored.
  std::chrono::nanoseconds settle = std::chrono::seconds(2);
  // The most time an entry waits for its commit.
  std::chrono::milliseconds commit_every{200};
  // Told each later problem of the store (a full store emptied, a commit
  // that failed); empty: none is told.
  std::function<void(std::string_view)> warn;
  // The identity of the file system `native_path` (on `device`) is on, as
  // the key names it; empty: unknown, nothing stored or found. Unset: the
  // host's (see above). Tests stand in machines of their own.
  std::function<std::string(const std::string& native_path, uint64_t device)> file_system_id;
  // This machine, as the store records it (a store of another machine is
  // set aside); unset: /etc/machine-id.
  std::optional<std::string> machine_id;
};

class DigestStore {
 public:
  // Opens the store at options.path, or starts one. Null, with `error` set
  // to a line saying why and what to do, when no store can be used there
  // (a missing folder, one the service cannot write). `warning` is set to
  // one line when an existing store was set aside.
  static std::unique_ptr<DigestStore> Open(DigestStoreOptions options, std::string& warning,
                                           std::string& error);
  // Commits what is waiting and closes the store.
  ~DigestStore();
  DigestStore(const DigestStore&) = delete;
  DigestStore& operator=(const DigestStore&) = delete;

  // The MD5 stored for exactly `version` of the file at `native_path`, if
  // any, and with `note` the note stored with it (all zero: none). An entry
  // of another version is dropped (at the next commit).
  std::optional<Md5Digest> Find(const std::string& native_path, const FileVersion& version,
                                Md5Digest* note = nullptr);
  // Stores `md5` for `version`, read whole from `native_path` in a read
  // that began at `read_start_ns` (CLOCK_REALTIME); does nothing when the
  // version had not settled by then. Committed within commit_every. With
  // `note`, in place of the entry's note.
  void Remember(const std::string& native_path, const FileVersion& version, const Md5Digest& md5,
                int64_t read_start_ns, const Md5Digest& note = {});
  // Commits everything handed in so far before it returns.
  void Flush();

  // Entries committed now.
  uint64_t entries() const;
  const std::string& path() const;

 private:
  struct Impl;
  explicit DigestStore(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kx::digests

#endif  // KX_DIGESTS_DIGEST_STORE_H_
