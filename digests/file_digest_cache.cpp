#include "digests/file_digest_cache.h"

#include <algorithm>
#include <limits>
#include <list>
#include <mutex>
#include <unordered_map>

#include "digests/descriptor_md5.h"
#include "digests/digests.h"

namespace kx::digests {
namespace {

using Key = FileVersion;

// The file, whatever its version: the cache holds one version per file, so
// that a changed file's old digest is dropped when it is next looked at
// instead of waiting to age out.
struct FileId {
  uint64_t device = 0;
  uint64_t inode = 0;
  bool operator==(const FileId&) const = default;
};

struct FileIdHash {
  size_t operator()(const FileId& id) const {
    const uint64_t h = (id.inode * 0x9E3779B97F4A7C15ull) ^ (id.device * 0x100000001B3ull);
    return static_cast<size_t>(h ^ (h >> 29));
  }
};

Key KeyOf(const FileInfo& info) { return VersionOf(info); }

FileId IdOf(const Key& key) { return FileId{key.device, key.inode}; }

}  // namespace

struct FileDigestCache::State {
  // Only complete digests of regular files are kept, so the version and the
  // MD5 are all a node needs (the size is the version's).
  struct Node {
    Key key;
    Md5Digest md5;
    Md5Digest note{};  // all zero: none
  };
  mutable std::mutex mu;
  // Guarded by mu:
  std::list<Node> lru;  // most recently used first
  std::unordered_map<FileId, std::list<Node>::iterator, FileIdHash> index;

  // Remembers `md5` for `key`, in place of any other version of the file.
  // REQUIRES: mu held.
  void Add(const Key& key, const Md5Digest& md5, size_t capacity) {
    if (const auto found = index.find(IdOf(key)); found != index.end()) {
      if (found->second->key == key) return;  // another thread was first
      Drop(found);
    }
    lru.push_front(Node{key, md5});
    index.emplace(IdOf(key), lru.begin());
    if (lru.size() > capacity) {
      index.erase(IdOf(lru.back().key));
      lru.pop_back();
    }
  }

  // REQUIRES: mu held.
  void Drop(std::unordered_map<FileId, std::list<Node>::iterator, FileIdHash>::iterator at) {
    lru.erase(at->second);
    index.erase(at);
  }
};

FileDigestCache::FileDigestCache(size_t capacity, std::chrono::nanoseconds settle)
    : FileDigestCache(HostFiles(), capacity, settle) {}

FileDigestCache::FileDigestCache(size_t capacity, std::shared_ptr<DigestStore> store,
                                 std::chrono::nanoseconds settle)
    : FileDigestCache(HostFiles(), capacity, settle, std::move(store)) {}

FileDigestCache::FileDigestCache(const FileOpener& files, size_t capacity,
                                 std::chrono::nanoseconds settle,
                                 std::shared_ptr<DigestStore> store)
    : files_(files),
      capacity_(capacity),
      settle_(settle),
      store_(std::move(store)),
      state_(std::make_unique<State>()) {}

FileDigestCache::~FileDigestCache() = default;

size_t FileDigestCache::size() const {
  std::lock_guard lock(state_->mu);
  return state_->lru.size();
}

FileMd5 FileDigestCache::Digest(const std::string& native_path, const std::atomic<bool>* cancel,
                                KeptBytes* kept, const FileInfo* looked) {
  if (kept != nullptr) kept->Release();
  // A look at the path first: an unchanged file costs this stat only (or
  // none, when the caller has just looked).
  FileInfo info;
  const auto look = [&] {
    if (looked == nullptr) return files_.StatFile(native_path, info) == 0;
    info = *looked;
    return true;
  };
  const bool remembers = capacity_ > 0 || store_ != nullptr;
  const auto answer = [this](const Key& key, const Md5Digest& md5) {
    hits_.fetch_add(1, std::memory_order_relaxed);
    FileMd5 result;
    result.md5 = md5;
    result.size = key.size;
    result.complete = true;
    result.version = key;
    return result;
  };
  const bool must_read = kept != nullptr && kept->even_when_known;
  if (remembers && !must_read && look() && info.regular) {
    const Key key = KeyOf(info);
    if (capacity_ > 0) {
      std::lock_guard lock(state_->mu);
      if (const auto found = state_->index.find(IdOf(key)); found != state_->index.end()) {
        if (found->second->key == key) {
          state_->lru.splice(state_->lru.begin(), state_->lru, found->second);
          return answer(key, found->second->md5);
        }
        // Another version of the file: never trusted, and no longer kept.
        state_->Drop(found);
      }
    }
    if (store_ != nullptr) {
      Md5Digest note{};
      if (const std::optional<Md5Digest> md5 = store_->Find(native_path, key, &note)) {
        ++store_finds_;
        if (capacity_ > 0) {
          std::lock_guard lock(state_->mu);
          state_->Add(key, *md5, capacity_);
          if (const auto found = state_->index.find(IdOf(key));
              found != state_->index.end() && found->second->key == key) {
            found->second->note = note;
          }
        }
        return answer(key, *md5);
      }
    }
  }

  const FileRead read = ReadAndDigest(files_, native_path, cancel, kept);
  if (read.opened_regular) ++file_reads_;
  const FileMd5& result = read.digest;
  if (result.complete) bytes_read_.fetch_add(result.size, std::memory_order_relaxed);
  if (!remembers || !result.complete) return result;
  const Key key = KeyOf(read.before);
  const int64_t newest = std::max(key.mtime_ns, key.ctime_ns);
  if (newest + settle_.count() > read.read_start_ns) return result;  // not settled

  if (store_ != nullptr) store_->Remember(native_path, key, result.md5, read.read_start_ns);
  if (capacity_ == 0) return result;
  std::lock_guard lock(state_->mu);
  state_->Add(key, result.md5, capacity_);
  return result;
}

std::optional<Md5Digest> FileDigestCache::NoteOf(const FileMd5& digest) const {
  if (!digest.complete) return std::nullopt;
  std::lock_guard lock(state_->mu);
  const auto found = state_->index.find(IdOf(digest.version));
  if (found == state_->index.end() || found->second->key != digest.version) return std::nullopt;
  const Md5Digest& note = found->second->note;
  if (std::all_of(note.begin(), note.end(), [](uint8_t b) { return b == 0; })) return std::nullopt;
  return note;
}

void FileDigestCache::SetNote(const std::string& native_path, const FileMd5& digest,
                              const Md5Digest& note) {
  if (!digest.complete) return;
  {
    std::lock_guard lock(state_->mu);
    const auto found = state_->index.find(IdOf(digest.version));
    if (found == state_->index.end() || found->second->key != digest.version) return;
    if (found->second->note == note) return;  // the store has it too
    found->second->note = note;
  }
  // Remembered, so settled: the store keeps the note with the digest.
  if (store_ != nullptr) {
    store_->Remember(native_path, digest.version, digest.md5, std::numeric_limits<int64_t>::max(),
                     note);
  }
}

}  // namespace kx::digests
