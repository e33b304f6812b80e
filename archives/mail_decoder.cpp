// Mail: an RFC 822 message or an mbox of many, read with GMime. Each leaf
// part of the MIME tree is a member, its transfer encoding (base64,
// quoted-printable, uuencode) undone, named by its file name or else by its
// part number ("1", "2.1"); in an mbox each name is led by the message's
// number ("3/invoice.doc"). A message inside a message (message/rfc822) is
// a member of its own ("2.eml"), opened by the walk in turn, so that its
// depth counts. uuencoded blocks outside MIME (in a text part, or a file
// that is one) are members named as their "begin" line names them.
#include <gmime/gmime.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "archives/decoder.h"
#include "archives/gobject_ptr.h"
#include "archives/uudecode.h"
#include "digests/ascii.h"

namespace kx::archives {
namespace {

using namespace std::string_view_literals;

// The header names the sniff counts; two of them in the first lines, every
// line before them a header line, make a message.
bool IsKnownHeader(std::string_view name) {
  static constexpr std::string_view kKnown[] = {
      "from"sv,         "to"sv,           "subject"sv,
      "date"sv,         "received"sv,     "return-path"sv,
      "message-id"sv,   "mime-version"sv, "content-type"sv,
      "delivered-to"sv, "reply-to"sv,     "cc"sv,
      "x-mailer"sv,     "sender"sv,       "content-transfer-encoding"sv};
  const std::string lower = digests::AsciiLower(name);
  for (std::string_view known : kKnown) {
    if (lower == known) return true;
  }
  return false;
}

bool IsMbox(std::string_view head) { return head.starts_with("From "sv); }

bool SniffMail(std::string_view head) {
  if (IsMbox(head)) return head.find('\n') != std::string_view::npos;
  if (IsUuencodeStart(head)) return true;
  int known = 0;
  size_t at = 0;
  while (at < head.size()) {
    const size_t end = head.find('\n', at);
    if (end == std::string_view::npos) break;  // a line the head cut off
    std::string_view line = head.substr(at, end - at);
    at = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) break;                          // the end of the headers
    if (line[0] == ' ' || line[0] == '\t') continue;  // a folded line
    const size_t colon = line.find(':');
    if (colon == 0 || colon == std::string_view::npos) return false;
    for (char c : line.substr(0, colon)) {
      if (c <= ' ' || c > '~') return false;
    }
    if (IsKnownHeader(line.substr(0, colon)) && ++known == 2) return true;
  }
  return false;
}

void InitOnce() {
  static std::once_flag once;
  std::call_once(once, [] { g_mime_init(); });
}

// The bytes `wrapper` decodes to (its transfer encoding undone), read in
// blocks so that no more than `budget` of them is ever held: false (with
// `bytes` past the budget) when the part decodes to more.
bool Decoded(GMimeDataWrapper* wrapper, uint64_t budget, std::string* bytes) {
  bytes->clear();
  GMimeStream* source = g_mime_data_wrapper_get_stream(wrapper);
  if (source == nullptr) return true;
  g_mime_stream_reset(source);
  GPtr<GMimeStream> filtered(g_mime_stream_filter_new(source));
  const GMimeContentEncoding encoding = g_mime_data_wrapper_get_encoding(wrapper);
  if (encoding == GMIME_CONTENT_ENCODING_BASE64 ||
      encoding == GMIME_CONTENT_ENCODING_QUOTEDPRINTABLE ||
      encoding == GMIME_CONTENT_ENCODING_UUENCODE) {
    GPtr<GMimeFilter> decode(g_mime_filter_basic_new(encoding, FALSE));
    g_mime_stream_filter_add(GMIME_STREAM_FILTER(filtered.get()), decode.get());
  }
  char block[65536];
  for (;;) {
    const ssize_t n = g_mime_stream_read(filtered.get(), block, sizeof block);
    if (n <= 0) break;
    if (bytes->size() + static_cast<size_t>(n) > budget) {
      bytes->resize(budget + 1);
      return false;
    }
    bytes->append(block, static_cast<size_t>(n));
  }
  return true;
}

// Hands on the members of `object`, numbered `number`; false when the walk
// ended. `depth` bounds the recursion of multiparts inside multiparts.
bool Parts(GMimeObject* object, const std::string& prefix, const std::string& number,
           MemberSink& sink, int depth) {
  constexpr int kMaxMultipartDepth = 64;
  if (GMIME_IS_MULTIPART(object)) {
    if (depth >= kMaxMultipartDepth) {
      sink.NotRead(prefix + number, "multipart nested too deep");
      return true;
    }
    GMimeMultipart* multipart = GMIME_MULTIPART(object);
    const int count = g_mime_multipart_get_count(multipart);
    for (int i = 0; i < count; ++i) {
      const std::string inner = (number.empty() ? "" : number + ".") + std::to_string(i + 1);
      if (!Parts(g_mime_multipart_get_part(multipart, i), prefix, inner, sink, depth + 1)) {
        return false;
      }
    }
    return true;
  }
  const std::string part_number = number.empty() ? "1" : number;
  if (GMIME_IS_MESSAGE_PART(object)) {
    GMimeMessage* message = g_mime_message_part_get_message(GMIME_MESSAGE_PART(object));
    if (message == nullptr) return true;
    GPtr<GMimeStream> out(g_mime_stream_mem_new());
    g_mime_object_write_to_stream(GMIME_OBJECT(message), nullptr, out.get());
    GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(out.get()));
    const std::string_view view =
        bytes ? std::string_view(reinterpret_cast<const char*>(bytes->data), bytes->len) : "";
    return sink.Add(prefix + part_number + ".eml", view);
  }
  if (!GMIME_IS_PART(object)) return true;
  GMimePart* part = GMIME_PART(object);
  GMimeDataWrapper* content = g_mime_part_get_content(part);
  if (content == nullptr) return true;
  const char* filename = g_mime_part_get_filename(part);
  const std::string name = prefix + (filename && *filename ? filename : part_number);
  std::string bytes;
  if (!Decoded(content, sink.Budget(), &bytes)) return sink.TooLarge(name, bytes.size());
  if (!sink.Add(name, bytes)) return false;
  // A text part may carry uuencoded files of its own.
  if (filename == nullptr && HasUuencodeBlock(bytes)) {
    return DecodeUuencodeBlocks(bytes, prefix + part_number + "/", sink);
  }
  return true;
}

void DecodeMail(std::string_view content, MemberSink& sink) {
  if (IsUuencodeStart(content)) {
    DecodeUuencodeBlocks(content, "", sink);
    return;
  }
  InitOnce();
  GPtr<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(content.data(), content.size()));
  GPtr<GMimeParser> parser(g_mime_parser_new_with_stream(stream.get()));
  const bool mbox = IsMbox(content);
  g_mime_parser_set_format(parser.get(), mbox ? GMIME_FORMAT_MBOX : GMIME_FORMAT_MESSAGE);
  for (int n = 1; !g_mime_parser_eos(parser.get()); ++n) {
    GPtr<GMimeMessage> message(g_mime_parser_construct_message(parser.get(), nullptr));
    if (!message) {
      if (n == 1) sink.Damaged("", "not readable as a mail message");
      return;
    }
    GMimeObject* body = g_mime_message_get_mime_part(message.get());
    if (body == nullptr) continue;
    const std::string prefix = mbox ? "message " + std::to_string(n) + "/" : "";
    if (!Parts(body, prefix, "", sink, 0)) return;
    if (!mbox) return;
  }
}

}  // namespace

extern const Decoder kMailDecoder;
const Decoder kMailDecoder{"mail", SniffMail, DecodeMail};

}  // namespace kx::archives
