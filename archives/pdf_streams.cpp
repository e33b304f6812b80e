// qpdf's side of the PDF decoder (see pdf_streams.h).
#include "archives/pdf_streams.h"

#include <qpdf/Pipeline.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFEmbeddedFileDocumentHelper.hh>
#include <qpdf/QPDFExc.hh>
#include <qpdf/QPDFFileSpecObjectHelper.hh>
#include <qpdf/QPDFObjectHandle.hh>

#include <exception>
#include <set>
#include <utility>
#include <vector>

namespace kx::archives {
namespace {
// Thrown through qpdf by the pipeline once a stream would pass its budget:
// no std::exception, which qpdf takes for a damaged stream.
struct OverBudget {};

// Collects a stream's bytes up to a budget.
class BoundedSink final : public Pipeline {
 public:
  // The null next pipeline makes this the end of the chain: bytes stop here and are passed on to
  // nothing.
  explicit BoundedSink(uint64_t budget) : Pipeline("kx-member", nullptr), budget_(budget) {}
  void write(unsigned char const* data, size_t length) override {
    // What is held never exceeds the budget, so the subtraction cannot wrap. With a budget of 10
    // and 8 bytes held, a write of 2 fits and a write of 3 throws before any of it is stored.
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
  // With no filter named, `images_only` starts false, and one name that is no image codec's turns
  // it false for good: "/FlateDecode /DCTDecode" is not images only.
  std::string text;
  *images_only = !names.empty();
  for (const std::string& name : names) {
    text += (text.empty() ? "" : " ") + name;
    *images_only = *images_only && IsImageCodec(name);
  }
  return text;
}

// Tries the stream decoded, then as stored. Either pass can run over the budget, and then `over`
// is set and `bytes` stays empty, since a sink is moved from only after its pass has ended.
PdfStreams::Read ReadStream(QPDFObjectHandle stream, uint64_t budget) {
  PdfStreams::Read read;
  try {
    BoundedSink decoded(budget);
    bool attempted = false;
    // The "specialized" level undoes the lossless filters and leaves DCT alone. `attempted` tells
    // a filter qpdf does not decode (false) from one that failed on the data (true), which picks
    // the wording of the note below.
    const bool ok = stream.pipeStreamData(&decoded, &attempted, 0, qpdf_dl_specialized, true, true);
    if (ok && attempted) {
      read.bytes = std::move(decoded.bytes());
      return read;
    }
    bool images_only = false;
    const std::string filters = Filters(stream, &images_only);
    // A new sink, because the failed pass may have left part of its output in the first one.
    BoundedSink raw(budget);
    stream.pipeStreamData(&raw, nullptr, 0, qpdf_dl_none, true, false);
    read.bytes = std::move(raw.bytes());
    if (!filters.empty() && !images_only) {
      read.note =
          (attempted ? "scanned raw: filters failed: " : "scanned raw: filters not decoded: ") +
          filters;
    }
  } catch (const OverBudget&) {
    read.over = true;
  } catch (const std::exception& e) {
    read.damaged = e.what();
  }
  return read;
}

}  // namespace

// `pdf` is declared before `streams` so that it is destroyed after the handles, which refer to
// objects it owns.
struct PdfStreams::State {
  QPDF pdf;
  std::vector<std::pair<std::string, QPDFObjectHandle>> streams;
};

PdfStreams::PdfStreams(const char* data, size_t size, std::string* error, bool* locked)
    : state_(std::make_unique<State>()) {
  try {
    QPDF& pdf = state_->pdf;
    // Both settings must come before processMemoryFile, which does the parsing: recovery lets qpdf
    // rebuild a damaged cross-reference table.
    pdf.setSuppressWarnings(true);
    pdf.setAttemptRecovery(true);
    pdf.processMemoryFile("pdf", data, size);
    // The object ids of the embedded files, so that the pass over all objects below does not list
    // them a second time as "object N".
    std::set<QPDFObjGen> files;
    QPDFEmbeddedFileDocumentHelper helper(pdf);
    for (auto& [key, file_entry] : helper.getEmbeddedFiles()) {
      QPDFObjectHandle stream = file_entry->getEmbeddedFileStream();
      if (!stream.isStream()) continue;
      std::string name = file_entry->getFilename();
      // Added one at a time, so an exception later in the constructor leaves the streams found so
      // far readable through Get.
      state_->streams.emplace_back(name.empty() ? key : name, stream);
      files.insert(stream.getObjGen());
    }
    for (QPDFObjectHandle& object : pdf.getAllObjects()) {
      if (object.isStream() && !files.count(object.getObjGen())) {
        state_->streams.emplace_back("object " + std::to_string(object.getObjectID()), object);
      }
    }
  } catch (const QPDFExc& e) {
    *error = e.what();
    *locked = e.getErrorCode() == qpdf_e_password;
  } catch (const std::exception& e) {
    *error = e.what();
  }
}

// Defined here because unique_ptr needs the complete State to delete it.
PdfStreams::~PdfStreams() = default;

size_t PdfStreams::count() const { return state_->streams.size(); }

// `index` must be below count(); it is not checked. Nothing is cached, so each call decodes the
// stream again.
PdfStreams::Read PdfStreams::Get(size_t index, uint64_t budget) {
  Read read = ReadStream(state_->streams[index].second, budget);
  read.name = state_->streams[index].first;
  return read;
}

}  // namespace kx::archives
