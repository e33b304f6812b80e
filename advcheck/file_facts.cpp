#include "advcheck/file_facts.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "matching/utStringCompare.h"

#include "digests/unique_fd.h"

namespace kx::advcheck {

struct ScannedFile::Entry {
  explicit Entry(const FileKey& k, bool in_cache = true) : key(k), cached(in_cache) {}

  const FileKey key;
  // Indexed by the cache; else the entry of one check, gone with it.
  const bool cached;
  // Held while this file is read, so that two checks of the same file wait
  // for one read instead of reading twice.
  std::mutex load_mu;
  // Guarded by FileFactsCache::mu_.
  std::optional<digests::Md5Digest> md5;
  std::optional<uint32_t> crc32;
  std::shared_ptr<const FileContent> content;
  std::optional<FileTypeInfo> type;
};

namespace {

// Reads up to `length` bytes at `offset` into `out`, retrying short reads
// and interruptions; returns the number of bytes read (less at end of file,
// on an error, or once `cancelled` is set, which is looked at per piece).
uint64_t ReadAt(int fd, uint64_t offset, char* out, uint64_t length,
                const std::atomic<bool>& cancelled) {
  uint64_t done = 0;
  while (done < length) {
    if (cancelled.load(std::memory_order_relaxed)) break;
    const size_t want = static_cast<size_t>(std::min<uint64_t>(length - done, kReadChunkBytes));
    const ssize_t got =
        digests::PreadRetrying(fd, out + done, want, static_cast<off_t>(offset + done));
    if (got <= 0) break;
    done += static_cast<uint64_t>(got);
  }
  return done;
}

// Whether the file's writer sealed its bytes for good: no write, no
// change of size (an in-memory file; other files have no seals).
bool Sealed(int fd) {
  constexpr int kFixed = F_SEAL_WRITE | F_SEAL_SHRINK | F_SEAL_GROW;
  const int seals = ::fcntl(fd, F_GET_SEALS);
  return seals >= 0 && (seals & kFixed) == kFixed;
}

FileKey KeyOf(const struct stat& st) {
  return FileKey{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
                 static_cast<uint64_t>(st.st_size),
                 static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec,
                 static_cast<int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec};
}

}  // namespace

const PeFile* FileContent::Pe() const {
  std::call_once(pe_once_, [this] { pe_ = PeFile::Parse(bytes_); });
  return pe_ ? &*pe_ : nullptr;
}

const std::optional<SignerSubject>& FileContent::Signer() const {
  std::call_once(signer_once_, [this] {
    const PeFile* pe = Pe();
    if (pe != nullptr && !pe->signature().empty()) signer_ = ReadSigner(pe->signature());
  });
  return signer_;
}

ScannedFile::ScannedFile(FileFactsCache& cache, std::shared_ptr<Entry> entry, std::string path,
                         FileKey key, uint32_t mode)
    : cache_(cache), entry_(std::move(entry)), path_(std::move(path)), key_(key), mode_(mode) {}

ScannedFile::~ScannedFile() {
  if (fd_ >= 0) ::close(fd_);
}

bool ScannedFile::is_regular() const { return S_ISREG(mode_); }
bool ScannedFile::is_directory() const { return S_ISDIR(mode_); }
bool ScannedFile::content_too_large() const { return key_.size > cache_.max_content_; }

int ScannedFile::Fd() {
  if (open_tried_) return fd_;
  open_tried_ = true;
  // Only regular files are opened: opening a device can have effects, and a
  // pipe has no content to speak of. O_NONBLOCK keeps a file swapped for a
  // pipe meanwhile from blocking the open.
  if (!is_regular()) return fd_;
  fd_ = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd_ < 0) return fd_;
  // What was opened must be the version the facts are kept for; a file
  // changed since it was looked up is read by the next check, under its
  // new key.
  struct stat opened;
  if (::fstat(fd_, &opened) != 0 || !S_ISREG(opened.st_mode) || KeyOf(opened) != key_) {
    ::close(fd_);
    fd_ = -1;
  }
  return fd_;
}

std::optional<digests::Md5Digest> ScannedFile::Md5() {
  if (known_md5_) return known_md5_;
  if (known_content_) return digests::DigestStringMD5(known_content_->bytes());
  {
    std::lock_guard lock(cache_.mu_);
    if (entry_->md5) return entry_->md5;
  }
  if (Fd() < 0) return std::nullopt;
  std::lock_guard load(entry_->load_mu);
  {
    std::lock_guard lock(cache_.mu_);
    if (entry_->md5) return entry_->md5;
  }
  if (key_.size > cache_.max_content_) {
    StreamDigestsLocked();
    std::lock_guard lock(cache_.mu_);
    return entry_->md5;
  }
  const auto content = LoadContentLocked();
  if (!content) return std::nullopt;
  const digests::Md5Digest md5 = digests::DigestStringMD5(content->bytes());
  // Content cut short by a shrinking file is used for this check only.
  if (content->bytes().size() == key_.size) {
    std::lock_guard lock(cache_.mu_);
    entry_->md5 = md5;
  }
  return md5;
}

std::optional<uint32_t> ScannedFile::Crc32() {
  if (known_content_) return digests::Crc32(known_content_->bytes());
  {
    std::lock_guard lock(cache_.mu_);
    if (entry_->crc32) return entry_->crc32;
  }
  if (Fd() < 0) return std::nullopt;
  std::lock_guard load(entry_->load_mu);
  {
    std::lock_guard lock(cache_.mu_);
    if (entry_->crc32) return entry_->crc32;
  }
  if (key_.size > cache_.max_content_) {
    StreamDigestsLocked();
    std::lock_guard lock(cache_.mu_);
    return entry_->crc32;
  }
  const auto content = LoadContentLocked();
  if (!content) return std::nullopt;
  const uint32_t crc = digests::Crc32(content->bytes());
  if (content->bytes().size() == key_.size) {
    std::lock_guard lock(cache_.mu_);
    entry_->crc32 = crc;
  }
  return crc;
}

std::optional<digests::Md5Digest> ScannedFile::RangeMd5(uint64_t offset, uint64_t length) {
  if (offset > key_.size || length > key_.size - offset) return std::nullopt;
  if (known_content_ || key_.size <= cache_.max_content_) {
    const auto content = Content();
    if (!content || offset > content->bytes().size() || length > content->bytes().size() - offset) {
      return std::nullopt;
    }
    return digests::DigestStringMD5(content->bytes().substr(offset, length));
  }
  if (Fd() < 0) return std::nullopt;
  // A large file: read only the range, piece by piece.
  ++cache_.file_reads_;
  digests::Md5 md5;
  std::string buffer(static_cast<size_t>(std::min<uint64_t>(length, kReadChunkBytes)), '\0');
  for (uint64_t done = 0; done < length;) {
    const uint64_t want = std::min<uint64_t>(length - done, buffer.size());
    if (ReadAt(fd_, offset + done, buffer.data(), want, cache_.cancelled_) != want) {
      return std::nullopt;
    }
    md5.Update(std::string_view(buffer.data(), want));
    done += want;
  }
  return md5.Finish();
}

std::shared_ptr<const FileContent> ScannedFile::Content() {
  if (known_content_) return known_content_;
  {
    std::lock_guard lock(cache_.mu_);
    if (entry_->content) return entry_->content;
  }
  if (key_.size > cache_.max_content_ || Fd() < 0) return nullptr;
  std::lock_guard load(entry_->load_mu);
  return LoadContentLocked();
}

FileTypeInfo ScannedFile::Type() {
  {
    std::lock_guard lock(cache_.mu_);
    if (entry_->type) return *entry_->type;
  }
  if (!is_regular()) return {};
  FileTypeInfo info;
  if (known_content_ || key_.size <= cache_.max_content_) {
    const auto content = Content();
    if (!content) return {};
    info = DetectFileType(content->bytes().substr(0, kFileTypeHeadBytes));
  } else {
    const auto head = ReadRange(0, kFileTypeHeadBytes);
    if (!head) return {};
    info = DetectFileType(*head);
  }
  std::lock_guard lock(cache_.mu_);
  entry_->type = info;
  return info;
}

std::optional<bool> ScannedFile::Contains(std::string_view pattern, uint64_t begin, uint64_t end) {
  std::shared_ptr<const FileContent> held = known_content_;
  if (!held) {
    std::lock_guard lock(cache_.mu_);
    held = entry_->content;
  }
  if (!held && key_.size < kStreamSearchBytes) held = Content();
  if (held) {
    const std::string_view bytes = held->bytes();
    if (end > bytes.size()) return std::nullopt;  // cut short while read
    return matching::FindBytes(bytes.substr(begin, end - begin), pattern) != std::string_view::npos;
  }
  if (Fd() < 0) return std::nullopt;
  ++cache_.file_reads_;
  // Each piece is searched behind the last pattern.size() - 1 bytes of the
  // one before, so that an occurrence across two pieces is found.
  const size_t keep = pattern.size() - 1;
  const size_t capacity = kReadChunkBytes + keep;
  const auto buffer = std::make_unique_for_overwrite<char[]>(capacity);
  size_t carried = 0;
  for (uint64_t offset = begin; offset < end;) {
    const uint64_t want = std::min<uint64_t>(end - offset, kReadChunkBytes);
    if (ReadAt(fd_, offset, buffer.get() + carried, want, cache_.cancelled_) != want) {
      return std::nullopt;
    }
    const size_t filled = carried + static_cast<size_t>(want);
    if (matching::FindBytes(std::string_view(buffer.get(), filled), pattern) !=
        std::string_view::npos) {
      return true;
    }
    offset += want;
    carried = std::min(keep, filled);
    std::memmove(buffer.get(), buffer.get() + filled - carried, carried);
  }
  return false;
}

std::shared_ptr<const FileContent> ScannedFile::LoadContentLocked() {
  {
    std::lock_guard lock(cache_.mu_);
    if (entry_->content) return entry_->content;
  }
  ++cache_.file_reads_;
  std::string bytes(static_cast<size_t>(key_.size), '\0');
  bytes.resize(static_cast<size_t>(ReadAt(fd_, 0, bytes.data(), key_.size, cache_.cancelled_)));
  auto content = std::make_shared<const FileContent>(std::move(bytes));
  if (content->bytes().size() == key_.size) cache_.KeepContent(*entry_, content);
  return content;
}

void ScannedFile::StreamDigestsLocked() {
  ++cache_.file_reads_;
  digests::Md5 md5;
  uLong crc = crc32(0L, Z_NULL, 0);
  std::string buffer(kReadChunkBytes, '\0');
  uint64_t done = 0;
  while (done < key_.size) {
    const uint64_t want = std::min<uint64_t>(key_.size - done, buffer.size());
    const uint64_t got = ReadAt(fd_, done, buffer.data(), want, cache_.cancelled_);
    if (got == 0) break;
    md5.Update(std::string_view(buffer.data(), got));
    crc = crc32(crc, reinterpret_cast<const Bytef*>(buffer.data()), static_cast<uInt>(got));
    done += got;
  }
  // A file that shrank while it was read has no digest of this version.
  if (done != key_.size) return;
  std::lock_guard lock(cache_.mu_);
  entry_->md5 = md5.Finish();
  entry_->crc32 = static_cast<uint32_t>(crc);
}

std::optional<std::string> ScannedFile::ReadRange(uint64_t offset, uint64_t length) {
  if (Fd() < 0) return std::nullopt;
  ++cache_.file_reads_;
  std::string bytes(static_cast<size_t>(length), '\0');
  bytes.resize(
      static_cast<size_t>(ReadAt(fd_, offset, bytes.data(), bytes.size(), cache_.cancelled_)));
  return bytes;
}

FileFactsCache::FileFactsCache(size_t capacity, uint64_t max_content, uint64_t content_budget,
                               std::chrono::nanoseconds settle)
    : capacity_(std::max<size_t>(capacity, 1)),
      max_content_(max_content),
      content_budget_(content_budget),
      settle_(settle) {}

bool FileFactsCache::Settled(const FileKey& key) const {
  if (settle_.count() <= 0) return true;
  const int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  return std::max(key.mtime_ns, key.ctime_ns) <= now - settle_.count();
}

FileFactsCache::~FileFactsCache() = default;

std::unique_ptr<ScannedFile> FileFactsCache::Open(const std::string& path,
                                                  const std::string_view* content,
                                                  const KnownFacts* facts) {
  // The caller's facts of its bytes stand for a look at the file; else a
  // stat is all a check of a known file costs, the file opened only when a
  // fact must be read.
  const bool by_facts =
      content != nullptr && facts != nullptr && content->size() == facts->key.size;
  struct stat st {};
  if (!by_facts && ::stat(path.c_str(), &st) != 0) return nullptr;
  const FileKey key = by_facts ? facts->key : KeyOf(st);
  const uint32_t mode = by_facts ? facts->mode : static_cast<uint32_t>(st.st_mode);
  if (by_facts || (content != nullptr && S_ISREG(mode) && content->size() == key.size)) {
    auto file = std::unique_ptr<ScannedFile>(
        new ScannedFile(*this, std::make_shared<Entry>(key, /*in_cache=*/false), path, key, mode));
    file->known_content_ = FileContent::ViewOf(*content);
    if (by_facts) {
      file->in_no_folder_ = facts->in_no_folder;
      file->open_tried_ = true;  // the bytes are all there is to read
    }
    return file;
  }
  if (Settled(key)) {
    return std::unique_ptr<ScannedFile>(new ScannedFile(*this, Find(key), path, key, mode));
  }
  // A version too recent to be told apart from the next one gets an entry
  // of its own, outside the cache: its facts serve this check only. Unless
  // its bytes can no longer change at all (an in-memory file sealed by its
  // writer, whose inode no other file shares while it lives).
  auto file = std::unique_ptr<ScannedFile>(
      new ScannedFile(*this, std::make_shared<Entry>(key, /*in_cache=*/false), path, key, mode));
  if (file->is_regular() && file->Fd() >= 0 && Sealed(file->Fd())) file->entry_ = Find(key);
  return file;
}

std::unique_ptr<ScannedFile> FileFactsCache::Known(const std::string& path,
                                                   const digests::Md5Digest& md5) {
  // An entry of its own, outside the cache: nothing learnt here is kept.
  auto file = std::unique_ptr<ScannedFile>(
      new ScannedFile(*this, std::make_shared<Entry>(FileKey{}, /*in_cache=*/false), path,
                      FileKey{}, static_cast<uint32_t>(S_IFREG)));
  file->UseKnownMd5(md5);
  file->open_tried_ = true;  // never opened: facts other than the MD5 are unknown
  return file;
}

bool FileFactsCache::RememberMd5(const std::string& path, const digests::Md5Digest& md5) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  const FileKey key = KeyOf(st);
  if (!Settled(key)) return false;  // a sealed file is not worth the open here
  const auto entry = Find(key);
  std::lock_guard lock(mu_);
  entry->md5 = md5;
  return true;
}

std::shared_ptr<FileFactsCache::Entry> FileFactsCache::Find(const FileKey& key) {
  std::lock_guard lock(mu_);
  if (const auto found = index_.find(key); found != index_.end()) {
    lru_.splice(lru_.begin(), lru_, found->second);
    return *found->second;
  }
  lru_.push_front(std::make_shared<Entry>(key));
  index_.emplace(key, lru_.begin());
  while (lru_.size() > capacity_) {
    const std::shared_ptr<Entry>& oldest = lru_.back();
    if (oldest->content) content_bytes_ -= oldest->content->bytes().size();
    index_.erase(oldest->key);
    lru_.pop_back();
  }
  return lru_.front();
}

void FileFactsCache::KeepContent(Entry& entry, std::shared_ptr<const FileContent> content) {
  std::lock_guard lock(mu_);
  // One check's own entry holds its content for that check, off the budget.
  if (!entry.cached) {
    if (!entry.content) entry.content = std::move(content);
    return;
  }
  // An entry evicted since it was found keeps nothing: its content would
  // never be counted off the budget again.
  const auto indexed = index_.find(entry.key);
  if (indexed == index_.end() || indexed->second->get() != &entry || entry.content) return;
  content_bytes_ += content->bytes().size();
  entry.content = std::move(content);
  for (auto it = lru_.rbegin(); it != lru_.rend() && content_bytes_ > content_budget_; ++it) {
    Entry& other = **it;
    if (&other == &entry || !other.content) continue;
    content_bytes_ -= other.content->bytes().size();
    other.content.reset();
  }
}

FileFactsCache& ProcessFileFacts() {
  static FileFactsCache cache;
  return cache;
}

}  // namespace kx::advcheck
