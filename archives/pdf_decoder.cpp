// PDF, read with qpdf. Each embedded file is a member named by its file
// name; every other stream is a member named by its object ("object 12"),
// its filters undone (Flate, LZW, ASCIIHex, ASCII85, RunLength). A stream
// whose filters qpdf cannot undo is scanned as it is stored, and said so
// with the member, unless it is an image codec's (DCT, JPX, JBIG2, CCITT
// fax), whose stored form is what a scan of images reads anyway.
#include <qpdf/Pipeline.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFEmbeddedFileDocumentHelper.hh>
#include <qpdf/QPDFFileSpecObjectHelper.hh>
#include <qpdf/QPDFObjectHandle.hh>

#include <exception>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "archives/decoder.h"

namespace kx::archives {
namespace {

using namespace std::string_view_literals;

bool SniffPdf(std::string_view head) {
  // Readers accept "%PDF-" after some bytes of junk (a mail gateway's
  // line, a BOM): at the start of any line of the head, a version digit
  // after it.
  for (size_t at = head.find("%PDF-"sv); at != std::string_view::npos;
       at = head.find("%PDF-"sv, at + 1)) {
    const bool line_start = at == 0 || head[at - 1] == '\n' || head[at - 1] == '\r';
    if (line_start && at + 5 < head.size() && head[at + 5] >= '1' && head[at + 5] <= '9') {
      return true;
    }
  }
  return false;
}

// Thrown through qpdf by the pipeline once a stream would pass its budget:
// no std::exception, which qpdf takes for a damaged stream.
struct OverBudget {};

// Collects a stream's bytes up to a budget.
class BoundedSink final : public Pipeline {
 public:
  explicit BoundedSink(uint64_t budget) : Pipeline("kx-member", nullptr), budget_(budget) {}
  void write(unsigned char const* data, size_t length) override {
    if (length > budget_ - bytes_.size()) {
      over_ = true;
      throw OverBudget{};
    }
    bytes_.append(reinterpret_cast<const char*>(data), length);
  }
  void finish() override {}
  std::string& bytes() { return bytes_; }
  bool over() const { return over_; }

 private:
  const uint64_t budget_;
  std::string bytes_;
  bool over_ = false;
};

bool IsImageCodec(const std::string& filter) {
  return filter == "/DCTDecode" || filter == "/JPXDecode" || filter == "/JBIG2Decode" ||
         filter == "/CCITTFaxDecode";
}

// The filters a stream's dictionary names, and whether every one is an
// image codec's.
std::string Filters(QPDFObjectHandle stream, bool* images_only) {
  std::vector<std::string> names;
  QPDFObjectHandle filter = stream.getDict().getKey("/Filter");
  if (filter.isName()) names.push_back(filter.getName());
  if (filter.isArray()) {
    for (int i = 0; i < filter.getArrayNItems(); ++i) {
      if (filter.getArrayItem(i).isName()) names.push_back(filter.getArrayItem(i).getName());
    }
  }
  std::string text;
  *images_only = !names.empty();
  for (const std::string& name : names) {
    text += (text.empty() ? "" : " ") + name;
    *images_only = *images_only && IsImageCodec(name);
  }
  return text;
}

// One stream read: its bytes (decoded when it can be), or why not.
struct Read {
  std::string bytes;
  std::string note;     // said with the member: scanned raw
  bool over = false;    // past the budget
  std::string damaged;  // qpdf's reason when not even its raw bytes came
};

Read ReadStream(QPDFObjectHandle stream, uint64_t budget) {
  Read read;
  try {
    BoundedSink decoded(budget);
    bool attempted = false;
    const bool ok = stream.pipeStreamData(&decoded, &attempted, 0, qpdf_dl_specialized, true, true);
    if (ok && attempted) {
      read.bytes = std::move(decoded.bytes());
      return read;
    }
    bool images_only = false;
    const std::string filters = Filters(stream, &images_only);
    BoundedSink raw(budget);
    stream.pipeStreamData(&raw, nullptr, 0, qpdf_dl_none, true, false);
    read.bytes = std::move(raw.bytes());
    if (!filters.empty() && !images_only) {
      read.note = (attempted ? "scanned raw: filters failed: " : "scanned raw: filters not decoded: ") +
                  filters;
    }
  } catch (const OverBudget&) {
    read.over = true;
  } catch (const std::exception& e) {
    read.damaged = e.what();
  }
  return read;
}

// Hands on one stream; false when the walk ended.
bool Stream(QPDFObjectHandle stream, const std::string& name, MemberSink& sink) {
  Read read = ReadStream(stream, sink.Budget());
  if (read.over) return sink.TooLarge(name, sink.Budget() + 1);
  if (!read.damaged.empty()) {
    sink.Damaged(name, read.damaged);
    return true;
  }
  return sink.Add(name, read.bytes, read.note);
}

void DecodePdf(std::string_view content, MemberSink& sink) {
  QPDF pdf;
  std::vector<std::pair<std::string, QPDFObjectHandle>> embedded;
  std::vector<QPDFObjectHandle> objects;
  try {
    pdf.setSuppressWarnings(true);
    pdf.setAttemptRecovery(true);
    pdf.processMemoryFile("pdf", content.data(), content.size());
    std::set<QPDFObjGen> files;
    QPDFEmbeddedFileDocumentHelper helper(pdf);
    for (auto& [key, spec] : helper.getEmbeddedFiles()) {
      QPDFObjectHandle stream = spec->getEmbeddedFileStream();
      if (!stream.isStream()) continue;
      std::string name = spec->getFilename();
      embedded.emplace_back(name.empty() ? key : name, stream);
      files.insert(stream.getObjGen());
    }
    for (QPDFObjectHandle& object : pdf.getAllObjects()) {
      if (object.isStream() && !files.count(object.getObjGen())) objects.push_back(object);
    }
  } catch (const std::exception& e) {
    sink.Damaged("", e.what());
    if (embedded.empty() && objects.empty()) return;
  }
  for (auto& [name, stream] : embedded) {
    if (!Stream(stream, name, sink)) return;
  }
  for (QPDFObjectHandle& object : objects) {
    if (!Stream(object, "object " + std::to_string(object.getObjectID()), sink)) return;
  }
}

}  // namespace

extern const Decoder kPdfDecoder;
const Decoder kPdfDecoder{"pdf", SniffPdf, DecodePdf};

}  // namespace kx::archives
