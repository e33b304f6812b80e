// Walks the members of an archive, and of the archives inside it, handing
// each regular member to a visitor as a file of its own.
//
//   ArchiveWalker walker(settings.limits, settings.extensions);
//   WalkResult r = walker.Walk(fd, "/srv/in/mail.zip",
//       [&](const Member& m) {
//         // m.chain: {"docs.tar", "docs/x.exe"}; m.File().Path() opens
//         // its bytes; m.size and m.Md5() describe them.
//         return detected ? VisitAnswer::kStop : VisitAnswer::kContinue;
//       },
//       [&](const NotScanned& n) { /* a line for n.chain and n.reason */ });
//
// A file is opened as an archive when the sniff (archives/sniff.h) or a
// decoder's (archives/decoder.h: mail, compound documents, PDF) says it
// may be one, or when its name ends in one of the extensions; what the sniff
// selected and libarchive cannot read is a damaged archive (an event), what
// only the extension selected and libarchive does not recognise is simply no
// archive (no event, r.archive false).
//
// Members come in archive order. Each regular member is inflated into
// memory (up to kHeldMemberBytes; a bare gzip stream's one member whole) or
// else into an anonymous in-memory file, then visited. Member::Md5() takes
// the MD5 and Member::File() makes a file of bytes held in memory only when
// asked, most members needing neither. When the visitor answers kContinue
// and the member is an archive itself, it is opened in turn (depth + 1)
// before the walk goes on. Links, folders and
// devices are passed over. What cannot be scanned (a limit reached, an
// encrypted member, a damaged archive with libarchive's reason) goes to the
// second callback, in the order met, and the walk goes on with what it can
// still read: a member over a size limit or the ratio is cut off and the
// next one read; the member and scan-size limits end the walk, as does a
// visitor's kStop.
//
// Bounds: at most limits.max_scan_size bytes are inflated per walk, kept or
// read past, and the members alive at once (one per depth, each in memory,
// in its anonymous file, or both while the visitor has asked for the file)
// hold only bytes counted there; libarchive's own buffers come on top.
// Nested archives are read from where their member's bytes lie, never copied.
//
// Threads: a walker is immutable; any number of threads may Walk at once.
// Errors: bad archive bytes never throw (they are events); FileError when
// the system refuses an anonymous file or its memory; the visitor's and
// the report's exceptions pass through, the walk's resources released.
#ifndef KX_ARCHIVES_ARCHIVE_WALKER_H_
#define KX_ARCHIVES_ARCHIVE_WALKER_H_

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "archives/archive_settings.h"
#include "digests/digests.h"

namespace kx::platform {
class AnonymousFile;
}

namespace kx::archives {

class MemberFile;

// One member, valid during the visitor's call only.
struct Member {
  // Names from the outermost archive in: each is the member's path inside
  // the archive before it (raw bytes, as the archive stores them).
  const std::vector<std::string>& chain;
  uint64_t size = 0;
  // The member's bytes in memory, when the walk holds them there.
  std::optional<std::string_view> bytes;
  // The walk looks at the member as an archive when the visitor answers
  // kContinue (the sniff or its name selects it): the answer then decides
  // whether its members are scanned. False: kContinue and kDontOpen are
  // one answer.
  bool may_open = false;
  // The walk's: what File() answers from.
  const MemberFile* file_source = nullptr;
  // Not empty when the archive's own check of these bytes failed (a CRC or
  // size that does not match, libarchive's text): the bytes are still the
  // member's as the archive gives them.
  std::string_view mismatch;

  // A file of the member's own holding exactly its bytes, sealed (they can
  // no longer change); open File().Path() to read them. A member the walk
  // holds in memory gets it on the first call only, so that a visitor that
  // reads `bytes` costs no file. Throws FileError when the system refuses it.
  const platform::AnonymousFile& File() const;
  // The MD5 of the member's bytes, taken on the first call.
  const digests::Md5Digest& Md5() const;
};

enum class VisitAnswer {
  kContinue,  // go on, and open this member if it is an archive
  kDontOpen,  // go on, but do not open this member (a whitelisted one)
  kStop,      // end the walk
};

enum class NotScannedKind {
  kDepth,        // an archive nested deeper than max_depth was not opened
  kFiles,        // more than max_files entries: the rest not read
  kFileSize,     // a member over max_file_size
  kScanSize,     // max_scan_size reached: the rest not read
  kRatio,        // a member inflating beyond max_ratio
  kEncrypted,    // a member that needs a password
  kDamaged,      // libarchive could not read on (reason holds its text)
  kUnsupported,  // a member in a form no decoder reads (a compression method)
};

struct NotScanned {
  NotScannedKind kind = NotScannedKind::kDamaged;
  // The member concerned, as in Member::chain; for an archive that could
  // not be read, the chain naming that archive (empty: the scanned file).
  std::vector<std::string> chain;
  // "depth limit 17", "encrypted", "damaged archive: truncated ..." (the
  // texts of archives/constants.h).
  std::string reason;
};

using Visitor = std::function<VisitAnswer(const Member&)>;
using NotScannedReport = std::function<void(const NotScanned&)>;

struct WalkResult {
  // The file was opened as an archive (damaged or not).
  bool archive = false;
  // The visitor answered kStop.
  bool stopped = false;
  // Members visited, at every depth.
  uint64_t visited = 0;
  // Bytes inflated, as max_scan_size counts them.
  uint64_t bytes = 0;
};

class ArchiveWalker {
 public:
  // `extensions` as in ArchiveSettings (upper-case, no dot).
  explicit ArchiveWalker(ArchiveLimits limits, std::vector<std::string> extensions = {});
  ArchiveWalker(const ArchiveWalker&) = default;
  ArchiveWalker& operator=(const ArchiveWalker&) = default;
  ArchiveWalker(ArchiveWalker&&) = default;
  ArchiveWalker& operator=(ArchiveWalker&&) = default;

  // Walks the file open on `fd` (read with pread from offset 0; the
  // descriptor stays the caller's) whose name or path is `name` (for the
  // extension test and for naming a bare compressed stream's content).
  // A file that is no archive costs a sniff: r.archive false.
  WalkResult Walk(int fd, std::string_view name, const Visitor& visit,
                  const NotScannedReport& report) const;

  // Whether Walk would open the file at all: the sniff or an extension
  // selects it. Costs what Walk costs a file that is no archive.
  bool Selects(int fd, std::string_view name) const;

  // What Select saw of a file, for Walk to spare a second look.
  struct Selection {
    bool selected = false;  // Walk would open it
    bool sniffed = false;   // its first bytes look like an archive
  };
  Selection Select(int fd, std::string_view name) const;
  // The same for a file whose bytes are at hand: `head` its first bytes (up
  // to kSniffHeadBytes), `at_iso` those from kIso9660MagicOffset (up to 5).
  Selection Select(std::string_view head, std::string_view at_iso, std::string_view name) const;
  // The same for a file whose bytes are all at hand.
  Selection SelectBytes(std::string_view bytes, std::string_view name) const;
  // Walk of a file Select answered `selection` for (the same fd and name).
  WalkResult Walk(int fd, std::string_view name, const Selection& selection, const Visitor& visit,
                  const NotScannedReport& report) const;
  // The same for a file whose bytes are all at hand, read from there and
  // never copied: walks as the walk of a descriptor to those bytes does.
  WalkResult Walk(std::string_view bytes, std::string_view name, const Selection& selection,
                  const Visitor& visit, const NotScannedReport& report) const;

  // The same for a host path. Throws FileError when it cannot be opened.
  WalkResult WalkPath(const std::string& native_path, const Visitor& visit,
                      const NotScannedReport& report) const;

  const ArchiveLimits& limits() const { return limits_; }

  // Reads every gzip stream with libarchive's stream decoder, as the walk
  // does a large one: the reference the one-call inflate is tested against.
  void UseStreamDecoderOnly() { one_call_gzip_ = false; }

 private:
  ArchiveLimits limits_;
  std::vector<std::string> extensions_;
  bool one_call_gzip_ = true;
};

}  // namespace kx::archives

#endif  // KX_ARCHIVES_ARCHIVE_WALKER_H_
