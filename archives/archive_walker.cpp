#include "archives/archive_walker.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <libdeflate.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <utility>

#include "archives/constants.h"
#include "archives/decoder.h"
#include "archives/sniff.h"
#include "digests/ascii.h"
#include "digests/unique_fd.h"
#include "platform/anonymous_file.h"
#include "platform/error.h"

namespace kx::archives {

namespace {

struct ArchiveFree {
  void operator()(archive* a) const { archive_read_free(a); }
};
using ArchivePtr = std::unique_ptr<archive, ArchiveFree>;

// The compression filters libarchive decodes with its own libraries.
// Registered without one, a filter would start an outside program instead
// (archive_read_support_filter_* answers ARCHIVE_WARN then): those are left
// out, so such a stream reads as no archive rather than as a process.
struct NativeFilters {
  bool gzip = false;
  bool bzip2 = false;
  bool xz = false;
  bool zstd = false;
};

const NativeFilters& Filters() {
  static const NativeFilters filters = [] {
    auto native = [](int (*support)(archive*)) {
      ArchivePtr a(archive_read_new());
      return a && support(a.get()) == ARCHIVE_OK;
    };
    NativeFilters f;
    f.gzip = native(archive_read_support_filter_gzip);
    f.bzip2 = native(archive_read_support_filter_bzip2);
    f.xz = native(archive_read_support_filter_xz);
    f.zstd = native(archive_read_support_filter_zstd);
    return f;
  }();
  return filters;
}

int64_t DescriptorSize(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
}

// Where a level's bytes are: a descriptor, or (fd < 0) memory.
struct WalkInput {
  int fd = -1;
  std::string_view bytes;
};

}  // namespace

// A member's bytes as the walk hands them on: the file the walk wrote them
// to, or memory, made into a file only when Member::File() asks.
class MemberFile {
 public:
  explicit MemberFile(const platform::AnonymousFile& written) : written_(&written) {}
  explicit MemberFile(std::string_view bytes) : bytes_(bytes) {}
  MemberFile(const MemberFile&) = delete;
  MemberFile& operator=(const MemberFile&) = delete;

  uint64_t size() const { return written_ != nullptr ? written_->size() : bytes_.size(); }
  // Where a walk of the member, as an archive, reads it from.
  WalkInput Input() const {
    return written_ != nullptr ? WalkInput{written_->Descriptor(), {}} : WalkInput{-1, bytes_};
  }
  const platform::AnonymousFile& Get() const {
    if (written_ != nullptr) return *written_;
    if (!made_) {
      made_.emplace("kx-archive-member");
      made_->Write(bytes_);
      made_->Seal();
    }
    return *made_;
  }
  // Taken on the first call only: most members are never asked for it.
  const digests::Md5Digest& Md5() const {
    if (!md5_) {
      md5_ = digests::DigestStringMD5(written_ != nullptr ? written_->View() : bytes_);
    }
    return *md5_;
  }

 private:
  const platform::AnonymousFile* written_ = nullptr;
  std::string_view bytes_;
  mutable std::optional<platform::AnonymousFile> made_;
  mutable std::optional<digests::Md5Digest> md5_;
};

const platform::AnonymousFile& Member::File() const { return file_source->Get(); }

const digests::Md5Digest& Member::Md5() const { return file_source->Md5(); }

namespace {

// Where the stream decoder puts a member's bytes as they come: memory, up
// to kHeldMemberBytes, and past that an anonymous file.
class MemberBytes {
 public:
  void Write(std::string_view bytes) {
    if (!file_ && held_.size() + bytes.size() <= kHeldMemberBytes) {
      held_.append(bytes);
      return;
    }
    if (!file_) {
      file_.emplace("kx-archive-member");
      file_->Write(held_);
      held_ = std::string();
    }
    file_->Write(bytes);
  }
  uint64_t size() const { return file_ ? file_->size() : held_.size(); }
  // Fixes the bytes (a reader may keep what it learns from them) and hands
  // them on.
  MemberFile Done() {
    if (!file_) return MemberFile(std::string_view(held_));
    file_->Seal();
    return MemberFile(*file_);
  }

 private:
  std::string held_;
  std::optional<platform::AnonymousFile> file_;
};

// libarchive's view of a descriptor: blocks read with pread at an offset of
// our own, so that the caller's descriptor offset stays as it was and
// several readers may share one file; or of bytes in memory, handed over
// where they lie. Counts the bytes handed over (seeks aside) for the
// compression ratio.
struct Source {
  int fd = -1;
  std::string_view memory;  // read from here when fd < 0
  int64_t size = 0;
  int64_t offset = 0;
  uint64_t bytes_read = 0;
  std::unique_ptr<char[]> buffer;

  explicit Source(const WalkInput& input)
      : fd(input.fd),
        memory(input.bytes),
        size(input.fd >= 0 ? DescriptorSize(input.fd) : static_cast<int64_t>(input.bytes.size())) {
    if (fd >= 0) buffer = std::make_unique<char[]>(kReadBlockBytes);
  }
};

la_ssize_t ReadBlock(archive* a, void* data, const void** block) {
  auto* source = static_cast<Source*>(data);
  if (source->fd < 0) {
    const int64_t at = std::min<int64_t>(source->offset, source->size);
    const size_t n = static_cast<size_t>(std::min<int64_t>(source->size - at, kReadBlockBytes));
    *block = source->memory.data() + at;
    source->offset = at + static_cast<int64_t>(n);
    source->bytes_read += n;
    return static_cast<la_ssize_t>(n);
  }
  const ssize_t n =
      digests::PreadRetrying(source->fd, source->buffer.get(), kReadBlockBytes, source->offset);
  if (n < 0) {
    archive_set_error(a, errno, "read error: %s", ErrnoText(errno).c_str());
    return -1;
  }
  source->offset += n;
  source->bytes_read += static_cast<uint64_t>(n);
  *block = source->buffer.get();
  return n;
}

la_int64_t Seek(archive*, void* data, la_int64_t offset, int whence) {
  auto* source = static_cast<Source*>(data);
  const int64_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? source->offset : source->size;
  if ((offset > 0 && base > INT64_MAX - offset) || base + offset < 0) return ARCHIVE_FATAL;
  source->offset = base + offset;
  return source->offset;
}

la_int64_t Skip(archive*, void* data, la_int64_t request) {
  auto* source = static_cast<Source*>(data);
  const int64_t left = std::max<int64_t>(0, source->size - source->offset);
  const int64_t skipped = std::clamp<int64_t>(request, 0, left);
  source->offset += skipped;
  return skipped;
}

std::string ErrorText(archive* a) {
  const char* text = archive_error_string(a);
  return kReasonDamaged + std::string(text && *text ? text : kReasonUnreadable);
}

// How the content of a compressed stream is read: as whatever container
// it holds, or as one member (see Level).
enum class Content { kAnyFormat, kOneMember };

// Whether a reader may seek in its source. Bytes that a filter inflates
// cannot be sought in: a reader over them must not seek either to read
// them as a filter's reader would (no format that finds its archive from
// the end, as zip's central directory, can take them).
enum class Seeking { kAllowed, kNone };

// A reader over `source` for the formats and filters the walker knows;
// null, with libarchive's reason in *error, when it cannot start.
ArchivePtr OpenReader(Source& source, Content content, std::string* error,
                      Seeking seeking = Seeking::kAllowed) {
  ArchivePtr a(archive_read_new());
  if (!a) throw std::bad_alloc();
  archive* r = a.get();
  if (content == Content::kAnyFormat) {
    archive_read_support_format_zip(r);
    archive_read_support_format_tar(r);
    archive_read_support_format_7zip(r);
    archive_read_support_format_cab(r);
    archive_read_support_format_rar(r);
    archive_read_support_format_rar5(r);
    archive_read_support_format_iso9660(r);
    archive_read_support_format_cpio(r);
  }
  // A compressed stream with no container (x.gz): its content is the one
  // member. Without a filter the raw format would take any file; such a
  // reading is treated as no archive. The raw format refuses empty content,
  // which the empty format takes: a valid stream of nothing (an empty
  // file gzipped) holds no member.
  archive_read_support_format_raw(r);
  archive_read_support_format_empty(r);
  const NativeFilters& filters = Filters();
  if (filters.gzip) archive_read_support_filter_gzip(r);
  if (filters.bzip2) archive_read_support_filter_bzip2(r);
  if (filters.xz) archive_read_support_filter_xz(r);
  if (filters.zstd) archive_read_support_filter_zstd(r);
  archive_read_set_callback_data(r, &source);
  archive_read_set_read_callback(r, ReadBlock);
  if (seeking == Seeking::kAllowed) archive_read_set_seek_callback(r, Seek);
  archive_read_set_skip_callback(r, Skip);
  if (archive_read_open1(r) != ARCHIVE_OK) {
    *error = ErrorText(r);
    return nullptr;
  }
  return a;
}

bool IsBareStream(archive* a) {
  return (archive_format(a) & ARCHIVE_FORMAT_BASE_MASK) == ARCHIVE_FORMAT_RAW;
}

// The reader found no bytes at all (under its filters, if any).
bool IsEmptyContent(archive* a) {
  return (archive_format(a) & ARCHIVE_FORMAT_BASE_MASK) == ARCHIVE_FORMAT_EMPTY;
}

// After the first header: did a format take the bytes? The raw format
// takes any, the empty format none; without a filter under them they are
// no archive.
bool TakenForArchive(archive* a) {
  return archive_format(a) != 0 &&
         !((IsBareStream(a) || IsEmptyContent(a)) && archive_filter_count(a) <= 1);
}

// A result that delivered what was asked (ARCHIVE_WARN: with a remark
// such as a name the locale cannot show, or a checksum that did not match
// bytes already given).
bool Usable(int r) { return r == ARCHIVE_OK || r == ARCHIVE_WARN; }

// The last part of a path, "/" or "\" separating.
std::string_view LastPart(std::string_view path) {
  const size_t slash = path.find_last_of("/\\");
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The name of a bare compressed stream's content: the stream's own name
// without its compression suffix ("eicar.com.gz" holds "eicar.com").
std::string BareStreamMemberName(std::string_view archive_name) {
  const std::string_view name = LastPart(archive_name);
  const size_t dot = name.rfind('.');
  if (dot != std::string_view::npos && dot > 0) {
    const std::string suffix = digests::AsciiUpper(name.substr(dot + 1));
    for (const char* known : {"GZ", "BZ2", "XZ", "ZST", "ZSTD"}) {
      if (suffix == known) return std::string(name.substr(0, dot));
    }
  }
  return kUnnamedMember;
}

std::string EntryName(archive* a, archive_entry* entry, std::string_view archive_name) {
  if (IsBareStream(a)) return BareStreamMemberName(archive_name);
  // The multibyte form is the archive's bytes for most formats; a name that
  // the current locale cannot express has only its UTF-8 form.
  const char* name = archive_entry_pathname(entry);
  if (name == nullptr) name = archive_entry_pathname_utf8(entry);
  return name ? name : "";
}

// Whether libarchive's error is that of a zip member in a compression
// method it does not read; `method` the method's number.
bool UnsupportedMethod(archive* a, std::string* method) {
  constexpr std::string_view kText = "Unsupported ZIP compression method (";
  const char* text = archive_error_string(a);
  if (text == nullptr || !std::string_view(text).starts_with(kText)) return false;
  const std::string_view rest = std::string_view(text).substr(kText.size());
  const size_t digits = rest.find_first_not_of("0123456789");
  if (digits == 0 || digits == std::string_view::npos) return false;
  *method = std::string(rest.substr(0, digits));
  return true;
}

// Whether the rest of an entry can be passed by a seek: an uncompressed
// stream in a container whose entries declare their size. Elsewhere passing
// an entry means inflating it, which the walk then counts and bounds.
bool CanSeekPast(archive* a, archive_entry* entry) {
  if (archive_filter_count(a) > 1 || !archive_entry_size_is_set(entry)) return false;
  switch (archive_format(a) & ARCHIVE_FORMAT_BASE_MASK) {
    case ARCHIVE_FORMAT_ZIP:
    case ARCHIVE_FORMAT_TAR:
    case ARCHIVE_FORMAT_CPIO:
    case ARCHIVE_FORMAT_ISO9660:
      return true;
    default:
      return false;
  }
}

// The bytes of a member that a sniff looks at, noted as they are written,
// so that no read is needed to tell whether the member is an archive.
struct SniffBytes {
  std::string head;  // the first kSniffHeadBytes
  std::string iso;   // from kIso9660MagicOffset on, 5 at most

  // `bytes` were written at `at`, right after the bytes noted before.
  void Note(std::string_view bytes, uint64_t at) {
    if (at < kSniffHeadBytes) {
      head.append(bytes.substr(
          0, static_cast<size_t>(std::min<uint64_t>(bytes.size(), kSniffHeadBytes - at))));
    }
    const uint64_t wanted = kIso9660MagicOffset + iso.size();
    if (iso.size() < kIsoMagicBytes && at <= wanted && wanted < at + bytes.size()) {
      iso.append(bytes.substr(static_cast<size_t>(wanted - at), kIsoMagicBytes - iso.size()));
    }
  }
};

// The first bytes of a level's input, as far as a sniff looks.
std::string Head(const WalkInput& input) {
  if (input.fd < 0) return std::string(input.bytes.substr(0, kSniffHeadBytes));
  std::string head(kSniffHeadBytes, '\0');
  const ssize_t n = digests::PreadRetrying(input.fd, head.data(), head.size(), 0);
  head.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return head;
}

// The sniffs together: libarchive's (with the ISO 9660 mark) and every
// decoder's.
bool SniffAny(std::string_view head, std::string_view at_iso) {
  return SniffPrefix(head, at_iso) != ArchiveKind::kNone || FindDecoder(head) != nullptr;
}

// Takes a name off the chain when the member it names is done.
class ChainEntry {
 public:
  ChainEntry(std::vector<std::string>& chain, std::string name) : chain_(chain) {
    chain_.push_back(std::move(name));
  }
  ~ChainEntry() { chain_.pop_back(); }
  ChainEntry(const ChainEntry&) = delete;
  ChainEntry& operator=(const ChainEntry&) = delete;

 private:
  std::vector<std::string>& chain_;
};

struct DecompressorFree {
  void operator()(libdeflate_decompressor* d) const { libdeflate_free_decompressor(d); }
};

// One walk's state: counts against the limits and the chain of names.
class WalkState {
 public:
  WalkState(const ArchiveLimits& limits, const std::vector<std::string>& extensions,
            const Visitor& visit, const NotScannedReport& report, bool one_call_gzip = true)
      : limits_(limits),
        extensions_(extensions),
        visit_(visit),
        report_(report),
        one_call_gzip_(one_call_gzip) {}

  bool HasArchiveExtension(std::string_view name) const {
    const std::string_view last = LastPart(name);
    const size_t dot = last.rfind('.');
    if (dot == std::string_view::npos || extensions_.empty()) return false;
    const std::string extension = digests::AsciiUpper(last.substr(dot + 1));
    return std::find(extensions_.begin(), extensions_.end(), extension) != extensions_.end();
  }

  // Walks the archive `input` holds at `level` (1: the scanned file),
  // chain_ naming it. `sniffed`: the sniff selected it, so failing to open
  // it is an event; else failing to recognise it means no archive. True
  // when it was taken for an archive.
  bool Level(const WalkInput& input, std::string_view archive_name, bool sniffed, int level,
             Content content = Content::kAnyFormat);

  // Opens the archive on `fd` and reads its first header only: does
  // libarchive take it for an archive?
  static bool Recognised(const WalkInput& input);

  WalkResult& result() { return result_; }

 private:
  enum class ReadEnd { kComplete, kFileSize, kScanSize, kRatio, kDamaged, kFatal };

  void Report(NotScannedKind kind, std::string reason) {
    report_(NotScanned{kind, chain_, std::move(reason)});
  }
  void Report(NotScannedKind kind, const char* prefix, uint64_t limit) {
    Report(kind, prefix + std::to_string(limit));
  }
  ReadEnd Inflate(archive* a, const Source& source, MemberBytes& out, SniffBytes& sniff,
                  std::string& mismatch);
  bool PassRest(archive* a, archive_entry* entry);
  bool OneCallGzip(const WalkInput& input, std::string_view archive_name, int level);
  bool InflateBareGzip(std::string_view bytes, std::unique_ptr<char[]>& content, uint64_t& size);
  bool Visit(const MemberFile& file, const SniffBytes& sniff, int level,
             std::string_view mismatch = {});
  bool Decode(const Decoder& decoder, const WalkInput& input, int level);
  void OpenAsArchive(const WalkInput& input, bool sniffed, std::string_view name, int level);

  friend class DecodedMembers;

  const ArchiveLimits& limits_;
  const std::vector<std::string>& extensions_;
  const Visitor& visit_;
  const NotScannedReport& report_;
  const bool one_call_gzip_;
  std::vector<std::string> chain_;
  uint64_t entries_ = 0;
  bool ended_ = false;
  WalkResult result_;
};

bool WalkState::Recognised(const WalkInput& input) {
  Source source(input);
  std::string error;
  ArchivePtr a = OpenReader(source, Content::kAnyFormat, &error);
  if (!a) return false;
  archive_entry* entry = nullptr;
  archive_read_next_header(a.get(), &entry);
  return TakenForArchive(a.get());
}

bool WalkState::Level(const WalkInput& input, std::string_view archive_name, bool sniffed,
                      int level, Content content) {
  if (content == Content::kAnyFormat && !ended_) {
    if (const Decoder* decoder = FindDecoder(Head(input)); decoder && decoder->decode) {
      return Decode(*decoder, input, level);
    }
  }
  if (one_call_gzip_ && content == Content::kAnyFormat && !ended_ &&
      OneCallGzip(input, archive_name, level)) {
    return true;
  }
  Source source(input);
  std::string error;
  ArchivePtr holder = OpenReader(source, content, &error);
  if (!holder) {
    if (sniffed) Report(NotScannedKind::kDamaged, error);
    return sniffed;
  }
  archive* a = holder.get();
  bool first = true;
  while (!ended_) {
    archive_entry* entry = nullptr;
    const int r = archive_read_next_header(a, &entry);
    if (r == ARCHIVE_EOF) {
      // Nothing at all, with no filter: an empty file, no archive.
      if (first && IsEmptyContent(a) && archive_filter_count(a) <= 1) return sniffed;
      // A compressed stream whose content a container took but which holds
      // no entry: tar takes two blocks of zeros for an empty archive, so
      // any content after them would go unread. Read it as one member.
      if (first && content == Content::kAnyFormat && archive_filter_count(a) > 1 &&
          !IsEmptyContent(a)) {
        holder.reset();
        return Level(input, archive_name, sniffed, level, Content::kOneMember);
      }
      break;
    }
    if (first) {
      first = false;
      if (!TakenForArchive(a)) {
        if (sniffed) {
          Report(NotScannedKind::kDamaged, r == ARCHIVE_FATAL
                                               ? ErrorText(a)
                                               : kReasonDamaged + std::string(kReasonUnreadable));
        }
        return sniffed;
      }
    }
    if (r == ARCHIVE_FATAL) {
      Report(NotScannedKind::kDamaged, ErrorText(a));
      break;
    }
    // Every header counts, read or not: it bounds the work of an archive
    // of countless empty or broken entries too.
    if (++entries_ > limits_.max_files) {
      chain_.push_back(Usable(r) ? EntryName(a, entry, archive_name) : std::string());
      Report(NotScannedKind::kFiles, kReasonFiles, limits_.max_files);
      chain_.pop_back();
      ended_ = true;
      break;
    }
    if (!Usable(r)) {  // this entry is unusable; the next may not be
      Report(NotScannedKind::kDamaged, ErrorText(a));
      continue;
    }
    const ChainEntry named(chain_, EntryName(a, entry, archive_name));

    // Links name a member met before; folders and devices hold no bytes.
    // A mode without file-type bits (a cpio or RAR 5 member written with
    // bare permissions) is a regular file, as an extracting reader makes it.
    const auto type = archive_entry_filetype(entry);
    if ((type != AE_IFREG && type != 0) || archive_entry_hardlink(entry) != nullptr) {
      if (!PassRest(a, entry)) break;
      continue;
    }
    if (archive_entry_is_encrypted(entry)) {
      Report(NotScannedKind::kEncrypted, kReasonEncrypted);
      if (!PassRest(a, entry)) break;
      continue;
    }
    const bool size_known = archive_entry_size_is_set(entry);
    const uint64_t declared =
        static_cast<uint64_t>(std::max<la_int64_t>(0, archive_entry_size(entry)));
    if (size_known && declared > limits_.max_file_size) {
      Report(NotScannedKind::kFileSize, kReasonFileSize, limits_.max_file_size);
      if (!PassRest(a, entry)) break;
      continue;
    }
    if (size_known && declared > limits_.max_scan_size - result_.bytes) {
      Report(NotScannedKind::kScanSize, kReasonScanSize, limits_.max_scan_size);
      ended_ = true;
      break;
    }

    // The member's bytes of its own, fixed once written: whoever reads them
    // (the check library) may keep what it learns from them.
    MemberBytes out;
    SniffBytes sniff;
    std::string mismatch;
    const ReadEnd end = Inflate(a, source, out, sniff, mismatch);
    std::string method;
    if (end == ReadEnd::kFileSize || end == ReadEnd::kRatio) {
      if (end == ReadEnd::kFileSize) {
        Report(NotScannedKind::kFileSize, kReasonFileSize, limits_.max_file_size);
      } else {
        Report(NotScannedKind::kRatio, kReasonRatio, limits_.max_ratio);
      }
      if (!PassRest(a, entry)) break;
      continue;
    }
    if (end == ReadEnd::kScanSize) {
      Report(NotScannedKind::kScanSize, kReasonScanSize, limits_.max_scan_size);
      ended_ = true;
      break;
    }
    if (end == ReadEnd::kDamaged && UnsupportedMethod(a, &method)) {
      // Not damaged: written in a method libarchive does not read
      // (deflate64, implode). The next member may be readable.
      Report(NotScannedKind::kUnsupported, kReasonMethod + method);
      continue;
    }
    if (end == ReadEnd::kDamaged || end == ReadEnd::kFatal) {
      Report(NotScannedKind::kDamaged, ErrorText(a));
      if (end == ReadEnd::kFatal) break;
      continue;
    }

    if (!Visit(out.Done(), sniff, level, mismatch)) break;
  }
  return true;
}

// Hands a member to the visitor, then opens it when it is an archive and
// the visitor wants that. False when the visitor ended the walk.
bool WalkState::Visit(const MemberFile& file, const SniffBytes& sniff, int level,
                      std::string_view mismatch) {
  ++result_.visited;
  const WalkInput input = file.Input();
  // A member the visitor lets go on is looked at as an archive (opened, or
  // reported as too deep) when the sniff or its name selects it.
  const bool sniffed =
      SniffPrefix(sniff.head, sniff.iso) != ArchiveKind::kNone || FindDecoder(sniff.head);
  const bool may_open = sniffed || HasArchiveExtension(chain_.back());
  Member member{chain_, file.size(), std::nullopt, may_open, &file, mismatch};
  if (input.fd < 0) member.bytes = input.bytes;
  const VisitAnswer answer = visit_(member);
  if (answer == VisitAnswer::kStop) {
    result_.stopped = true;
    ended_ = true;
    return false;
  }
  if (answer == VisitAnswer::kContinue && may_open) {
    OpenAsArchive(input, sniffed, chain_.back(), level);
  }
  return true;
}

// The sink a decoder hands one container's members to: counts them against
// the walk's limits as Level counts libarchive's, then visits them.
class DecodedMembers final : public MemberSink {
 public:
  DecodedMembers(WalkState& walk, uint64_t container_size, int level)
      : walk_(walk), container_size_(container_size), level_(level) {}

  bool Add(std::string_view name, std::string_view bytes, std::string_view note) override {
    if (walk_.ended_) return false;
    const ArchiveLimits& limits = walk_.limits_;
    if (++walk_.entries_ > limits.max_files) {
      const ChainEntry named(walk_.chain_, std::string(name));
      walk_.Report(NotScannedKind::kFiles, kReasonFiles, limits.max_files);
      walk_.ended_ = true;
      return false;
    }
    if (bytes.size() > Budget()) return TooLarge(name, bytes.size());
    const ChainEntry named(walk_.chain_, std::string(name));
    produced_ += bytes.size();
    walk_.result_.bytes += bytes.size();
    SniffBytes sniff;
    sniff.Note(bytes, 0);
    return walk_.Visit(MemberFile(bytes), sniff, level_, note);
  }

  uint64_t Budget() const override {
    const ArchiveLimits& limits = walk_.limits_;
    const uint64_t by_ratio = limits.max_ratio * (container_size_ + kReadBlockBytes);
    return std::min({limits.max_file_size, limits.max_scan_size - walk_.result_.bytes,
                     by_ratio > produced_ ? by_ratio - produced_ : 0});
  }

  bool TooLarge(std::string_view name, uint64_t at_least) override {
    const ArchiveLimits& limits = walk_.limits_;
    if (at_least > limits.max_file_size) {
      Event(name, NotScannedKind::kFileSize,
            kReasonFileSize + std::to_string(limits.max_file_size));
    } else if (at_least > limits.max_scan_size - walk_.result_.bytes) {
      Event(name, NotScannedKind::kScanSize,
            kReasonScanSize + std::to_string(limits.max_scan_size));
      walk_.ended_ = true;
    } else {
      Event(name, NotScannedKind::kRatio, kReasonRatio + std::to_string(limits.max_ratio));
    }
    return !walk_.ended_;
  }

  void Damaged(std::string_view name, std::string_view why) override {
    Event(name, NotScannedKind::kDamaged, kReasonDamaged + std::string(why));
  }

  void NotRead(std::string_view name, std::string_view why) override {
    Event(name, NotScannedKind::kUnsupported, std::string(why));
  }

 private:
  void Event(std::string_view name, NotScannedKind kind, std::string reason) {
    if (name.empty()) {
      walk_.Report(kind, std::move(reason));
      return;
    }
    const ChainEntry named(walk_.chain_, std::string(name));
    walk_.Report(kind, std::move(reason));
  }

  WalkState& walk_;
  const uint64_t container_size_;
  const int level_;
  uint64_t produced_ = 0;
};

// A container a decoder reads: its bytes in memory (read whole from a
// descriptor, at most the scan size), its members handed on as met.
bool WalkState::Decode(const Decoder& decoder, const WalkInput& input, int level) {
  std::string read;
  std::string_view content = input.bytes;
  if (input.fd >= 0) {
    const int64_t size = DescriptorSize(input.fd);
    if (static_cast<uint64_t>(size) > limits_.max_scan_size) {
      Report(NotScannedKind::kScanSize, kReasonScanSize, limits_.max_scan_size);
      return true;
    }
    read.resize(static_cast<size_t>(size));
    size_t done = 0;
    while (done < read.size()) {
      const ssize_t n = digests::PreadRetrying(input.fd, read.data() + done, read.size() - done,
                                               static_cast<off_t>(done));
      if (n < 0) throw FileError("cannot read a container: " + ErrnoText(errno));
      if (n == 0) break;
      done += static_cast<size_t>(n);
    }
    read.resize(done);
    content = read;
  }
  DecodedMembers sink(*this, content.size(), level);
  decoder.decode(content, sink);
  return true;
}

constexpr size_t kGzipHeaderBytes = 10;
constexpr size_t kGzipTrailerBytes = 8;  // CRC-32, then the size mod 2^32

// The whole of the gzip stream on `fd` when it is one small enough to
// inflate in one call; else nothing (and only its first bytes read).
std::string SmallGzipStream(int fd) {
  const int64_t size = DescriptorSize(fd);
  if (size < static_cast<int64_t>(kGzipHeaderBytes + kGzipTrailerBytes) ||
      static_cast<uint64_t>(size) > kOneCallInflateBytes) {
    return {};
  }
  unsigned char magic[2];
  if (digests::PreadRetrying(fd, magic, sizeof magic, 0) != sizeof magic || magic[0] != 0x1f ||
      magic[1] != 0x8b) {
    return {};
  }
  std::string bytes(static_cast<size_t>(size), '\0');
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = digests::PreadRetrying(fd, bytes.data() + done, bytes.size() - done,
                                             static_cast<off_t>(done));
    if (n <= 0) return {};  // the stream reader will say what is wrong
    done += static_cast<size_t>(n);
  }
  return bytes;
}

// A gzip stream holding no container (x.gz, the commonest archive of all),
// in memory or small enough to be read into it: inflated in one call by
// libdeflate, several times faster than the stream decoder libarchive
// drives. Gives exactly what the walk through libarchive gives, or declines
// (false, nothing done) wherever that could answer otherwise: a stream that
// is not one intact gzip member and nothing after it, empty content,
// content that a limit could cut off, content that a container format or
// another filter takes.
bool WalkState::OneCallGzip(const WalkInput& input, std::string_view archive_name, int level) {
  std::string read;
  std::string_view bytes = input.bytes;
  if (input.fd >= 0) {
    read = SmallGzipStream(input.fd);
    bytes = read;
  }
  std::unique_ptr<char[]> content;
  uint64_t size = 0;
  if (!InflateBareGzip(bytes, content, size)) return false;
  read = std::string();  // only the member's bytes are held from here on
  const std::string_view inflated(content.get(), static_cast<size_t>(size));
  ++entries_;
  const ChainEntry named(chain_, BareStreamMemberName(archive_name));
  SniffBytes sniff;
  sniff.Note(inflated, 0);
  result_.bytes += size;
  Visit(MemberFile(inflated), sniff, level);
  return true;
}

// Inflates `bytes` into `content` (`size` bytes) when OneCallGzip may give
// them as the stream's one member.
bool WalkState::InflateBareGzip(std::string_view bytes, std::unique_ptr<char[]>& content,
                                uint64_t& size) {
  constexpr unsigned char kFlagHeaderCrc = 0x02;
  constexpr unsigned char kFlagsReserved = 0xe0;
  if (bytes.size() < kGzipHeaderBytes + kGzipTrailerBytes) return false;
  const auto* b = reinterpret_cast<const unsigned char*>(bytes.data());
  // Magic, deflate, and no flag the two readers might treat differently.
  if (b[0] != 0x1f || b[1] != 0x8b || b[2] != 8 || (b[3] & (kFlagHeaderCrc | kFlagsReserved))) {
    return false;
  }
  const unsigned char* t = b + bytes.size() - 4;
  size = uint64_t{t[0]} | uint64_t{t[1]} << 8 | uint64_t{t[2]} << 16 | uint64_t{t[3]} << 24;
  // The walk's checks could not fire below these: the ratio is taken
  // against at least one read block.
  if (size == 0 || size > kOneCallInflateBytes || size > limits_.max_file_size ||
      size > limits_.max_scan_size - result_.bytes || size > limits_.max_ratio * kReadBlockBytes ||
      entries_ >= limits_.max_files) {
    return false;
  }
  thread_local const std::unique_ptr<libdeflate_decompressor, DecompressorFree> decompressor(
      libdeflate_alloc_decompressor());
  if (!decompressor) throw std::bad_alloc();
  content = std::make_unique_for_overwrite<char[]>(static_cast<size_t>(size));
  size_t used = 0;
  size_t produced = 0;
  // Checks the CRC-32 and the size too.
  if (libdeflate_gzip_decompress_ex(decompressor.get(), bytes.data(), bytes.size(), content.get(),
                                    static_cast<size_t>(size), &used,
                                    &produced) != LIBDEFLATE_SUCCESS ||
      used != bytes.size() || produced != size) {
    return false;
  }
  // What libarchive makes of the content under the gzip filter, which
  // cannot seek: the raw format alone must take it, no other filter under
  // it.
  Source source(WalkInput{-1, std::string_view(content.get(), produced)});
  std::string error;
  const ArchivePtr a = OpenReader(source, Content::kAnyFormat, &error, Seeking::kNone);
  archive_entry* entry = nullptr;
  return a && archive_read_next_header(a.get(), &entry) == ARCHIVE_OK && IsBareStream(a.get()) &&
         archive_filter_count(a.get()) <= 1;
}

WalkState::ReadEnd WalkState::Inflate(archive* a, const Source& source, MemberBytes& out,
                                      SniffBytes& sniff, std::string& mismatch) {
  static const std::string kZeros(kReadBlockBytes, '\0');
  const uint64_t read_at_start = source.bytes_read;
  uint64_t produced = 0;
  for (;;) {
    const void* block = nullptr;
    size_t length = 0;
    la_int64_t offset = 0;
    const int r = archive_read_data_block(a, &block, &length, &offset);
    if (r == ARCHIVE_EOF) return ReadEnd::kComplete;
    if (r == ARCHIVE_FATAL) return ReadEnd::kFatal;
    if (!Usable(r)) return ReadEnd::kDamaged;
    // The member's bytes came, but they fail the archive's check of them
    // (ZIP's CRC): said with the member, which is still scanned.
    if (r == ARCHIVE_WARN && mismatch.empty()) {
      const char* text = archive_error_string(a);
      mismatch = text && *text ? text : kReasonMismatch;
    }
    // A sparse member's holes read as zeros. A block that goes back over
    // bytes already given is taken as following them: formats do not do it.
    const uint64_t hole = offset > 0 && static_cast<uint64_t>(offset) > produced
                              ? static_cast<uint64_t>(offset) - produced
                              : 0;
    const uint64_t adding = hole + length;
    if (adding > limits_.max_file_size - produced) return ReadEnd::kFileSize;
    if (adding > limits_.max_scan_size - result_.bytes) return ReadEnd::kScanSize;
    const uint64_t read = source.bytes_read - read_at_start + kReadBlockBytes;
    if (produced + adding > limits_.max_ratio * read) return ReadEnd::kRatio;
    for (uint64_t left = hole; left > 0;) {
      const size_t piece = static_cast<size_t>(std::min<uint64_t>(left, kZeros.size()));
      const std::string_view zeros(kZeros.data(), piece);
      sniff.Note(zeros, out.size());
      out.Write(zeros);
      left -= piece;
    }
    const std::string_view bytes(static_cast<const char*>(block), length);
    sniff.Note(bytes, out.size());
    out.Write(bytes);
    produced += adding;
    result_.bytes += adding;
  }
}

// Brings the reader past the rest of the current entry: a seek where the
// format allows it, else by inflating and dropping it, counted against the
// scan size. False when the level cannot go on (the reader failed, or the
// scan size ran out, which ends the walk).
bool WalkState::PassRest(archive* a, archive_entry* entry) {
  // A bare stream's one member is all there is: nothing to pass it for.
  if (IsBareStream(a)) return false;
  if (CanSeekPast(a, entry)) {
    const int r = archive_read_data_skip(a);
    if (r == ARCHIVE_FATAL) {
      Report(NotScannedKind::kDamaged, ErrorText(a));
      return false;
    }
    return true;
  }
  for (;;) {
    const void* block = nullptr;
    size_t length = 0;
    la_int64_t offset = 0;
    const int r = archive_read_data_block(a, &block, &length, &offset);
    if (r == ARCHIVE_EOF) return true;
    if (!Usable(r)) {
      // An encrypted entry cannot be inflated; its event is given already.
      if (!archive_entry_is_encrypted(entry)) Report(NotScannedKind::kDamaged, ErrorText(a));
      return r != ARCHIVE_FATAL;
    }
    if (length > limits_.max_scan_size - result_.bytes) {
      Report(NotScannedKind::kScanSize, kReasonScanSize, limits_.max_scan_size);
      ended_ = true;
      return false;
    }
    result_.bytes += length;
  }
}

void WalkState::OpenAsArchive(const WalkInput& input, bool sniffed, std::string_view name,
                              int level) {
  if (level >= limits_.max_depth) {
    if (sniffed || Recognised(input)) {
      Report(NotScannedKind::kDepth, kReasonDepth, limits_.max_depth);
    }
    return;
  }
  Level(input, name, sniffed, level + 1);
}

}  // namespace

ArchiveWalker::ArchiveWalker(ArchiveLimits limits, std::vector<std::string> extensions)
    : limits_(limits), extensions_(std::move(extensions)) {}

WalkResult ArchiveWalker::Walk(int fd, std::string_view name, const Visitor& visit,
                               const NotScannedReport& report) const {
  return Walk(fd, name, Select(fd, name), visit, report);
}

WalkResult ArchiveWalker::Walk(int fd, std::string_view name, const Selection& selection,
                               const Visitor& visit, const NotScannedReport& report) const {
  WalkState walk(limits_, extensions_, visit, report, one_call_gzip_);
  if (!selection.selected) return walk.result();
  walk.result().archive = walk.Level(WalkInput{fd, {}}, name, selection.sniffed, 1);
  return walk.result();
}

WalkResult ArchiveWalker::Walk(std::string_view bytes, std::string_view name,
                               const Selection& selection, const Visitor& visit,
                               const NotScannedReport& report) const {
  WalkState walk(limits_, extensions_, visit, report, one_call_gzip_);
  if (!selection.selected) return walk.result();
  walk.result().archive = walk.Level(WalkInput{-1, bytes}, name, selection.sniffed, 1);
  return walk.result();
}

bool ArchiveWalker::Selects(int fd, std::string_view name) const {
  return Select(fd, name).selected;
}

ArchiveWalker::Selection ArchiveWalker::Select(std::string_view head, std::string_view at_iso,
                                               std::string_view name) const {
  const Visitor visit;
  const NotScannedReport report;
  const WalkState walk(limits_, extensions_, visit, report);
  Selection selection;
  selection.sniffed = SniffAny(head.substr(0, kSniffHeadBytes), at_iso);
  selection.selected = selection.sniffed || walk.HasArchiveExtension(name);
  return selection;
}

ArchiveWalker::Selection ArchiveWalker::SelectBytes(std::string_view bytes,
                                                    std::string_view name) const {
  const std::string_view at_iso = bytes.size() > kIso9660MagicOffset
                                      ? bytes.substr(kIso9660MagicOffset, kIsoMagicBytes)
                                      : std::string_view();
  return Select(bytes.substr(0, kSniffHeadBytes), at_iso, name);
}

ArchiveWalker::Selection ArchiveWalker::Select(int fd, std::string_view name) const {
  const Visitor visit;
  const NotScannedReport report;
  const WalkState walk(limits_, extensions_, visit, report);
  Selection selection;
  // One read of the head for every sniff; a second, for the ISO 9660 mark,
  // only for a file none of them takes that is long enough to be an image.
  const std::string head = Head(WalkInput{fd, {}});
  selection.sniffed = FindDecoder(head) != nullptr;
  if (!selection.sniffed && head.size() == kSniffHeadBytes) {
    char iso[kIsoMagicBytes];
    const ssize_t m =
        digests::PreadRetrying(fd, iso, sizeof iso, static_cast<off_t>(kIso9660MagicOffset));
    selection.sniffed =
        m > 0 &&
        SniffArchive(head, std::string_view(iso, static_cast<size_t>(m))) != ArchiveKind::kNone;
  }
  selection.selected = selection.sniffed || walk.HasArchiveExtension(name);
  return selection;
}

WalkResult ArchiveWalker::WalkPath(const std::string& native_path, const Visitor& visit,
                                   const NotScannedReport& report) const {
  digests::UniqueFd fd(::open(native_path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) throw FileError("cannot open " + native_path + ": " + ErrnoText(errno));
  return Walk(fd.get(), native_path, visit, report);
}

}  // namespace kx::archives
