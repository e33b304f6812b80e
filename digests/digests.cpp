#include "digests/digests.h"

#include <openssl/evp.h>
#include <sys/mman.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "digests/constants.h"
#include "digests/descriptor_md5.h"
#include "digests/hex.h"

namespace kx::digests {
namespace {

// Read piece: small enough to stay in the first-level and second-level
// caches while it is digested, large enough that the read() calls cost
// little beside MD5 (md5sum itself reads 32 KiB at a time). It lives on the
// stack: connection threads come and go, and the stacks glibc hands out
// again are already mapped, where a fresh heap buffer would fault in its
// pages on every scan.
constexpr size_t kReadPiece = 64 * 1024;
constexpr size_t kCrcStreamChunk = 8192;

struct EvpCtxDeleter {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
using EvpCtx = std::unique_ptr<EVP_MD_CTX, EvpCtxDeleter>;
struct EvpMdDeleter {
  void operator()(EVP_MD* md) const { EVP_MD_free(md); }
};

// An implementation fetched once and kept while this code is loaded.
// EVP_md5() and EVP_sha1() have it looked up again at every init, under a
// lock that all scan threads share: that is two lookups a file. It is freed
// when the process exits or the check library that links this code is
// unloaded; its holder is made after the crypto library has set up its own
// exit cleanup, so it is freed before that runs.
class FetchedMethod {
 public:
  FetchedMethod(const char* name, const EVP_MD* fallback)
      : fetched_(EVP_MD_fetch(nullptr, name, nullptr)),
        method_(fetched_ ? fetched_.get() : fallback) {}
  const EVP_MD* get() const { return method_; }

 private:
  std::unique_ptr<EVP_MD, EvpMdDeleter> fetched_;
  const EVP_MD* method_;
};

const EVP_MD* Md5Method() {
  static const FetchedMethod method("MD5", EVP_md5());
  return method.get();
}
const EVP_MD* Sha1Method() {
  static const FetchedMethod method("SHA1", EVP_sha1());
  return method.get();
}

}  // namespace

struct Md5::Impl {
  EvpCtx ctx{EVP_MD_CTX_new()};
  void Start() {
    // Only allocation failure can make these fail; the digest of whatever was
    // fed is then wrong, which callers cannot act on either, so abort loudly.
    if (!ctx || EVP_DigestInit_ex(ctx.get(), Md5Method(), nullptr) != 1) {
      throw std::bad_alloc();
    }
  }
};

Md5::Md5() : impl_(std::make_unique<Impl>()) { impl_->Start(); }
Md5::~Md5() = default;
Md5::Md5(Md5&&) noexcept = default;
Md5& Md5::operator=(Md5&&) noexcept = default;

void Md5::Update(std::string_view data) {
  if (!data.empty()) EVP_DigestUpdate(impl_->ctx.get(), data.data(), data.size());
}

Md5Digest Md5::Finish() {
  Md5Digest digest{};
  unsigned int len = 0;
  EVP_DigestFinal_ex(impl_->ctx.get(), digest.data(), &len);
  impl_->Start();
  return digest;
}

std::string DigestBytes(const Md5Digest& digest) {
  return std::string(reinterpret_cast<const char*>(digest.data()), digest.size());
}

Md5Digest DigestStringMD5(std::string_view data) {
  Md5Digest digest{};
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), digest.data(), &len, Md5Method(), nullptr);
  return digest;
}

namespace {

std::string ErrorText(int errnum) { return std::generic_category().message(errnum); }

int64_t Nanoseconds(const struct timespec& t) {
  return static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

bool SameVersion(const FileInfo& a, const FileInfo& b) {
  return a.device == b.device && a.inode == b.inode && a.size == b.size &&
         a.mtime_ns == b.mtime_ns && a.ctime_ns == b.ctime_ns;
}

}  // namespace

FileVersion VersionOf(const FileInfo& info) {
  return FileVersion{info.device, info.inode, info.size, info.mtime_ns, info.ctime_ns};
}

FileRead ReadAndDigest(const FileOpener& files, const std::string& native_path,
                       const std::atomic<bool>* cancel, KeptBytes* kept) {
  static const Md5Digest kEmptyMessage = DigestStringMD5("");
  if (kept != nullptr) kept->Release();
  FileRead read;
  FileMd5& result = read.digest;
  result.md5 = kEmptyMessage;  // until the whole file is read

  // Opening never waits (a named pipe with no writer); only regular files
  // are read.
  int error = 0;
  const std::unique_ptr<SequentialFile> file = files.OpenSequential(native_path, error);
  if (!file) {
    // A socket cannot be opened at all; say what it is rather than why.
    FileInfo info;
    result.unreadable = files.StatFile(native_path, info) == 0 && !info.regular
                            ? std::string(kNotARegularFile)
                            : ErrorText(error);
    return read;
  }
  if (const int stat_error = file->Stat(read.before); stat_error != 0) {
    result.unreadable = ErrorText(stat_error);
    return read;
  }
  if (!read.before.regular) {
    result.unreadable = kNotARegularFile;
    return read;
  }
  read.opened_regular = true;
  struct timespec read_start {};
  ::clock_gettime(CLOCK_REALTIME, &read_start);
  read.read_start_ns = Nanoseconds(read_start);

  const uint64_t wanted = read.before.size;
  // A small file's bytes are gathered in `keep`; a larger one's are read
  // straight into pages of their own (`into`).
  std::string* keep = nullptr;
  char* into = nullptr;
  if (kept != nullptr && wanted <= kept->up_to) {
    keep = &kept->held;
    keep->clear();
    keep->reserve(static_cast<size_t>(wanted));
  } else if (kept != nullptr && kept->budget != nullptr && wanted <= kept->budget_up_to) {
    kept->pages = kept->budget->Take(wanted);
    into = kept->pages.data();  // none free: not kept, the library reads the file
  }
  Md5 md5;
  uint64_t done = 0;
  char buffer[kReadPiece];
  // The size is what a regular file holds, but not a file of the kernel's
  // (/proc says 0, /sys 4096, whatever they hold): the digest is of the
  // bytes read to the end. The last piece the size leaves asks one byte
  // more, so that a file of the right size ends there with no read of its
  // end alone, and one that holds more shows it; that one is read on to
  // its end, its bytes not kept.
  bool beyond = false;  // more bytes came than the size said
  const auto give_up_keeping = [&] {
    if (keep != nullptr) keep->clear();
    keep = nullptr;
    if (into != nullptr) kept->Release();
    into = nullptr;
  };
  for (;;) {
    if (cancel != nullptr && cancel->load(std::memory_order_relaxed)) {
      result.unreadable = kReadCancelled;
      return read;
    }
    const uint64_t left = beyond ? 0 : wanted - done;
    const bool last = beyond || left < sizeof buffer;
    char* const target = into != nullptr && !last ? into + done : buffer;
    const size_t want = last && !beyond ? static_cast<size_t>(left) + 1 : sizeof buffer;
    const ssize_t got = file->Read(target, want, error);
    if (got < 0) {
      result.unreadable = ErrorText(error);
      return read;
    }
    if (got == 0) break;  // the end
    const size_t n = static_cast<size_t>(got);
    md5.Update(std::string_view(target, n));
    if (!beyond && done + n > wanted) {
      beyond = true;
      give_up_keeping();
    }
    if (keep != nullptr) keep->append(target, n);
    if (into != nullptr && target != into + done) std::copy_n(target, n, into + done);
    done += n;
    // Short of the byte more: the size was right, and this is the end.
    if (!beyond && last && n < want && done == wanted) break;
  }
  // A file that grew or shrank meanwhile: what was read is neither version.
  if (file->Stat(read.after) != 0 || read.after.size != read.before.size) {
    result.unreadable = kChangedSizeWhileRead;
    return read;
  }
  // Bytes other than the size said, at a size that held: a file of the
  // kernel's, or one that was cut and written again meanwhile (its times
  // tell which).
  const bool size_told = done == wanted;
  if (!size_told && !SameVersion(read.before, read.after)) {
    result.unreadable = kChangedSizeWhileRead;
    return read;
  }
  result.md5 = md5.Finish();
  result.size = done;
  if (keep != nullptr || into != nullptr) {
    if (!size_told) give_up_keeping();
  }
  if (keep != nullptr || into != nullptr) {
    kept->kept = true;
    kept->mode = read.before.mode;
    if (into != nullptr) kept->pages_used = static_cast<size_t>(done);
  }
  // A kernel file's content changes with no new version: never complete.
  result.complete = size_told && SameVersion(read.before, read.after);
  if (result.complete) result.version = VersionOf(read.before);
  return read;
}

KeepBudget::KeepBudget(uint64_t bytes, uint64_t slab)
    : slab_(slab), unmapped_(slab == 0 ? 0 : static_cast<size_t>(bytes / slab)) {}

KeptPages KeepBudget::Take(uint64_t size) {
  std::lock_guard lock(mu_);
  if (size > slab_) return {};
  if (!free_.empty()) {
    KeptPages pages = std::move(free_.back());
    free_.pop_back();
    return pages;
  }
  if (unmapped_ == 0) return {};
  KeptPages pages;
  if (!pages.Map(static_cast<size_t>(slab_))) return {};
  --unmapped_;
  return pages;
}

void KeepBudget::Give(KeptPages pages) {
  if (pages.data() == nullptr) return;
  std::lock_guard lock(mu_);
  free_.push_back(std::move(pages));
}

uint64_t KeepBudget::left() const {
  std::lock_guard lock(mu_);
  return (free_.size() + unmapped_) * slab_;
}

void KeptBytes::Release() {
  held = std::string();
  if (budget != nullptr) budget->Give(std::move(pages));
  pages = KeptPages();
  pages_used = 0;
  kept = false;
  mode = 0;
}

KeptPages::~KeptPages() {
  if (map_ != nullptr) ::munmap(map_, size_);
}

KeptPages::KeptPages(KeptPages&& other) noexcept
    : map_(std::exchange(other.map_, nullptr)), size_(std::exchange(other.size_, 0)) {}

KeptPages& KeptPages::operator=(KeptPages&& other) noexcept {
  if (this != &other) {
    if (map_ != nullptr) ::munmap(map_, size_);
    map_ = std::exchange(other.map_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

bool KeptPages::Map(size_t size) {
  *this = KeptPages();
  void* map = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (map == MAP_FAILED) return false;
  map_ = map;
  size_ = size;
  return true;
}

FileMd5 DigestFile(const std::string& native_path, const std::atomic<bool>* cancel) {
  return ReadAndDigest(HostFiles(), native_path, cancel).digest;
}

FileMd5 DigestFile(const FileOpener& files, const std::string& native_path,
                   const std::atomic<bool>* cancel) {
  return ReadAndDigest(files, native_path, cancel).digest;
}

Md5Digest DigestFileMD5(const std::string& native_path) { return DigestFile(native_path).md5; }

std::string DigestToHex(const Md5Digest& digest) { return BytesToHexLower(DigestBytes(digest)); }

std::optional<Md5Digest> Md5FromHex(std::string_view text) {
  // Read once per rule of a large rule set at every load: no copy, one pass.
  if (text.size() != 2 * sizeof(Md5Digest)) return std::nullopt;
  // The value of each hexadecimal digit, and 0xFF for every other byte.
  static constexpr auto kValues = [] {
    std::array<uint8_t, 256> values{};
    values.fill(0xFF);
    for (int c = 0; c < 10; ++c) values['0' + c] = static_cast<uint8_t>(c);
    for (int c = 0; c < 6; ++c) {
      values['a' + c] = static_cast<uint8_t>(10 + c);
      values['A' + c] = static_cast<uint8_t>(10 + c);
    }
    return values;
  }();
  Md5Digest digest{};
  for (size_t i = 0; i < digest.size(); ++i) {
    const uint8_t high = kValues[static_cast<unsigned char>(text[2 * i])];
    const uint8_t low = kValues[static_cast<unsigned char>(text[2 * i + 1])];
    if (high == 0xFF || low == 0xFF) return std::nullopt;
    digest[i] = static_cast<uint8_t>(high << 4 | low);
  }
  return digest;
}

Sha1Digest DigestSHA1(std::string_view data) {
  Sha1Digest digest{};
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), digest.data(), &len, Sha1Method(), nullptr);
  return digest;
}

uint32_t Crc32(std::string_view data) {
  uLong crc = crc32(0L, Z_NULL, 0);
  // zlib takes the length as uInt: feed very large inputs in slices.
  while (!data.empty()) {
    const size_t n = std::min<size_t>(data.size(), 1u << 30);
    crc = crc32(crc, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(n));
    data.remove_prefix(n);
  }
  return static_cast<uint32_t>(crc);
}

uint32_t CRC32OfStream(std::istream& stream) {
  uLong crc = crc32(0L, Z_NULL, 0);
  char buffer[kCrcStreamChunk];
  while (stream.read(buffer, sizeof buffer) || stream.gcount() > 0) {
    crc = crc32(crc, reinterpret_cast<const Bytef*>(buffer), static_cast<uInt>(stream.gcount()));
  }
  return static_cast<uint32_t>(crc);
}

std::string CRC32OfStringHex(std::string_view data) { return Int32ToHex(Crc32(data)); }

}  // namespace kx::digests
