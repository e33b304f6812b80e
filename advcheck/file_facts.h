// What the check library learns about a file, learnt once.
//
// A scan tries many rules on one file, and each rule is a separate call into
// the library. FileFactsCache keeps, per file version (device, inode, size,
// and modification and change times), the facts that cost a read: the MD5 and CRC-32 of
// the whole file, its content, its executable structure, its signer and its
// type. The first call that needs any of them reads the file once; the calls
// after it find them in the cache. A file that changes gets a new key, so
// its old facts are never used for it: the change time is in the key
// because a writer can set the modification time back, never the change
// time.
//
// File times are coarse (a clock that ticks every few milliseconds), so a
// rewrite of the same size within one tick would keep the key. A file whose
// modification or change time lies less than `settle` before the look is
// therefore checked from its own reads and not kept: its facts are read for
// each check until its times are older than that. An in-memory file whose
// writer sealed it against writes and size changes is kept however recent:
// its bytes cannot change (the service's archive members and streams).
//
//   FileFactsCache cache;
//   std::unique_ptr<ScannedFile> file = cache.Open("/srv/x/setup.exe");
//   if (file && file->Md5() == expected) ...
//
// Files up to kMaxContentBytes are read whole into memory (never mapped: a
// mapped file that shrinks kills the reader with SIGBUS); larger ones are
// digested in one streaming pass and have no content. Only regular files
// are read; a folder, a device or a pipe has metadata only.
//
// Thread-safe: any number of threads may open and query files at once; two
// threads asking for the same fact of the same file wait for one read.
#ifndef KX_ADVCHECK_FILE_FACTS_H_
#define KX_ADVCHECK_FILE_FACTS_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "advcheck/authenticode.h"
#include "advcheck/constants.h"
#include "advcheck/file_type.h"
#include "advcheck/pe_file.h"
#include "digests/digests.h"

namespace kx::advcheck {

// One version of one file.
using FileKey = digests::FileVersion;

// What a caller that hands over a file's bytes knows of it: what a look at
// the file would tell. `in_no_folder`: the bytes lie in no folder (a member
// of an archive), so no other file lies beside them.
struct KnownFacts {
  FileKey key;
  uint32_t mode = 0;  // st_mode
  bool in_no_folder = false;
};

// The bytes of a file and what is parsed from them, built at most once.
// Shared: a check keeps it alive while the cache may already have dropped it.
class FileContent {
 public:
  explicit FileContent(std::string bytes) : owned_(std::move(bytes)), bytes_(owned_) {}
  // Bytes the caller holds, which must outlive this object.
  static std::shared_ptr<const FileContent> ViewOf(std::string_view bytes) {
    return std::shared_ptr<const FileContent>(new FileContent(bytes));
  }
  FileContent(const FileContent&) = delete;
  FileContent& operator=(const FileContent&) = delete;

  std::string_view bytes() const { return bytes_; }
  // The executable view of the bytes; nullptr when they are no executable.
  const PeFile* Pe() const;
  // The signer of the executable's Authenticode signature, if any.
  const std::optional<SignerSubject>& Signer() const;

 private:
  explicit FileContent(std::string_view view) : bytes_(view) {}

  const std::string owned_;
  const std::string_view bytes_;
  mutable std::once_flag pe_once_;
  mutable std::optional<PeFile> pe_;
  mutable std::once_flag signer_once_;
  mutable std::optional<SignerSubject> signer_;
};

class FileFactsCache;

// One check's view of a file: its metadata as opened, and its facts through
// the cache. Lives only during one check; the cache must outlive it. Not
// copyable; one thread at a time.
class ScannedFile {
 public:
  ~ScannedFile();
  ScannedFile(const ScannedFile&) = delete;
  ScannedFile& operator=(const ScannedFile&) = delete;

  const std::string& path() const { return path_; }
  const FileKey& key() const { return key_; }
  uint32_t mode() const { return mode_; }  // st_mode
  // Bytes that lie in no folder (KnownFacts::in_no_folder): nothing is beside them.
  bool in_no_folder() const { return in_no_folder_; }
  bool is_regular() const;
  bool is_directory() const;
  // Larger than the cache reads whole: Content() is nullptr.
  bool content_too_large() const;

  // nullopt when the file cannot be read.
  std::optional<digests::Md5Digest> Md5();
  // The caller's MD5 of the whole file, which Md5() then answers without
  // reading; for this check only (the cache keeps what it reads itself).
  void UseKnownMd5(const digests::Md5Digest& md5) { known_md5_ = md5; }
  std::optional<uint32_t> Crc32();
  // MD5 of `length` bytes from `offset`; nullopt when the range does not
  // lie in the file or the file cannot be read.
  std::optional<digests::Md5Digest> RangeMd5(uint64_t offset, uint64_t length);
  // The whole content; nullptr for a file larger than the cache's content
  // limit, one that is not regular or one that cannot be read.
  std::shared_ptr<const FileContent> Content();
  // libmagic's view of the file's first bytes.
  FileTypeInfo Type();
  // Whether the file's bytes can be had: the caller's (see
  // FileFactsCache::Open), or the file is a regular one that opens as the
  // version looked up.
  bool CanRead() { return known_content_ != nullptr || Fd() >= 0; }
  // Whether `pattern` (not empty) occurs in the bytes [begin, end) of the
  // file; nullopt when they cannot be read. Content already held is
  // searched where it lies; a file of at least kStreamSearchBytes that is
  // not held is read piece by piece through one buffer and not kept, so a
  // search costs no copy of the whole file (smaller ones are read whole and
  // kept, as Content does). REQUIRES: end <= size, the size within the
  // content limit.
  std::optional<bool> Contains(std::string_view pattern, uint64_t begin, uint64_t end);

 private:
  friend class FileFactsCache;
  struct Entry;
  ScannedFile(FileFactsCache& cache, std::shared_ptr<Entry> entry, std::string path, FileKey key,
              uint32_t mode);

  // The file opened for reading on first use; -1 when it is no regular
  // file, cannot be opened or is no longer the version looked up.
  int Fd();
  // REQUIRES: entry_->load_mu held.
  std::shared_ptr<const FileContent> LoadContentLocked();
  // MD5 and CRC-32 of a file too large to hold, in one pass.
  // REQUIRES: entry_->load_mu held.
  void StreamDigestsLocked();
  // Up to `length` bytes from `offset`, read from the file (`length` is
  // small: the head handed to libmagic).
  std::optional<std::string> ReadRange(uint64_t offset, uint64_t length);

  FileFactsCache& cache_;
  std::shared_ptr<Entry> entry_;
  std::string path_;
  FileKey key_;
  uint32_t mode_;
  std::optional<digests::Md5Digest> known_md5_;
  // The caller's bytes of the file, for this check only.
  std::shared_ptr<const FileContent> known_content_;
  bool in_no_folder_ = false;
  bool open_tried_ = false;
  int fd_ = -1;  // owned
};

class FileFactsCache {
 public:
  explicit FileFactsCache(size_t capacity = kFileFactsEntries,
                          uint64_t max_content = kMaxContentBytes,
                          uint64_t content_budget = kContentBudgetBytes,
                          std::chrono::nanoseconds settle = kFileSettleTime);
  ~FileFactsCache();
  FileFactsCache(const FileFactsCache&) = delete;
  FileFactsCache& operator=(const FileFactsCache&) = delete;

  // Looks the file up for one check (one stat): nullptr when nothing exists
  // at `path`. The file is opened only when a fact must be read; one that
  // cannot be opened (no permission) still gives its metadata, and its
  // facts are then unknown.
  //
  // With `content`, the whole content of the file as the caller read it
  // (valid while the ScannedFile lives): when the file still has that size,
  // the check takes its bytes from there and opens nothing for them, and
  // keeps nothing it learns, since the file may have changed unseen after
  // the caller's read.
  //
  // With `facts` as well (and content of their size), the check takes the
  // file's metadata from them and looks at nothing by `path`, which need not
  // name a file at all: it is the name that name checks test.
  std::unique_ptr<ScannedFile> Open(const std::string& path,
                                    const std::string_view* content = nullptr,
                                    const KnownFacts* facts = nullptr);

  // A check's view of a file whose MD5 the caller knows, made without a look
  // at the disk: Md5() answers `md5`, and every other fact reads as unknown
  // (metadata as an empty regular file). For lists that need no other fact.
  std::unique_ptr<ScannedFile> Known(const std::string& path, const digests::Md5Digest& md5);

  // Records an MD5 computed elsewhere for the file as it is now, so that no
  // check needs to read the file for it. False when the file is missing or
  // changed too recently to be kept.
  bool RememberMd5(const std::string& path, const digests::Md5Digest& md5);

  // Cuts every read short from now on, reads under way included (at their
  // next piece): what they read is then not the whole of what they wanted,
  // so their facts read as unknown. For a process that shuts down; there is
  // no way back. Any thread.
  void Cancel() { cancelled_ = true; }
  bool cancelled() const { return cancelled_.load(); }

  // Reads of file data so far (whole files, streaming passes, ranges), for
  // tests and benchmarks.
  uint64_t file_reads() const { return file_reads_.load(); }
  uint64_t max_content() const { return max_content_; }

 private:
  friend class ScannedFile;
  using Entry = ScannedFile::Entry;

  std::shared_ptr<Entry> Find(const FileKey& key);
  // Whether a file of this version may be kept: its times are at least
  // settle_ old.
  bool Settled(const FileKey& key) const;
  // Stores `content` in `entry` and drops the content of the least recently
  // used other entries until the budget holds again.
  void KeepContent(Entry& entry, std::shared_ptr<const FileContent> content);

  const size_t capacity_;
  const uint64_t max_content_;
  const uint64_t content_budget_;
  const std::chrono::nanoseconds settle_;
  std::atomic<uint64_t> file_reads_{0};
  std::atomic<bool> cancelled_{false};

  // Guards the members below and every entry's fact slots (md5, crc32,
  // content, type). Never held while reading a file; an entry's load_mu may
  // be held when taking it, never the other way round.
  std::mutex mu_;
  std::list<std::shared_ptr<Entry>> lru_;  // most recently used first
  std::map<FileKey, std::list<std::shared_ptr<Entry>>::iterator> index_;
  uint64_t content_bytes_ = 0;
};

// The process's cache, created on first use.
FileFactsCache& ProcessFileFacts();

}  // namespace kx::advcheck

#endif  // KX_ADVCHECK_FILE_FACTS_H_
