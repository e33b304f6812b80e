// A cheap test of a file's first bytes: could it be an archive the walker
// reads? It looks at the start (and, for ISO 9660 images, at one fixed
// offset) and never opens the file with libarchive, so that an ordinary file
// costs one or two reads of a few hundred bytes.
//
//   if (SniffDescriptor(fd) != ArchiveKind::kNone) ... open it as an archive
//
// The answer is "maybe": a file that passes may still turn out damaged or
// not an archive when opened. Pure functions; any thread.
#ifndef KX_ARCHIVES_SNIFF_H_
#define KX_ARCHIVES_SNIFF_H_

#include <string_view>

namespace kx::archives {

enum class ArchiveKind {
  kNone,
  kZip,
  kGzip,
  kBzip2,
  kXz,
  kZstd,
  kSevenZip,
  kCab,
  kRar,
  kIso9660,
  kCpio,
  kTar,
};

// `head`: the file's first bytes (kSniffHeadBytes, fewer when the file is
// shorter); `at_iso`: the bytes at kIso9660MagicOffset (empty when the file
// is not that long).
ArchiveKind SniffArchive(std::string_view head, std::string_view at_iso);

// Reads what SniffArchive needs from an open descriptor with pread (its
// offset is left alone). kNone when it cannot be read.
ArchiveKind SniffDescriptor(int fd);

// What SniffDescriptor answers for a file whose first bytes are `head` (all
// of them, up to kSniffHeadBytes) and whose bytes from kIso9660MagicOffset
// are `at_iso` (up to 5; empty when the file is not that long): for bytes a
// caller holds already.
ArchiveKind SniffPrefix(std::string_view head, std::string_view at_iso);

// A short name of the kind ("zip", "tar"), for messages and tests.
std::string_view ArchiveKindName(ArchiveKind kind);

}  // namespace kx::archives

#endif  // KX_ARCHIVES_SNIFF_H_
