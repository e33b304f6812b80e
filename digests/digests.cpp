#include "digests/digests.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <vector>

#include "digests/hex.h"
#include "digests/unique_fd.h"

namespace kx::digests {
namespace {

// Large enough that the read() calls cost little beside the digest itself,
// small enough to stay in the second-level cache.
constexpr size_t kFileReadChunk = 1 << 20;
constexpr size_t kCrcStreamChunk = 8192;

struct EvpCtxDeleter {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
using EvpCtx = std::unique_ptr<EVP_MD_CTX, EvpCtxDeleter>;

}  // namespace

struct Md5::Impl {
  EvpCtx ctx{EVP_MD_CTX_new()};
  void Start() {
    // Only allocation failure can make these fail; the digest of whatever was
    // fed is then wrong, which callers cannot act on either, so abort loudly.
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) != 1) {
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
  EVP_Digest(data.data(), data.size(), digest.data(), &len, EVP_md5(), nullptr);
  return digest;
}

Md5Digest DigestFileMD5(const std::string& native_path) {
  Md5 md5;
  // O_NONBLOCK: opening a named pipe must not wait for a writer; only
  // regular files are read, and for them the flag changes nothing.
  UniqueFd fd(::open(native_path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (fd.get() < 0) return md5.Finish();
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return md5.Finish();
  ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);

  // The low 32 bits of the size, as the whitelists expect.
  uint64_t remaining = static_cast<uint64_t>(st.st_size) & 0xFFFFFFFFull;
  std::vector<char> buffer(static_cast<size_t>(std::min<uint64_t>(remaining, kFileReadChunk)));
  while (remaining > 0) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(remaining, buffer.size()));
    const ssize_t got = ::read(fd.get(), buffer.data(), want);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return Md5().Finish();  // an unreadable file digests as empty
    if (got == 0) break;                 // the file shrank while being read
    md5.Update(std::string_view(buffer.data(), static_cast<size_t>(got)));
    remaining -= static_cast<uint64_t>(got);
  }
  return md5.Finish();
}

std::string DigestToHex(const Md5Digest& digest) { return BytesToHexLower(DigestBytes(digest)); }

Sha1Digest DigestSHA1(std::string_view data) {
  Sha1Digest digest{};
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), digest.data(), &len, EVP_sha1(), nullptr);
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
