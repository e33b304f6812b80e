// Microsoft's own compressed forms, read with libmspack: SZDD and KWAJ
// files (what COMPRESS.EXE made of setup files, "x.ex_"), whose one member
// is named by the name KWAJ stores or else "data"; and CHM help files, each
// file of which is a member named by its path ("/index.html"; the
// library's own "::DataSpace" files are left out).
#include <mspack.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "archives/constants.h"
#include "archives/decoder.h"

namespace kx::archives {
namespace {

using namespace std::string_view_literals;

// What libmspack's "file names" stand for here: bytes in memory to read,
// or a string to write to up to a budget.
struct Memory {
  std::string_view in;
  std::string* out = nullptr;
  uint64_t budget = 0;
  bool over = false;
};

// One open handle on a Memory, with a position of its own.
struct Handle {
  Memory* memory;
  size_t at = 0;
};

mspack_file* Open(mspack_system*, const char* name, int mode) {
  auto* memory = reinterpret_cast<Memory*>(const_cast<char*>(name));
  if (memory == nullptr) return nullptr;
  if (mode != MSPACK_SYS_OPEN_READ && memory->out == nullptr) return nullptr;
  return reinterpret_cast<mspack_file*>(std::make_unique<Handle>(Handle{memory}).release());
}

void Close(mspack_file* file) { std::unique_ptr<Handle>(reinterpret_cast<Handle*>(file)); }

int Read(mspack_file* file, void* buffer, int bytes) {
  auto* h = reinterpret_cast<Handle*>(file);
  if (bytes < 0) return -1;
  const std::string_view in = h->memory->in;
  const size_t n = std::min(static_cast<size_t>(bytes), in.size() - std::min(h->at, in.size()));
  if (n > 0) std::memcpy(buffer, in.data() + h->at, n);
  h->at += n;
  return static_cast<int>(n);
}

int Write(mspack_file* file, void* buffer, int bytes) {
  Memory* m = reinterpret_cast<Handle*>(file)->memory;
  if (m->out == nullptr || bytes < 0) return -1;
  if (static_cast<uint64_t>(bytes) > m->budget - m->out->size()) {
    m->over = true;
    return -1;
  }
  m->out->append(static_cast<const char*>(buffer), static_cast<size_t>(bytes));
  return bytes;
}

int Seek(mspack_file* file, off_t offset, int mode) {
  auto* h = reinterpret_cast<Handle*>(file);
  const off_t size = static_cast<off_t>(h->memory->in.size());
  const off_t base = mode == MSPACK_SYS_SEEK_START ? 0
                     : mode == MSPACK_SYS_SEEK_CUR ? static_cast<off_t>(h->at)
                                                   : size;
  const off_t to = base + offset;
  if (to < 0 || to > size) return -1;
  h->at = static_cast<size_t>(to);
  return 0;
}

off_t Tell(mspack_file* file) { return static_cast<off_t>(reinterpret_cast<Handle*>(file)->at); }

void Message(mspack_file*, const char*, ...) {}
// Zeroed: libmspack 0.11's KWAJ reader frees a header's name fields after
// a failed read without having set them.
void* Alloc(mspack_system*, size_t bytes) { return std::calloc(1, bytes); }
void Free(void* p) { std::free(p); }
void Copy(void* from, void* to, size_t bytes) { std::memmove(to, from, bytes); }

mspack_system* System() {
  static mspack_system system{Open,    Close, Read, Write, Seek,   Tell,
                              Message, Alloc, Free, Copy,  nullptr};
  return &system;
}

const char* Name(Memory& memory) { return reinterpret_cast<const char*>(&memory); }

// One member extracted by `extract` into memory, then handed on; false when
// the walk ended.
template <typename Extractor>
bool Extract(std::string_view name, MemberSink& sink, Extractor extract) {
  std::string bytes;
  Memory out{{}, &bytes, sink.Budget()};
  const int error = extract(Name(out));
  if (out.over) return sink.TooLarge(name, out.budget + 1);
  if (error != MSPACK_ERR_OK) {
    sink.Damaged(name, "cannot be decompressed (libmspack error " + std::to_string(error) + ")");
    return true;
  }
  return sink.Add(name, bytes);
}

bool SniffMsCompressed(std::string_view head) {
  return head.starts_with("SZDD\x88\xf0\x27\x33"sv) || head.starts_with("KWAJ\x88\xf0\x27\xd1"sv);
}

void DecodeMsCompressed(std::string_view content, MemberSink& sink) {
  Memory in{content};
  if (content.starts_with("SZDD")) {
    std::unique_ptr<msszdd_decompressor, void (*)(msszdd_decompressor*)> d(
        mspack_create_szdd_decompressor(System()), mspack_destroy_szdd_decompressor);
    if (!d) return;
    msszddd_header* header = d->open(d.get(), Name(in));
    if (header == nullptr) {
      sink.Damaged("", "not readable as an SZDD file");
      return;
    }
    const std::unique_ptr<msszddd_header, std::function<void(msszddd_header*)>> held(
        header, [&](msszddd_header* h) { d->close(d.get(), h); });
    Extract(kUnnamedMember, sink,
            [&](const char* out) { return d->extract(d.get(), header, out); });
    return;
  }
  std::unique_ptr<mskwaj_decompressor, void (*)(mskwaj_decompressor*)> d(
      mspack_create_kwaj_decompressor(System()), mspack_destroy_kwaj_decompressor);
  if (!d) return;
  mskwajd_header* header = d->open(d.get(), Name(in));
  if (header == nullptr) {
    sink.Damaged("", "not readable as a KWAJ file");
    return;
  }
  const std::unique_ptr<mskwajd_header, std::function<void(mskwajd_header*)>> held(
      header, [&](mskwajd_header* h) { d->close(d.get(), h); });
  const std::string name =
      header->filename && *header->filename ? header->filename : kUnnamedMember;
  Extract(name, sink, [&](const char* out) { return d->extract(d.get(), header, out); });
}

bool SniffChm(std::string_view head) { return head.starts_with("ITSF\x03\x00\x00\x00"sv); }

void DecodeChm(std::string_view content, MemberSink& sink) {
  // The header's two GUIDs: libmspack refuses a file whose second one is
  // not {7C01FD11-...}, which Free Pascal's chmcmd writes as a copy of the
  // first; Windows' viewer opens such files, so they are read here too,
  // from a copy with that byte set right.
  constexpr size_t kSecondGuid = 0x28;
  std::string fixed;
  if (content.size() > kSecondGuid + 16 &&
      content.substr(0x18, 16) == content.substr(kSecondGuid, 16) &&
      content[kSecondGuid] == '\x10') {
    fixed = content;
    fixed[kSecondGuid] = '\x11';
    content = fixed;
  }
  Memory in{content};
  std::unique_ptr<mschm_decompressor, void (*)(mschm_decompressor*)> d(
      mspack_create_chm_decompressor(System()), mspack_destroy_chm_decompressor);
  if (!d) return;
  mschmd_header* header = d->open(d.get(), Name(in));
  if (header == nullptr) {
    sink.Damaged("", "not readable as a CHM file");
    return;
  }
  // The header is the library's until closed, whatever the sink throws.
  const std::unique_ptr<mschmd_header, std::function<void(mschmd_header*)>> held(
      header, [&](mschmd_header* h) { d->close(d.get(), h); });
  for (mschmd_file* file = header->files; file != nullptr; file = file->next) {
    const std::string name = file->filename ? file->filename : "";
    if (name.empty() || name.back() == '/') continue;  // a folder
    if (static_cast<uint64_t>(file->length) > sink.Budget()) {
      if (!sink.TooLarge(name, static_cast<uint64_t>(file->length))) return;
      continue;
    }
    if (!Extract(name, sink, [&](const char* out) { return d->extract(d.get(), file, out); })) {
      return;
    }
  }
}

}  // namespace

extern const Decoder kMsCompressedDecoder;
const Decoder kMsCompressedDecoder{"szdd", SniffMsCompressed, DecodeMsCompressed};
extern const Decoder kChmDecoder;
const Decoder kChmDecoder{"chm", SniffChm, DecodeChm};

}  // namespace kx::archives
