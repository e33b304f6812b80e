// RTF: the objects a document embeds (\objdata, hex digits) are members,
// "object 1" onwards: each OLE1 object's native data (an OLE2 compound
// file, opened in turn, or a package), and a package's file beside it
// ("object 1/payload.exe"). Our own small reader of the public RTF and OLE1
// forms: control words and blanks inside the hex are passed over, as
// readers do, so that they hide nothing.
#include <cctype>
#include <cstdint>
#include <string>
#include <string_view>

#include "archives/decoder.h"
#include "archives/ole_package.h"

namespace kx::archives {
namespace {

using namespace std::string_view_literals;

// "{\rt" is what readers take for RTF ("{\rtf1" in full).
bool SniffRtf(std::string_view head) { return head.starts_with("{\\rt"sv); }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The bytes of the hex digits from `at` to the end of the group they are
// in, a group nested in it (a destination a reader passes over) left out;
// `at` is left after it.
std::string HexOfGroup(std::string_view rtf, size_t& at) {
  std::string bytes;
  int depth = 0;
  int high = -1;
  while (at < rtf.size()) {
    const char c = rtf[at++];
    if (c == '{') {
      ++depth;
    } else if (c == '}') {
      if (depth-- == 0) break;
    } else if (c == '\\') {
      // A control word and its number, or a control symbol.
      if (at < rtf.size() && !std::isalpha(static_cast<unsigned char>(rtf[at]))) {
        ++at;
        continue;
      }
      while (at < rtf.size() && std::isalpha(static_cast<unsigned char>(rtf[at]))) ++at;
      if (at < rtf.size() && rtf[at] == '-') ++at;
      while (at < rtf.size() && std::isdigit(static_cast<unsigned char>(rtf[at]))) ++at;
      if (at < rtf.size() && rtf[at] == ' ') ++at;
    } else if (const int v = HexValue(c); v >= 0 && depth == 0) {
      if (high < 0) {
        high = v;
      } else {
        bytes.push_back(static_cast<char>(high << 4 | v));
        high = -1;
      }
    }
  }
  return bytes;
}

uint32_t Le32(std::string_view bytes, size_t at) {
  const auto* b = reinterpret_cast<const unsigned char*>(bytes.data() + at);
  return uint32_t{b[0]} | uint32_t{b[1]} << 8 | uint32_t{b[2]} << 16 | uint32_t{b[3]} << 24;
}

// An OLE1 object: version, format (2: embedded), then three strings each
// after its 32-bit length (class, topic, item), the native data's 32-bit
// size and the data. False when `object` is not of that form.
bool Ole1Native(std::string_view object, std::string* class_name, std::string_view* native) {
  size_t at = 8;
  if (object.size() < at || Le32(object, 4) != 2) return false;
  for (int i = 0; i < 3; ++i) {
    if (object.size() - at < 4) return false;
    const uint32_t length = Le32(object, at);
    at += 4;
    if (length > object.size() - at) return false;
    if (i == 0) {
      *class_name = std::string(object.substr(at, length));
      while (!class_name->empty() && class_name->back() == '\0') class_name->pop_back();
    }
    at += length;
  }
  if (object.size() - at < 4) return false;
  const uint32_t size = Le32(object, at);
  at += 4;
  if (size > object.size() - at) return false;
  *native = object.substr(at, size);
  return true;
}

void DecodeRtf(std::string_view rtf, MemberSink& sink) {
  int n = 0;
  for (size_t at = rtf.find("\\objdata"sv); at != std::string_view::npos;
       at = rtf.find("\\objdata"sv, at)) {
    at += 8;
    const std::string object = HexOfGroup(rtf, at);
    const std::string name = "object " + std::to_string(++n);
    std::string class_name;
    std::string_view native;
    if (!Ole1Native(object, &class_name, &native)) {
      // Not OLE1: the bytes as they are, which the rules see all the same.
      if (!sink.Add(name, object, "not an OLE1 object")) return;
      continue;
    }
    // A Package's file first: a rule that finds it through the wrapper
    // names the file itself.
    std::string label;
    std::string_view file;
    if (class_name == "Package" && UnwrapPackage(native, &label, &file)) {
      if (!sink.Add(name + "/" + (label.empty() ? "embedded" : label), file)) return;
    }
    if (!sink.Add(name, native)) return;
  }
}

}  // namespace

extern const Decoder kRtfDecoder;
const Decoder kRtfDecoder{"rtf", SniffRtf, DecodeRtf};

}  // namespace kx::archives
