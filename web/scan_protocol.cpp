#include "web/scan_protocol.h"

#include <algorithm>
#include <cfenv>
#include <cmath>

#include "digests/hex.h"

namespace kx::web {
namespace {

// Replaces every non-overlapping occurrence of `from` (left to right, the
// replacement not searched again in this pass) by one byte.
void ReplaceAll(std::string& text, std::string_view from, char to) {
  size_t at = text.find(from);
  if (at == std::string::npos) return;
  std::string out;
  out.reserve(text.size());
  size_t start = 0;
  while (at != std::string::npos) {
    out.append(text, start, at - start);
    out.push_back(to);
    start = at + from.size();
    at = text.find(from, start);
  }
  out.append(text, start, std::string::npos);
  text = std::move(out);
}

bool IsUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '/' ||
         c == '.' || c == '_' || c == '-' || c == '~' || c == ':' || c == '\\';
}

}  // namespace

std::string PercentDecode(std::string_view text) {
  std::string out(text);
  for (int c = 10; c <= 255; ++c) {
    // Nothing left to decode: later passes could not find an escape either.
    if (out.find('%') == std::string::npos) break;
    std::string escape = "%" + digests::ByteToHex(static_cast<uint8_t>(c));
    ReplaceAll(out, escape, static_cast<char>(c));
    for (char& ch : escape) {
      if (ch >= 'A' && ch <= 'F') ch = static_cast<char>(ch - 'A' + 'a');
    }
    ReplaceAll(out, escape, static_cast<char>(c));
  }
  return out;
}

std::string PercentEncode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (IsUnreserved(c)) {
      out.push_back(ch);
    } else {
      out += '%';
      out += digests::ByteToHex(c);
    }
  }
  return out;
}

platform::NameValueList ParseRequestParameters(std::string_view text) {
  // A NUL ends the text, as it ends the request's C string.
  if (const size_t nul = text.find('\0'); nul != std::string_view::npos) {
    text = text.substr(0, nul);
  }
  std::vector<std::string> pieces;
  size_t p = 0;
  while (p < text.size()) {
    std::string piece;
    if (text[p] == '"') {
      // Quoted: up to the closing quote, a doubled quote standing for one;
      // without a closing quote the rest of the text.
      ++p;
      while (p < text.size()) {
        if (text[p] == '"') {
          if (p + 1 < text.size() && text[p + 1] == '"') {
            piece.push_back('"');
            p += 2;
            continue;
          }
          ++p;
          break;
        }
        piece.push_back(text[p++]);
      }
    } else {
      const size_t end = std::min(text.find('&', p), text.size());
      piece.assign(text.substr(p, end - p));
      p = end;
    }
    pieces.push_back(std::move(piece));
    if (p < text.size() && text[p] == '&') {
      ++p;
      if (p == text.size()) pieces.emplace_back();
    }
  }
  return platform::NameValueList(std::move(pieces));
}

std::string EscapeReplyValue(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    if (c == '\r') {
      out += "%0D";
    } else if (c == '\n') {
      out += "%0A";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string EscapeLineValue(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    if (c == '%') {
      out += "%25";
    } else if (c == '\r') {
      out += "%0D";
    } else if (c == '\n') {
      out += "%0A";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

int64_t ScanTookSeconds(std::chrono::steady_clock::duration elapsed) {
  const double seconds = std::chrono::duration<double>(elapsed).count();
  // nearbyint rounds halves to even in the default rounding mode.
  return static_cast<int64_t>(std::nearbyint(seconds));
}

}  // namespace kx::web
