#include "archives/sniff.h"

#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "archives/constants.h"
#include "digests/unique_fd.h"

namespace kx::archives {
namespace {

using namespace std::string_view_literals;

bool StartsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// The header checksum of a tar block that predates "ustar": the sum of all
// 512 bytes with the checksum field itself counted as blanks, written at
// offset 148 as octal digits, optionally led by blanks and ended by a NUL
// or a blank. An all-zero block (an archive's end) does not count.
bool IsOldTarHeader(std::string_view head) {
  if (head.size() < 512) return false;
  const std::string_view field = head.substr(148, 8);
  size_t i = 0;
  while (i < field.size() && field[i] == ' ') ++i;
  uint32_t stored = 0;
  size_t digits = 0;
  for (; i < field.size() && field[i] >= '0' && field[i] <= '7'; ++i, ++digits) {
    stored = stored * 8 + static_cast<uint32_t>(field[i] - '0');
  }
  if (digits == 0 || (i < field.size() && field[i] != '\0' && field[i] != ' ')) return false;
  uint32_t sum = 0;
  for (size_t k = 0; k < 512; ++k) {
    sum += (k >= 148 && k < 156) ? ' ' : static_cast<uint8_t>(head[k]);
  }
  // A name is required: real headers have one, and it keeps blocks of
  // blanks out.
  return stored == sum && head[0] != '\0';
}

// The header of a binary cpio archive (GNU cpio's default form), in either
// byte order: thirteen 16-bit words, the magic 070707 first, then the name
// of the first entry. Two bytes of magic alone are weak, so the name must
// be there too: a length of at least 2 (one byte and its NUL), a NUL at
// its end and none before it, as far as the head reaches.
bool IsBinaryCpioHeader(std::string_view head) {
  constexpr size_t kHeaderBytes = 26;
  constexpr size_t kNameSizeAt = 20;
  if (head.size() < kHeaderBytes) return false;
  const auto byte = [&](size_t at) { return static_cast<uint8_t>(head[at]); };
  bool little_endian;
  if (byte(0) == 0xc7 && byte(1) == 0x71) {
    little_endian = true;
  } else if (byte(0) == 0x71 && byte(1) == 0xc7) {
    little_endian = false;
  } else {
    return false;
  }
  const size_t name_size = little_endian ? byte(kNameSizeAt) | byte(kNameSizeAt + 1) << 8
                                         : byte(kNameSizeAt) << 8 | byte(kNameSizeAt + 1);
  if (name_size < 2) return false;
  const std::string_view name = head.substr(kHeaderBytes, name_size);
  const size_t nul = name.find('\0');
  if (name.size() < name_size) return nul == std::string_view::npos;
  return nul == name_size - 1;
}

}  // namespace

ArchiveKind SniffArchive(std::string_view head, std::string_view at_iso) {
  // Each magic is the format's own fixed start; the weak ones (two bytes)
  // are left out or checked further, since a file the sniff selects but
  // libarchive cannot read is reported as a damaged archive.
  if (StartsWith(head, "PK\x03\x04"sv) || StartsWith(head, "PK\x07\x08PK\x03\x04"sv)) {
    return ArchiveKind::kZip;
  }
  // Deflate is gzip's only compression method.
  if (StartsWith(head, "\x1f\x8b\x08"sv)) return ArchiveKind::kGzip;
  if (head.size() >= 4 && StartsWith(head, "BZh"sv) && head[3] >= '1' && head[3] <= '9') {
    return ArchiveKind::kBzip2;
  }
  if (StartsWith(head, "\xfd\x37zXZ\x00"sv)) return ArchiveKind::kXz;
  if (StartsWith(head, "\x28\xb5\x2f\xfd"sv)) return ArchiveKind::kZstd;
  if (StartsWith(head, "7z\xbc\xaf\x27\x1c"sv)) return ArchiveKind::kSevenZip;
  if (StartsWith(head, "MSCF\x00\x00\x00\x00"sv)) return ArchiveKind::kCab;
  if (StartsWith(head, "Rar!\x1a\x07"sv)) return ArchiveKind::kRar;
  // Every cpio form libarchive reads: newc, crc, odc, afio's large form
  // and binary.
  if (StartsWith(head, "070701"sv) || StartsWith(head, "070702"sv) ||
      StartsWith(head, "070707"sv) || StartsWith(head, "070727"sv) || IsBinaryCpioHeader(head)) {
    return ArchiveKind::kCpio;
  }
  // "ustar\0" (POSIX) or "ustar  \0" (GNU) at 257, else an older header.
  if (head.size() >= 263 && head.substr(257, 5) == "ustar"sv) return ArchiveKind::kTar;
  if (IsOldTarHeader(head)) return ArchiveKind::kTar;
  if (StartsWith(at_iso, "CD001"sv)) return ArchiveKind::kIso9660;
  return ArchiveKind::kNone;
}

ArchiveKind SniffDescriptor(int fd) {
  char head[kSniffHeadBytes];
  const ssize_t n = digests::PreadRetrying(fd, head, sizeof head, 0);
  if (n <= 0) return ArchiveKind::kNone;
  const std::string_view head_view(head, static_cast<size_t>(n));
  const ArchiveKind kind = SniffArchive(head_view, {});
  // A file shorter than a tar block is no ISO image: spare the second read.
  if (kind != ArchiveKind::kNone || head_view.size() < sizeof head) return kind;
  char iso[kIsoMagicBytes];
  const ssize_t m =
      digests::PreadRetrying(fd, iso, sizeof iso, static_cast<off_t>(kIso9660MagicOffset));
  if (m <= 0) return ArchiveKind::kNone;
  return SniffArchive(head_view, std::string_view(iso, static_cast<size_t>(m)));
}

ArchiveKind SniffPrefix(std::string_view head, std::string_view at_iso) {
  head = head.substr(0, kSniffHeadBytes);
  const ArchiveKind kind = SniffArchive(head, {});
  if (kind != ArchiveKind::kNone || head.size() < kSniffHeadBytes) return kind;
  if (at_iso.empty()) return ArchiveKind::kNone;
  return SniffArchive(head, at_iso.substr(0, kIsoMagicBytes));
}

std::string_view ArchiveKindName(ArchiveKind kind) {
  switch (kind) {
    case ArchiveKind::kNone:
      return "none";
    case ArchiveKind::kZip:
      return "zip";
    case ArchiveKind::kGzip:
      return "gzip";
    case ArchiveKind::kBzip2:
      return "bzip2";
    case ArchiveKind::kXz:
      return "xz";
    case ArchiveKind::kZstd:
      return "zstd";
    case ArchiveKind::kSevenZip:
      return "7z";
    case ArchiveKind::kCab:
      return "cab";
    case ArchiveKind::kRar:
      return "rar";
    case ArchiveKind::kIso9660:
      return "iso9660";
    case ArchiveKind::kCpio:
      return "cpio";
    case ArchiveKind::kTar:
      return "tar";
  }
  return "none";
}

}  // namespace kx::archives
