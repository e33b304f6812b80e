#include "digests/file_digest_cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <list>
#include <mutex>
#include <unordered_map>

#include "digests/descriptor_md5.h"
#include "digests/digests.h"

namespace kx::digests {
namespace {

struct Key {
  uint64_t device = 0;
  uint64_t inode = 0;
  uint64_t size = 0;
  int64_t mtime_ns = 0;
  int64_t ctime_ns = 0;
  bool operator==(const Key&) const = default;
};

struct KeyHash {
  size_t operator()(const Key& k) const {
    uint64_t h = k.inode * 0x9E3779B97F4A7C15ull;
    for (uint64_t v : {k.device, k.size, static_cast<uint64_t>(k.mtime_ns),
                       static_cast<uint64_t>(k.ctime_ns)}) {
      h = (h ^ v) * 0x100000001B3ull;
    }
    return static_cast<size_t>(h ^ (h >> 29));
  }
};

int64_t Nanoseconds(const struct timespec& t) {
  return static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

Key KeyOf(const struct stat& st) {
  return Key{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
             static_cast<uint64_t>(st.st_size), Nanoseconds(st.st_mtim), Nanoseconds(st.st_ctim)};
}

}  // namespace

struct FileDigestCache::State {
  struct Node {
    Key key;
    FileMd5 digest;
  };
  mutable std::mutex mu;
  // Guarded by mu:
  std::list<Node> lru;  // most recently used first
  std::unordered_map<Key, std::list<Node>::iterator, KeyHash> index;
};

FileDigestCache::FileDigestCache(size_t capacity, std::chrono::nanoseconds settle)
    : capacity_(capacity), settle_(settle), state_(std::make_unique<State>()) {}

FileDigestCache::~FileDigestCache() = default;

size_t FileDigestCache::size() const {
  std::lock_guard lock(state_->mu);
  return state_->lru.size();
}

FileMd5 FileDigestCache::Digest(const std::string& native_path, const std::atomic<bool>* cancel) {
  // A look at the path first: an unchanged file costs this stat only.
  struct stat st {};
  if (capacity_ > 0 && ::stat(native_path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    std::lock_guard lock(state_->mu);
    if (const auto found = state_->index.find(KeyOf(st)); found != state_->index.end()) {
      state_->lru.splice(state_->lru.begin(), state_->lru, found->second);
      return found->second->digest;
    }
  }

  const FileRead read = ReadAndDigest(native_path, cancel);
  if (read.opened_regular) ++file_reads_;
  const FileMd5& result = read.digest;
  if (capacity_ == 0 || !result.complete) return result;
  const Key key = KeyOf(read.before);
  const int64_t newest = std::max(key.mtime_ns, key.ctime_ns);
  if (newest + settle_.count() > read.read_start_ns) return result;  // not settled

  std::lock_guard lock(state_->mu);
  if (state_->index.contains(key)) return result;  // another thread was first
  state_->lru.push_front(State::Node{key, result});
  state_->index.emplace(key, state_->lru.begin());
  if (state_->lru.size() > capacity_) {
    state_->index.erase(state_->lru.back().key);
    state_->lru.pop_back();
  }
  return result;
}

}  // namespace kx::digests
