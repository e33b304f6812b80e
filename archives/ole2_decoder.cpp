// OLE2 compound files (doc, xls, ppt, msi, msg), read with libgsf. Every
// stream is a member named by its path of storages ("ObjectPool/_1/
// Ole10Native", control characters left out of the names). An Ole10Native
// stream (an embedded file, "Package" object) gives, beside itself, the file
// it wraps as a member of its own, named by the label the object carries
// ("ObjectPool/_1/Ole10Native/payload.exe"). A VBA project's modules give
// their macro source, decompressed ("Macros/VBA/Module1.vba"; see
// archives/vba_project.h). A PowerPoint slide show's embedded objects are
// members of their own.
#include <gsf/gsf-infile-msole.h>
#include <gsf/gsf-infile.h>
#include <gsf/gsf-input-memory.h>
#include <gsf/gsf-utils.h>
#include <libdeflate.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <string_view>

#include "archives/decoder.h"
#include "archives/gobject_ptr.h"
#include "archives/ole_package.h"
#include "archives/vba_project.h"

namespace kx::archives {
namespace {

using namespace std::string_view_literals;

// Storages inside storages followed at most this deep: real documents nest
// a few levels (ObjectPool/_n/...).
constexpr int kMaxStorageDepth = 32;

bool SniffOle2(std::string_view head) {
  return head.starts_with("\xd0\xcf\x11\xe0\xa1\xb1\x1a\xe1"sv);
}

void InitOnce() {
  static std::once_flag once;
  std::call_once(once, [] { gsf_init(); });
}

// A stream's name as shown: its control characters ("\1Ole10Native",
// "\5SummaryInformation") left out.
std::string ShownName(const char* name) {
  std::string shown;
  for (const char* p = name ? name : ""; *p; ++p) {
    if (static_cast<unsigned char>(*p) >= 0x20) shown.push_back(*p);
  }
  return shown.empty() ? "stream" : shown;
}

struct DecompressorFree {
  void operator()(libdeflate_decompressor* d) const { libdeflate_free_decompressor(d); }
};

uint32_t Le(std::string_view b, size_t at, int bytes) {
  uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(b[at + i]);
  return v;
}

// The objects a PowerPoint slide show embeds: its "PowerPoint Document"
// stream is a tree of records (a 16-bit version and instance, a 16-bit
// type, a 32-bit length; version 0xF a container whose children follow),
// and each ExOleObjStg record (type 0x1011) holds an embedded object's
// compound file, zlib-compressed behind its 32-bit size when its instance
// is 1. Each is a member ("PowerPoint Document/object 1"), opened in turn.
bool PowerPointObjects(std::string_view stream, const std::string& path, MemberSink& sink) {
  constexpr uint16_t kExOleObjStg = 0x1011;
  int n = 0;
  for (size_t at = 0; at + 8 <= stream.size();) {
    const uint32_t ver_instance = Le(stream, at, 2);
    const uint32_t type = Le(stream, at + 2, 2);
    const uint32_t length = Le(stream, at + 4, 4);
    at += 8;
    if ((ver_instance & 0xF) == 0xF) continue;  // a container: its children next
    if (length > stream.size() - at) {
      sink.Damaged(path, "record beyond the stream");
      return true;
    }
    const std::string_view body = stream.substr(at, length);
    at += length;
    if (type != kExOleObjStg) continue;
    const std::string name = path + "/object " + std::to_string(++n);
    if ((ver_instance >> 4) != 1) {
      if (!sink.Add(name, body)) return false;
      continue;
    }
    if (body.size() < 4) {
      sink.Damaged(name, "object size missing");
      continue;
    }
    const uint32_t size = Le(body, 0, 4);
    if (size > sink.Budget()) {
      if (!sink.TooLarge(name, size)) return false;
      continue;
    }
    thread_local const std::unique_ptr<libdeflate_decompressor, DecompressorFree> decompressor(
        libdeflate_alloc_decompressor());
    if (!decompressor) throw std::bad_alloc();
    std::string object(size, '\0');
    size_t got = 0;
    if (libdeflate_zlib_decompress(decompressor.get(), body.data() + 4, body.size() - 4,
                                   object.data(), object.size(), &got) != LIBDEFLATE_SUCCESS) {
      sink.Damaged(name, "object not inflatable");
      continue;
    }
    object.resize(got);
    if (!sink.Add(name, object)) return false;
  }
  return true;
}

// The bytes of the stream `name` of `storage` (a stream of the container:
// no larger than it); false when there is none or it cannot be read.
bool ReadChild(GsfInfile* storage, const char* name, std::string* bytes) {
  GPtr<GsfInput> child(gsf_infile_child_by_name(storage, name));
  if (!child) return false;
  if (GSF_IS_INFILE(child.get()) && gsf_infile_num_children(GSF_INFILE(child.get())) >= 0) {
    return false;  // a storage
  }
  const gsf_off_t size = gsf_input_size(child.get());
  if (size < 0) return false;
  bytes->assign(static_cast<size_t>(size), '\0');
  return size == 0 || gsf_input_read(child.get(), static_cast<size_t>(size),
                                     reinterpret_cast<guint8*>(bytes->data())) != nullptr;
}

// The macro source of the VBA project whose "VBA" storage is `vba`: each
// module its dir stream lists, decompressed from its source offset.
bool VbaSources(GsfInfile* vba, const std::string& path, MemberSink& sink) {
  std::string compressed;
  std::string dir;
  if (!ReadChild(vba, "dir", &compressed) ||
      VbaDecompress(compressed, sink.Budget(), &dir) != VbaInflate::kDone) {
    sink.Damaged(path + "/dir", "VBA project not readable");
    return true;
  }
  for (const VbaModule& module : VbaModules(dir)) {
    const std::string name = path + "/" + module.stream + ".vba";
    std::string stream;
    if (!ReadChild(vba, module.stream.c_str(), &stream) || module.offset > stream.size()) {
      sink.Damaged(name, "module stream not readable");
      continue;
    }
    std::string source;
    switch (VbaDecompress(std::string_view(stream).substr(module.offset), sink.Budget(), &source)) {
      case VbaInflate::kOverBudget:
        if (!sink.TooLarge(name, sink.Budget() + 1)) return false;
        continue;
      case VbaInflate::kDamaged:
        sink.Damaged(name, "macro source not decompressible");
        continue;
      case VbaInflate::kDone:
        if (!sink.Add(name, source)) return false;
    }
  }
  return true;
}

bool Storage(GsfInfile* storage, const std::string& path, MemberSink& sink, int depth) {
  const int count = gsf_infile_num_children(storage);
  bool has_dir = false;
  for (int i = 0; i < count; ++i) {
    GPtr<GsfInput> child(gsf_infile_child_by_index(storage, i));
    if (!child) continue;
    const char* raw = gsf_infile_name_by_index(storage, i);
    const std::string name = (path.empty() ? "" : path + "/") + ShownName(raw);
    if (GSF_IS_INFILE(child.get()) && gsf_infile_num_children(GSF_INFILE(child.get())) >= 0) {
      if (depth >= kMaxStorageDepth) {
        sink.NotRead(name, "storages nested too deep");
        continue;
      }
      if (!Storage(GSF_INFILE(child.get()), name, sink, depth + 1)) return false;
      continue;
    }
    if (raw && std::strcmp(raw, "dir") == 0) has_dir = true;
    const gsf_off_t size = gsf_input_size(child.get());
    if (size < 0) continue;
    if (static_cast<uint64_t>(size) > sink.Budget()) {
      if (!sink.TooLarge(name, static_cast<uint64_t>(size))) return false;
      continue;
    }
    std::string bytes(static_cast<size_t>(size), '\0');
    if (size > 0 && gsf_input_read(child.get(), static_cast<size_t>(size),
                                   reinterpret_cast<guint8*>(bytes.data())) == nullptr) {
      sink.Damaged(name, "stream not readable");
      continue;
    }
    // An Ole10Native stream (a 32-bit size, then the package): the file it
    // wraps first, so that a rule finding it through the stream names the
    // file itself.
    std::string label;
    std::string_view file;
    if (ShownName(raw) == "Ole10Native" && bytes.size() > 4 &&
        UnwrapPackage(std::string_view(bytes).substr(4), &label, &file)) {
      if (!sink.Add(name + "/" + (label.empty() ? "embedded" : label), file)) return false;
    }
    if (!sink.Add(name, bytes)) return false;
    if (path.empty() && ShownName(raw) == "PowerPoint Document" &&
        !PowerPointObjects(bytes, name, sink)) {
      return false;
    }
  }
  // A VBA project's storage: its "dir" stream names the modules.
  if (has_dir && path.ends_with("VBA")) return VbaSources(storage, path, sink);
  return true;
}

void DecodeOle2(std::string_view content, MemberSink& sink) {
  InitOnce();
  GPtr<GsfInput> input(gsf_input_memory_new(reinterpret_cast<const guint8*>(content.data()),
                                            static_cast<gsf_off_t>(content.size()), FALSE));
  GError* error = nullptr;
  GPtr<GsfInfile> root(gsf_infile_msole_new(input.get(), &error));
  if (!root) {
    sink.Damaged("", error && error->message ? error->message : "not readable as OLE2");
    if (error) g_error_free(error);
    return;
  }
  Storage(root.get(), "", sink, 0);
}

}  // namespace

extern const Decoder kOle2Decoder;
const Decoder kOle2Decoder{"ole2", SniffOle2, DecodeOle2};

}  // namespace kx::archives
