// Archives for tests, fuzz seeds and benchmarks, built in memory with
// libarchive's writer.
//
//   std::string zip = WriteTestArchive("zip", "", {{"eicar.com", kEicar}});
//   std::string tgz = WriteTestArchive("ustar", "gzip", {{"a/b.txt", "hi"}});
//   std::string gz = WriteTestArchive("raw", "gzip", {{"data", "hello"}});
//
// Test-only code: not part of the walker. Throws std::runtime_error when
// libarchive refuses a format, filter, option or entry.
#ifndef KX_ARCHIVES_TEST_ARCHIVE_WRITER_H_
#define KX_ARCHIVES_TEST_ARCHIVE_WRITER_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kx::archives::testing {

struct TestEntry {
  enum class Type { kFile, kDirectory, kSymlink };
  std::string name;
  std::string data;  // a symlink's target for kSymlink
  Type type = Type::kFile;
  // When not 0: the content is this many zero bytes instead of `data`,
  // written in pieces (bombs without holding them in memory).
  uint64_t zeros = 0;
};

struct TestArchiveOptions {
  // libarchive's option text ("zip:compression=store").
  std::string options;
  // Encrypts the entries (with options such as "zip:encryption=zipcrypt").
  std::string passphrase;
};

// `format`: a writer name of libarchive ("zip", "ustar", "gnutar", "pax",
// "7zip", "cpio", "iso9660", "raw"); `filter`: "" or a filter name
// ("gzip", "bzip2", "xz", "zstd").
std::string WriteTestArchive(std::string_view format, std::string_view filter,
                             const std::vector<TestEntry>& entries,
                             const TestArchiveOptions& options = {});

// cpio forms written by hand, for what libarchive's writer will not make:
// binary headers in the byte order of a big-endian host, members whose mode
// has no file-type bits.
enum class HandCpio { kBinaryLittleEndian, kBinaryBigEndian, kNewc };

// A cpio archive of `entries` (their names and data; the type is ignored)
// in `form`, each member with `mode` as it is, then the trailer entry.
std::string WriteHandCpio(HandCpio form, const std::vector<TestEntry>& entries,
                          uint32_t mode = 0100644);

// The 68-byte EICAR test file.
extern const char kEicar[];

}  // namespace kx::archives::testing

#endif  // KX_ARCHIVES_TEST_ARCHIVE_WRITER_H_
