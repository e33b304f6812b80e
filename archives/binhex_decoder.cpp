// BinHex 4.0 (RFC 1741), the Macintosh's mail encoding: text of 6-bit
// characters between two colons, run-length coded, holding a header (the
// file's name, type, creator, the two forks' sizes) and the data and
// resource forks. The data fork is a member named by the stored name, the
// resource fork, when not empty, "<name>/resource fork". Small and public,
// so read here by hand; the CRCs are not checked (the bytes are scanned
// all the same).
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "archives/decoder.h"

namespace kx::archives {
namespace {

using namespace std::string_view_literals;

constexpr std::string_view kMark = "(This file must be converted"sv;
constexpr std::string_view kAlphabet =
    "!\"#$%&'()*+,-012345689@ABCDEFGHIJKLMNPQRSTUVXYZ[`abcdefhijklmpqr"sv;

bool SniffBinHex(std::string_view head) {
  const size_t at = head.find(kMark);
  return at != std::string_view::npos && (at == 0 || head[at - 1] == '\n');
}

// The 6-bit text between the colons decoded and its runs expanded, at most
// `budget` bytes; false when it would pass that.
bool Decode(std::string_view text, uint64_t budget, std::string* out) {
  static const std::array<int8_t, 256> kValue = [] {
    std::array<int8_t, 256> v{};
    v.fill(-1);
    for (size_t i = 0; i < kAlphabet.size(); ++i)
      v[static_cast<uint8_t>(kAlphabet[i])] = static_cast<int8_t>(i);
    return v;
  }();
  uint32_t bits = 0;
  int count = 0;
  bool run = false;  // the byte before was the run marker
  for (char c : text) {
    const int v = kValue[static_cast<uint8_t>(c)];
    if (v < 0) continue;  // line breaks, blanks
    bits = bits << 6 | static_cast<uint32_t>(v);
    count += 6;
    if (count < 8) continue;
    count -= 8;
    const auto byte = static_cast<unsigned char>(bits >> count);
    bits &= (1u << count) - 1;
    if (run) {
      run = false;
      if (byte == 0) {
        out->push_back('\x90');
      } else if (!out->empty()) {
        if (byte - 1u > budget - out->size()) return false;
        out->append(byte - 1u, out->back());
      }
    } else if (byte == 0x90) {
      run = true;
    } else {
      out->push_back(static_cast<char>(byte));
    }
    if (out->size() > budget) return false;
  }
  return true;
}

uint32_t Be32(std::string_view b, size_t at) {
  const auto* p = reinterpret_cast<const unsigned char*>(b.data() + at);
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

void DecodeBinHex(std::string_view content, MemberSink& sink) {
  const size_t mark = content.find(kMark);
  const size_t start = content.find(':', content.find('\n', mark));
  const size_t end = start == std::string_view::npos ? start : content.find(':', start + 1);
  if (end == std::string_view::npos) {
    sink.Damaged("", "BinHex text without its colons");
    return;
  }
  std::string bytes;
  if (!Decode(content.substr(start + 1, end - start - 1), sink.Budget(), &bytes)) {
    sink.TooLarge("", sink.Budget() + 1);
    return;
  }
  const std::string_view b = bytes;
  if (b.empty()) return;
  const size_t name_length = static_cast<uint8_t>(b[0]);
  // Name, version, type, creator, flags, the two sizes, the header's CRC.
  const size_t header = 1 + name_length + 1 + 4 + 4 + 2 + 4 + 4 + 2;
  if (b.size() < header) {
    sink.Damaged("", "BinHex header cut short");
    return;
  }
  std::string name(b.substr(1, name_length));
  if (name.empty()) name = "data";
  const uint32_t data = Be32(b, header - 10);
  const uint32_t resource = Be32(b, header - 6);
  if (data > b.size() - header) {
    sink.Damaged(name, "BinHex data fork cut short");
    return;
  }
  if (!sink.Add(name, b.substr(header, data))) return;
  const size_t resource_at = header + data + 2;
  if (resource == 0 || resource_at > b.size()) return;
  if (resource > b.size() - resource_at) {
    sink.Damaged(name + "/resource fork", "BinHex resource fork cut short");
    return;
  }
  sink.Add(name + "/resource fork", b.substr(resource_at, resource));
}

}  // namespace

extern const Decoder kBinHexDecoder;
const Decoder kBinHexDecoder{"binhex", SniffBinHex, DecodeBinHex};

}  // namespace kx::archives
