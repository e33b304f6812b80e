// PDF, read with qpdf. Each embedded file is a member named by its file
// name; every other stream is a member named by its object ("object 12"),
// its filters undone (Flate, LZW, ASCIIHex, ASCII85, RunLength). A stream
// whose filters qpdf cannot undo is scanned as it is stored, and said so
// with the member, unless it is an image codec's (DCT, JPX, JBIG2, CCITT
// fax), whose stored form is what a scan of images reads anyway. A PDF
// locked by a password is not read ("encrypted"); one that opens with the
// empty password (the usual "protected" PDF) is.
#include <string>
#include <string_view>

#include "archives/decoder.h"
#include "archives/pdf_streams.h"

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

void DecodePdf(std::string_view content, MemberSink& sink) {
  std::string error;
  bool locked = false;
  PdfStreams streams(content.data(), content.size(), &error, &locked);
  if (locked) {
    sink.NotRead("", "encrypted");
    return;
  }
  if (!error.empty()) sink.Damaged("", error);
  for (size_t i = 0; i < streams.count(); ++i) {
    PdfStreams::Read read = streams.Get(i, sink.Budget());
    if (read.over) {
      if (!sink.TooLarge(read.name, sink.Budget() + 1)) return;
      continue;
    }
    if (!read.damaged.empty()) {
      sink.Damaged(read.name, read.damaged);
      continue;
    }
    if (!sink.Add(read.name, read.bytes, read.note)) return;
  }
}

}  // namespace

extern const Decoder kPdfDecoder;
const Decoder kPdfDecoder{"pdf", SniffPdf, DecodePdf};

}  // namespace kx::archives
