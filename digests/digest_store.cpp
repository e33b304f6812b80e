#include "digests/digest_store.h"

#include <lmdb.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

namespace kx::digests {
namespace {

// What the "meta" database holds under "format": a store of another layout
// (or none at all) is set aside rather than read.
constexpr std::string_view kFormatKey = "format";
constexpr std::string_view kFormat = "kx digest store 2";
constexpr std::string_view kMachineKey = "machine";
// Readers at once: one per scanning thread; each takes a slot of 64 bytes
// in the lock file while its lookup lasts.
constexpr unsigned kMaxReaders = 1024;
// Entries waiting for the writer: beyond this, new ones are not stored (a
// writer slower than the scans must not hold unbounded memory).
constexpr size_t kMaxPending = 65536;
// A batch this large is committed without waiting for commit_every.
constexpr size_t kBatch = 4096;

// Key: the file system's identity hashed to 8 bytes, then the inode.
constexpr size_t kKeySize = 16;
// Value: size, mtime_ns, ctime_ns, MD5, note (all zero: none), CRC-32 of
// key and the rest.
constexpr size_t kValueSize = 8 + 8 + 8 + 16 + 16 + 4;
constexpr size_t kNoteAt = 40;
constexpr size_t kCrcAt = 56;
using Key = std::array<char, kKeySize>;
using Value = std::array<char, kValueSize>;

void Put64(char* at, uint64_t v) { std::memcpy(at, &v, 8); }
uint64_t Get64(const char* at) {
  uint64_t v;
  std::memcpy(&v, at, 8);
  return v;
}

uint32_t CrcOf(const Key& key, const char* value) {
  uLong crc = crc32(0L, reinterpret_cast<const Bytef*>(key.data()), kKeySize);
  crc = crc32(crc, reinterpret_cast<const Bytef*>(value), kValueSize - 4);
  return static_cast<uint32_t>(crc);
}

Value ValueOf(const Key& key, const FileVersion& version, const Md5Digest& md5,
              const Md5Digest& note) {
  Value value{};
  Put64(value.data(), version.size);
  Put64(value.data() + 8, static_cast<uint64_t>(version.mtime_ns));
  Put64(value.data() + 16, static_cast<uint64_t>(version.ctime_ns));
  std::memcpy(value.data() + 24, md5.data(), 16);
  std::memcpy(value.data() + kNoteAt, note.data(), 16);
  const uint32_t crc = CrcOf(key, value.data());
  std::memcpy(value.data() + kCrcAt, &crc, 4);
  return value;
}

std::string ReadFirstLine(const char* path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

const std::string& BootId() {
  static const std::string id = ReadFirstLine("/proc/sys/kernel/random/boot_id");
  return id;
}

// See the header: the statfs id where it is more than the device number,
// else the device number for this boot only.
std::string HostFileSystemId(const std::string& native_path, uint64_t device) {
  struct statfs fs {};
  if (::statfs(native_path.c_str(), &fs) != 0) return {};
  uint64_t fsid = 0;
  static_assert(sizeof fs.f_fsid == 8);
  std::memcpy(&fsid, &fs.f_fsid, 8);
  if (fsid != 0 && fsid != device) {
    return "fs " + std::to_string(static_cast<uint64_t>(fs.f_type)) + " " + std::to_string(fsid);
  }
  if (BootId().empty()) return {};
  return "boot " + BootId() + " dev " + std::to_string(device);
}

MDB_val Val(const void* data, size_t size) { return MDB_val{size, const_cast<void*>(data)}; }
MDB_val Val(std::string_view s) { return Val(s.data(), s.size()); }

struct EnvCloser {
  void operator()(MDB_env* env) const { mdb_env_close(env); }
};
using EnvPtr = std::unique_ptr<MDB_env, EnvCloser>;

// A read or write transaction, aborted unless committed.
class Txn {
 public:
  Txn(MDB_env* env, unsigned flags) { rc_ = mdb_txn_begin(env, nullptr, flags, &txn_); }
  ~Txn() {
    if (txn_ != nullptr) mdb_txn_abort(txn_);
  }
  Txn(const Txn&) = delete;
  Txn& operator=(const Txn&) = delete;
  int rc() const { return rc_; }
  MDB_txn* get() const { return txn_; }
  int Commit() {
    const int rc = mdb_txn_commit(txn_);
    txn_ = nullptr;
    return rc;
  }

 private:
  MDB_txn* txn_ = nullptr;
  int rc_ = 0;
};

std::string LmdbText(int rc) { return mdb_strerror(rc); }

struct Opened {
  EnvPtr env;
  MDB_dbi meta = 0;
  MDB_dbi entries = 0;
};

}  // namespace

struct DigestStore::Impl {
  DigestStoreOptions options;
  Opened db;

  std::mutex ids_mu;
  std::unordered_map<uint64_t, uint64_t> ids;  // device -> hashed identity; guarded by ids_mu

  // A put (with a value) or a drop of the entry if it still holds `value`.
  struct Op {
    Key key;
    Value value;
    bool put;
  };
  std::mutex mu;
  std::condition_variable wake, done;
  // Guarded by mu:
  std::vector<Op> pending;
  uint64_t handed = 0, committed = 0;  // batches' sequence numbers
  bool stop = false;
  std::thread writer;

  // Read transactions, reset between lookups and renewed for the next:
  // a renewed one keeps its slot in the reader table, so a lookup takes
  // no lock of LMDB's.
  std::mutex readers_mu;
  std::vector<MDB_txn*> idle_readers;  // guarded by readers_mu

  // A read transaction of the store as committed now, for one lookup.
  struct Reader {
    explicit Reader(Impl& impl) : impl(impl) {
      {
        std::lock_guard lock(impl.readers_mu);
        if (!impl.idle_readers.empty()) {
          txn = impl.idle_readers.back();
          impl.idle_readers.pop_back();
        }
      }
      if (txn != nullptr && mdb_txn_renew(txn) != 0) {
        mdb_txn_abort(txn);
        txn = nullptr;
      }
      if (txn == nullptr && mdb_txn_begin(impl.db.env.get(), nullptr, MDB_RDONLY, &txn) != 0) {
        txn = nullptr;
      }
    }
    ~Reader() {
      if (txn == nullptr) return;
      mdb_txn_reset(txn);
      std::lock_guard lock(impl.readers_mu);
      impl.idle_readers.push_back(txn);
    }
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;
    Impl& impl;
    MDB_txn* txn = nullptr;
  };

  ~Impl() {
    for (MDB_txn* txn : idle_readers) mdb_txn_abort(txn);
    {
      std::lock_guard lock(mu);
      stop = true;
    }
    wake.notify_all();
    if (writer.joinable()) writer.join();
    if (db.env) mdb_env_sync(db.env.get(), 1);
  }

  // The key of the file, or none when its file system has no identity.
  std::optional<Key> KeyOf(const std::string& native_path, const FileVersion& version) {
    uint64_t hashed = 0;
    {
      std::lock_guard lock(ids_mu);
      if (const auto found = ids.find(version.device); found != ids.end()) hashed = found->second;
    }
    if (hashed == 0) {
      const std::string id = options.file_system_id(native_path, version.device);
      if (id.empty()) return std::nullopt;
      const Md5Digest md5 = DigestStringMD5(id);
      std::memcpy(&hashed, md5.data(), 8);
      hashed |= 1;  // never 0, which stands for unknown
      std::lock_guard lock(ids_mu);
      ids.emplace(version.device, hashed);
    }
    Key key;
    Put64(key.data(), hashed);
    // The inode big-endian: entries of one folder, whose inodes are often
    // near each other, share pages.
    for (int i = 0; i < 8; ++i) key[8 + i] = static_cast<char>(version.inode >> (56 - 8 * i));
    return key;
  }

  void Hand(Op op) {
    {
      std::lock_guard lock(mu);
      if (pending.size() >= kMaxPending) return;
      pending.push_back(op);
      // The first entry starts the writer's commit_every wait; a full
      // batch ends it.
      if (pending.size() != 1 && pending.size() < kBatch) return;
    }
    wake.notify_one();
  }

  void Warn(const std::string& line) const {
    if (options.warn) options.warn(line);
  }

  // One transaction over `ops`: 0, or LMDB's error (then nothing of them is kept).
  int ApplyOnce(const std::vector<Op>& ops) {
    Txn txn(db.env.get(), 0);
    if (txn.rc() != 0) return txn.rc();
    int rc = 0;
    for (const Op& op : ops) {
      MDB_val key = Val(op.key.data(), kKeySize);
      if (op.put) {
        MDB_val value = Val(op.value.data(), kValueSize);
        rc = mdb_put(txn.get(), db.entries, &key, &value, 0);
      } else {
        MDB_val held;
        rc = mdb_get(txn.get(), db.entries, &key, &held);
        if (rc == 0 && held.mv_size == kValueSize &&
            std::memcmp(held.mv_data, op.value.data(), kValueSize) == 0) {
          rc = mdb_del(txn.get(), db.entries, &key, nullptr);
        } else if (rc == MDB_NOTFOUND || rc == 0) {
          rc = 0;
        }
      }
      if (rc != 0) break;
    }
    return rc == 0 ? txn.Commit() : rc;
  }

  // One batch in one transaction; a full store is emptied and the batch
  // applied to the empty one.
  void Apply(const std::vector<Op>& ops) {
    for (int attempt = 0; attempt < 2; ++attempt) {
      const int rc = ApplyOnce(ops);
      if (rc == 0) return;
      if (rc != MDB_MAP_FULL || attempt > 0) {
        Warn("digest store " + options.path + ": a commit failed (" + LmdbText(rc) +
             "): its entries are not kept");
        return;
      }
      {
        Txn empty(db.env.get(), 0);
        if (empty.rc() != 0 || mdb_drop(empty.get(), db.entries, 0) != 0 || empty.Commit() != 0) {
          return;
        }
      }
      // Pages freed by one transaction are taken again from the second one
      // after it on: a transaction in between (the format written again).
      {
        Txn between(db.env.get(), 0);
        MDB_val key = Val(kFormatKey), value = Val(kFormat);
        if (between.rc() != 0 || mdb_put(between.get(), db.meta, &key, &value, 0) != 0 ||
            between.Commit() != 0) {
          return;
        }
      }
      Warn("digest store " + options.path +
           " reached [service] digest_store_max_mb: emptied, it fills again (raise the cap to keep "
           "more)");
    }
  }

  void Run() {
    std::unique_lock lock(mu);
    while (true) {
      const auto flushing = [&] { return stop || handed > committed; };
      wake.wait(lock, [&] { return flushing() || !pending.empty(); });
      if (!flushing() && pending.size() < kBatch) {
        wake.wait_for(lock, options.commit_every,
                      [&] { return flushing() || pending.size() >= kBatch; });
      }
      if (pending.empty() && stop) return;
      std::vector<Op> batch;
      batch.swap(pending);
      const uint64_t sequence = handed;
      lock.unlock();
      // A transaction of at most kBatch entries: one that large fits in an
      // emptied store of the smallest cap.
      for (size_t from = 0; from < batch.size(); from += kBatch) {
        Apply(std::vector<Op>(
            batch.begin() + static_cast<ptrdiff_t>(from),
            batch.begin() + static_cast<ptrdiff_t>(std::min(batch.size(), from + kBatch))));
      }
      lock.lock();
      committed = std::max(committed, sequence);
      done.notify_all();
    }
  }
};

namespace {

enum class Fit { kOurs, kMissing, kForeign };

// Whether the file at `path` may be taken as the service's own.
Fit Check(const std::string& path, std::string& why) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return Fit::kMissing;
  if (!S_ISREG(st.st_mode)) {
    why = "not a regular file";
  } else if (st.st_uid != ::geteuid()) {
    why = "owned by user " + std::to_string(st.st_uid);
  } else if ((st.st_mode & 022) != 0) {
    why = "writable by others";
  } else {
    if ((st.st_mode & 077) != 0) ::chmod(path.c_str(), 0600);
    return Fit::kOurs;
  }
  return Fit::kForeign;
}

// Opens the environment and checks it; empty `why` when it is usable.
Opened TryOpen(const DigestStoreOptions& options, const std::string& machine, std::string& why) {
  Opened result;
  MDB_env* raw = nullptr;
  if (const int rc = mdb_env_create(&raw); rc != 0) {
    why = LmdbText(rc);
    return result;
  }
  EnvPtr env(raw);
  mdb_env_set_maxdbs(env.get(), 2);
  mdb_env_set_maxreaders(env.get(), kMaxReaders);
  const uint64_t page = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
  const uint64_t map = std::max<uint64_t>((options.max_bytes + page - 1) / page * page, 16 * page);
  mdb_env_set_mapsize(env.get(), map);
  // MDB_NOMETASYNC: the data pages are synced at each commit, the page that
  // names the new root at the next one; a crash of the machine may lose the
  // last batch, never the store's consistency.
  const int rc = mdb_env_open(env.get(), options.path.c_str(),
                              MDB_NOSUBDIR | MDB_NOTLS | MDB_NOMETASYNC, 0600);
  if (rc != 0) {
    why = "unreadable: " + LmdbText(rc);
    return result;
  }
  // A file cut short maps pages that are not there: reading one would kill
  // the process, so the file must hold every page its root names.
  MDB_envinfo info{};
  MDB_stat stat{};
  struct stat st {};
  if (mdb_env_info(env.get(), &info) != 0 || mdb_env_stat(env.get(), &stat) != 0 ||
      ::stat(options.path.c_str(), &st) != 0) {
    why = "unreadable";
    return result;
  }
  if (static_cast<uint64_t>(st.st_size) < (info.me_last_pgno + 1) * uint64_t{stat.ms_psize}) {
    why = "damaged: shorter than its pages";
    return result;
  }
  int dead = 0;
  mdb_reader_check(env.get(), &dead);

  Txn txn(env.get(), 0);
  if (txn.rc() != 0) {
    why = "unreadable: " + LmdbText(txn.rc());
    return result;
  }
  MDB_dbi meta = 0, entries = 0;
  if (mdb_dbi_open(txn.get(), "meta", MDB_CREATE, &meta) != 0 ||
      mdb_dbi_open(txn.get(), "digests", MDB_CREATE, &entries) != 0) {
    why = "damaged: not of this format";
    return result;
  }
  MDB_val key = Val(kFormatKey), value;
  const int found = mdb_get(txn.get(), meta, &key, &value);
  if (found == MDB_NOTFOUND) {
    MDB_stat counts{};
    mdb_stat(txn.get(), entries, &counts);
    if (counts.ms_entries != 0) {
      why = "not of this format";
      return result;
    }
    MDB_val format = Val(kFormat), machine_key = Val(kMachineKey), machine_value = Val(machine);
    if (mdb_put(txn.get(), meta, &key, &format, 0) != 0 ||
        mdb_put(txn.get(), meta, &machine_key, &machine_value, 0) != 0) {
      why = "cannot be written";
      return result;
    }
  } else if (found != 0 ||
             std::string_view(static_cast<const char*>(value.mv_data), value.mv_size) != kFormat) {
    why = "not of this format";
    return result;
  } else {
    MDB_val machine_key = Val(kMachineKey), held;
    if (mdb_get(txn.get(), meta, &machine_key, &held) != 0 ||
        std::string_view(static_cast<const char*>(held.mv_data), held.mv_size) != machine) {
      why = "made on another machine";
      return result;
    }
  }
  // A cap lowered below what the store holds: start again within it.
  if ((info.me_last_pgno + 1) * uint64_t{stat.ms_psize} > map) mdb_drop(txn.get(), entries, 0);
  if (const int committed = txn.Commit(); committed != 0) {
    why = "cannot be written: " + LmdbText(committed);
    return result;
  }
  result.env = std::move(env);
  result.meta = meta;
  result.entries = entries;
  return result;
}

}  // namespace

std::unique_ptr<DigestStore> DigestStore::Open(DigestStoreOptions options, std::string& warning,
                                               std::string& error) {
  warning.clear();
  error.clear();
  const std::string& path = options.path;
  if (!options.file_system_id) options.file_system_id = HostFileSystemId;
  const std::string machine = options.machine_id.value_or(ReadFirstLine("/etc/machine-id"));
  const std::string lock_path = path + "-lock";

  const size_t slash = path.find_last_of('/');
  const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  if (::access(folder.c_str(), W_OK | X_OK) != 0) {
    error = "digest store " + path + ": its folder " + folder + " " +
            (errno == ENOENT ? "does not exist" : "cannot be written") +
            ": create it for the service's user, or unset [service] digest_store";
    return nullptr;
  }
  const auto set_aside = [&](const std::string& why) {
    const std::string aside = path + ".aside";
    std::remove(aside.c_str());
    const bool moved = std::rename(path.c_str(), aside.c_str()) == 0;
    std::remove(lock_path.c_str());
    warning = "digest store " + path + " " + why + ": " +
              (moved ? "set aside as " + aside : "removed") + ", a new one started";
    if (!moved) std::remove(path.c_str());
  };

  std::string why;
  if (Check(path, why) == Fit::kForeign) set_aside(why);
  std::string lock_why;
  if (Check(lock_path, lock_why) == Fit::kForeign) std::remove(lock_path.c_str());

  Opened opened = TryOpen(options, machine, why);
  if (!opened.env) {
    if (warning.empty()) set_aside(why);
    opened = TryOpen(options, machine, why);
  }
  if (!opened.env) {
    error = "digest store " + path + " cannot be used (" + why +
            "): check its folder's space and rights, or unset [service] digest_store";
    return nullptr;
  }
  auto impl = std::make_unique<Impl>();
  impl->options = std::move(options);
  impl->db = std::move(opened);
  Impl* raw = impl.get();
  impl->writer = std::thread([raw] { raw->Run(); });
  return std::unique_ptr<DigestStore>(new DigestStore(std::move(impl)));
}

DigestStore::DigestStore(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

DigestStore::~DigestStore() = default;

const std::string& DigestStore::path() const { return impl_->options.path; }

std::optional<Md5Digest> DigestStore::Find(const std::string& native_path,
                                           const FileVersion& version, Md5Digest* note) {
  const std::optional<Key> key = impl_->KeyOf(native_path, version);
  if (!key) return std::nullopt;
  Value held;
  {
    Impl::Reader reader(*impl_);
    if (reader.txn == nullptr) return std::nullopt;
    MDB_val k = Val(key->data(), kKeySize), v;
    if (mdb_get(reader.txn, impl_->db.entries, &k, &v) != 0 || v.mv_size != kValueSize) {
      return std::nullopt;
    }
    std::memcpy(held.data(), v.mv_data, kValueSize);
  }
  uint32_t crc;
  std::memcpy(&crc, held.data() + kCrcAt, 4);
  const bool sound = crc == CrcOf(*key, held.data());
  if (sound && Get64(held.data()) == version.size &&
      static_cast<int64_t>(Get64(held.data() + 8)) == version.mtime_ns &&
      static_cast<int64_t>(Get64(held.data() + 16)) == version.ctime_ns) {
    Md5Digest md5;
    std::memcpy(md5.data(), held.data() + 24, 16);
    if (note != nullptr) std::memcpy(note->data(), held.data() + kNoteAt, 16);
    return md5;
  }
  // Another version of the file, or a damaged entry: never trusted again.
  impl_->Hand(Impl::Op{*key, held, false});
  return std::nullopt;
}

void DigestStore::Remember(const std::string& native_path, const FileVersion& version,
                           const Md5Digest& md5, int64_t read_start_ns, const Md5Digest& note) {
  const int64_t newest = std::max(version.mtime_ns, version.ctime_ns);
  if (newest > read_start_ns - impl_->options.settle.count()) return;  // not settled
  const std::optional<Key> key = impl_->KeyOf(native_path, version);
  if (!key) return;
  impl_->Hand(Impl::Op{*key, ValueOf(*key, version, md5, note), true});
}

void DigestStore::Flush() {
  std::unique_lock lock(impl_->mu);
  const uint64_t sequence = ++impl_->handed;
  impl_->wake.notify_one();
  // The writer takes everything pending now in its next batch; a batch
  // cut short by the wait is taken at once.
  impl_->done.wait(lock, [&] { return impl_->committed >= sequence; });
}

uint64_t DigestStore::entries() const {
  Txn txn(impl_->db.env.get(), MDB_RDONLY);
  MDB_stat stat{};
  if (txn.rc() != 0 || mdb_stat(txn.get(), impl_->db.entries, &stat) != 0) return 0;
  return stat.ms_entries;
}

}  // namespace kx::digests
