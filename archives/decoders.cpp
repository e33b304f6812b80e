// The table of decoders: adding a format is its file and one line here.
#include <array>

#include "archives/decoder.h"
#include "archives/sniff.h"

namespace kx::archives {

namespace {

// libarchive's formats and filters, read by the walk's streaming reader.
bool SniffLibarchive(std::string_view head) { return SniffArchive(head, {}) != ArchiveKind::kNone; }

constexpr Decoder kLibarchiveDecoder{"libarchive", SniffLibarchive, nullptr};

}  // namespace

// Each format's decoder, defined in its own file.
extern const Decoder kMailDecoder;          // mail_decoder.cpp
extern const Decoder kOle2Decoder;          // ole2_decoder.cpp
extern const Decoder kPdfDecoder;           // pdf_decoder.cpp
extern const Decoder kMsCompressedDecoder;  // mspack_decoder.cpp
extern const Decoder kChmDecoder;           // mspack_decoder.cpp
extern const Decoder kRtfDecoder;           // rtf_decoder.cpp
extern const Decoder kTnefDecoder;          // tnef_decoder.cpp
extern const Decoder kBinHexDecoder;        // binhex_decoder.cpp

namespace {

const std::array kDecoders = {
    &kLibarchiveDecoder, &kMailDecoder, &kOle2Decoder, &kPdfDecoder,    &kMsCompressedDecoder,
    &kChmDecoder,        &kRtfDecoder,  &kTnefDecoder, &kBinHexDecoder,
};

}  // namespace

const Decoder* FindDecoder(std::string_view head) {
  for (const Decoder* decoder : kDecoders) {
    if (decoder->sniff(head)) return decoder;
  }
  return nullptr;
}

std::span<const Decoder* const> AllDecoders() { return kDecoders; }

}  // namespace kx::archives
