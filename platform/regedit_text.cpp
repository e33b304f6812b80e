/*
 * Converts between the text of a registry export and records or key dumps. On the reading side,
 * Parse turns the bytes into UTF-16 units and a Parser walks them twice: the first pass looks at
 * key depth alone, the second hands records to the sink, a key before its values. On the writing
 * side, ExportWriter formats one key at a time and passes the text through Append, which counts
 * the bytes and enforces the limit. Both directions share the version 5.00 header and the
 * conversion helpers at the end.
 */
#include "platform/regedit_text.h"

#include <cstdio>
#include <iterator>

#include "platform/constants.h"

namespace kx::platform::regedit {
namespace {

constexpr std::u16string_view kHeader5 = u"Windows Registry Editor Version 5.00";
constexpr std::u16string_view kHeader4 = u"REGEDIT4";
// regedit wraps long hex data so that no line exceeds 80 characters.
constexpr size_t kWrapColumn = 80;

bool IsBlank(char16_t c) { return c == u' ' || c == u'\t'; }

std::u16string_view Trim(std::u16string_view text) {
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
  return text;
}

// Only a to z change, so the result does not depend on the locale.
char16_t FoldAscii(char16_t c) { return (c >= u'a' && c <= u'z') ? char16_t(c - 32) : c; }

bool StartsWithNoCase(std::u16string_view text, std::u16string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (FoldAscii(text[i]) != FoldAscii(prefix[i])) return false;
  }
  return true;
}

int HexDigit(char16_t c) {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'a' && c <= u'f') return c - u'a' + 10;
  if (c >= u'A' && c <= u'F') return c - u'A' + 10;
  return -1;
}

// A quoted text at the start of `text` (which begins with '"'): "\\" and "\""
// stand for the character after the backslash. Advances `text` past the
// closing quote; nullopt when there is none.
std::optional<std::u16string> TakeQuoted(std::u16string_view& text) {
  // Collected as a copy because the escapes make the result shorter than the source: a\\b in the
  // file becomes a\b.
  std::u16string out;
  for (size_t i = 1; i < text.size(); ++i) {
    const char16_t c = text[i];
    // A backslash that ends the text has nothing to escape and is kept as it is; the quote is then
    // missing and the result is nullopt.
    if (c == u'\\' && i + 1 < text.size()) {
      out += text[++i];
    } else if (c == u'"') {
      text.remove_prefix(i + 1);
      return out;
    } else {
      out += c;
    }
  }
  return std::nullopt;
}

// "01,ab, 2f" to bytes; a trailing comma is allowed (regedit leaves one
// before a line break).
std::optional<std::string> ParseHexBytes(std::u16string_view text) {
  std::string bytes;
  size_t i = 0;
  while (true) {
    while (i < text.size() && IsBlank(text[i])) ++i;
    // Reached with no bytes for blank text, which gives an empty value, and after a trailing
    // comma.
    if (i == text.size()) return bytes;
    int value = 0;
    int digits = 0;
    while (i < text.size() && HexDigit(text[i]) >= 0) {
      value = value * 16 + HexDigit(text[i++]);
      // Counting digits keeps the value within a byte: "2f" gives 2 * 16 + 15 = 47, "f" alone
      // gives 15, and "02f" is refused.
      if (++digits > 2) return std::nullopt;
    }
    // Two commas in a row end here, as does a character that is not a hexadecimal digit.
    if (digits == 0) return std::nullopt;
    bytes += static_cast<char>(value);
    while (i < text.size() && IsBlank(text[i])) ++i;
    if (i == text.size()) return bytes;
    if (text[i] != u',') return std::nullopt;
    ++i;
  }
}

// With max_digits at most 8 the value fits 32 bits. "2a" gives 2 * 16 + 10 = 42; a sign, a blank
// or a "0x" prefix is refused.
std::optional<uint32_t> ParseHexNumber(std::u16string_view text, size_t max_digits) {
  if (text.empty() || text.size() > max_digits) return std::nullopt;
  uint32_t value = 0;
  for (char16_t c : text) {
    const int d = HexDigit(c);
    if (d < 0) return std::nullopt;
    value = value * 16 + static_cast<uint32_t>(d);
  }
  return value;
}

std::vector<std::u16string> SplitKeyPath(std::u16string_view path) {
  std::vector<std::u16string> parts;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find(u'\\', start);
    if (end == std::u16string_view::npos) end = path.size();
    if (end > start) parts.emplace_back(path.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

// The number of parts of a key line's name below its root, counted
// without splitting it: a refused line may be very long.
size_t KeyDepth(std::u16string_view line) {
  // Needs a line of at least two characters, the brackets. [HKEY_LOCAL_MACHINE\SOFTWARE\Vendor]
  // has three parts and so depth 2.
  std::u16string_view inner = line.substr(1, line.size() - 2);
  if (!inner.empty() && inner.front() == u'-') inner.remove_prefix(1);
  size_t parts = 0;
  bool in_part = false;
  for (char16_t c : inner) {
    if (c == u'\\') {
      in_part = false;
    } else if (!in_part) {
      in_part = true;
      ++parts;
    }
  }
  return parts == 0 ? 0 : parts - 1;  // the first part is the root
}

class Parser {
 public:
  // Keeps a reference to the sink, which must outlive the parser, but owns the text, since the
  // lines handed out are views into it.
  Parser(std::u16string text, const std::function<void(Record&)>& sink)
      : text_(std::move(text)), sink_(sink) {}

  // Meant for one call per parser: the result is moved out and the header and key states are not
  // reset.
  ParseResult Run() {
    if (auto refused = TooDeep()) {
      result_.refused = std::move(refused);
      return std::move(result_);
    }
    Rewind();
    std::u16string_view raw;
    while (NextLine(&raw)) {
      // Saved now because a continued hex value reads further lines; a problem in it is then
      // reported at the line where the value starts.
      const size_t number = line_number_;
      const std::u16string_view line = Trim(raw);
      if (line.empty() || line.front() == u';') continue;
      if (!header_seen_) {
        // Set whether or not the header matches, so that a wrong first line counts as one bad line
        // and the rest is still read. Blank lines and comments may come before the header.
        header_seen_ = true;
        if (line == kHeader5) continue;
        if (line == kHeader4) {
          wide_strings_ = false;
          continue;
        }
        Bad(number, "the file does not begin with \"Windows Registry Editor Version 5.00\"");
        continue;
      }
      if (line.front() == u'[') {
        KeyLine(number, line);
      } else {
        ValueLine(number, line);
      }
    }
    return std::move(result_);
  }

 private:
  void Rewind() {
    next_ = 0;
    line_number_ = 0;
  }

  // The next line without its line end; false at the end of the text.
  bool NextLine(std::u16string_view* line) {
    if (next_ >= text_.size()) return false;
    // A last line without a line end still counts. next_ then lands one past the text, which is
    // why the check above is >= and not ==.
    size_t end = text_.find(u'\n', next_);
    if (end == std::u16string::npos) end = text_.size();
    *line = std::u16string_view(text_.data() + next_, end - next_);
    if (!line->empty() && line->back() == u'\r') line->remove_suffix(1);
    next_ = end + 1;
    ++line_number_;
    return true;
  }

  // A first pass over the key lines: a text with a key deeper than the
  // registry allows is refused before anything of it is used.
  std::optional<std::string> TooDeep() {
    // Starts from the top and leaves the position at the end, so Run has to rewind again before
    // the real pass.
    Rewind();
    std::u16string_view raw;
    while (NextLine(&raw)) {
      const std::u16string_view line = Trim(raw);
      if (line.size() >= 3 && line.front() == u'[' && line.back() == u']' &&
          KeyDepth(line) > kMaxRegistryDepth) {
        return "line " + std::to_string(line_number_) + ": a key is nested more than " +
               std::to_string(kMaxRegistryDepth) + " levels deep, the most the registry allows";
      }
    }
    return std::nullopt;
  }

  // Counts each problem but keeps the text of the first only, so a file full of bad lines does not
  // make the result grow.
  void Bad(size_t number, std::string problem) {
    if (result_.bad_lines++ == 0) {
      result_.first_bad_line = number;
      result_.first_problem = std::move(problem);
    }
  }

  void KeyLine(size_t number, std::u16string_view line) {
    // Both flags are set before the line is checked. If it turns out unreadable, the values below
    // it are skipped instead of being attached to the key before it.
    have_key_ = false;
    skip_values_ = true;
    // The key name may itself hold "]": the line's last character closes it.
    if (line.size() < 3 || line.back() != u']') {
      Bad(number, "key line does not end with \"]\"");
      return;
    }
    std::u16string_view inner = line.substr(1, line.size() - 2);
    Record record;
    record.kind = Record::Kind::kKey;
    // The length check above leaves at least one character here. For "[-]" nothing remains after
    // the minus, and the missing root is reported below.
    if (inner.front() == u'-') {
      record.kind = Record::Kind::kDeleteKey;
      inner.remove_prefix(1);
    }
    std::vector<std::u16string> parts = SplitKeyPath(inner);
    const auto root = parts.empty() ? std::nullopt : ParseRegistryRoot(Narrow(parts.front()));
    if (!root) {
      Bad(number, "key line does not begin with a root key such as HKEY_LOCAL_MACHINE");
      return;
    }
    record.root = *root;
    // The root goes into its own field, so the path starts at the second part; it is empty for a
    // line that names only a root.
    record.path.assign(std::make_move_iterator(parts.begin() + 1),
                       std::make_move_iterator(parts.end()));
    // A deleted key leaves values skipped, since there is no key for them to belong to.
    if (record.kind == Record::Kind::kKey) {
      have_key_ = true;
      skip_values_ = false;
    }
    sink_(record);
  }

  // Parses the whole value before looking at the key state. Bad lines below a skipped key are
  // still counted, and the continuation lines of a hex value are consumed rather than read as
  // lines of their own.
  void ValueLine(size_t number, std::u16string_view line) {
    Record record;
    std::u16string_view rest = line;
    if (rest.front() == u'@') {
      rest.remove_prefix(1);
    } else if (rest.front() == u'"') {
      auto name = TakeQuoted(rest);
      if (!name) return Bad(number, "value name has no closing quote");
      record.name = std::move(*name);
    } else {
      return Bad(number, "line is neither a key line \"[...]\" nor a value line \"name\"=data");
    }
    rest = Trim(rest);
    if (rest.empty() || rest.front() != u'=') {
      return Bad(number, "value name is not followed by \"=\"");
    }
    rest = Trim(rest.substr(1));

    std::string problem;
    if (rest == u"-") {
      record.kind = Record::Kind::kDeleteValue;
    } else if (!rest.empty() && rest.front() == u'"') {
      auto text = TakeQuoted(rest);
      // Only blanks may follow the closing quote, so "a" "b" is refused.
      if (!text || !Trim(rest).empty()) {
        return Bad(number, "string value is not one quoted text");
      }
      record.kind = Record::Kind::kValue;
      record.type = kRegSz;
      // The quoted form leaves out the closing NUL that stored strings carry, so it is added here
      // as two zero bytes: "A" becomes 41 00 00 00.
      record.data = ToUtf16Le(*text) + std::string(2, '\0');
    } else if (StartsWithNoCase(rest, u"dword:")) {
      const auto value = ParseHexNumber(Trim(rest.substr(6)), 8);
      if (!value) return Bad(number, "dword value is not 1 to 8 hexadecimal digits");
      record.kind = Record::Kind::kValue;
      record.type = kRegDword;
      record.data = RegistryValue::Dword(*value).data;
    } else if (StartsWithNoCase(rest, u"hex")) {
      if (!HexValue(number, rest, record)) return;
    } else {
      return Bad(number, "value data is not \"text\", dword:, hex: or -");
    }
    // No key and no skipping means that no key line has come yet. Below a skipped key the value is
    // dropped without being counted as bad.
    if (!have_key_) {
      if (!skip_values_) Bad(number, "value line comes before any key line");
      return;
    }
    sink_(record);
  }

  // hex:bytes or hex(type):bytes, continued over lines that end in "\".
  bool HexValue(size_t number, std::u16string_view rest, Record& record) {
    rest.remove_prefix(3);
    record.kind = Record::Kind::kValue;
    record.type = kRegBinary;
    if (!rest.empty() && rest.front() == u'(') {
      const size_t close = rest.find(u')');
      const auto type = close == std::u16string_view::npos
                            ? std::nullopt
                            : ParseHexNumber(rest.substr(1, close - 1), 8);
      // Nothing between the parentheses is refused as well, as is a missing ")".
      if (!type) {
        Bad(number, "hex(type) does not give the type in hexadecimal digits");
        return false;
      }
      record.type = *type;
      rest.remove_prefix(close + 1);
    }
    if (rest.empty() || rest.front() != u':') {
      Bad(number, "hex data does not follow a \":\"");
      return false;
    }
    std::u16string joined(rest.substr(1));
    std::u16string_view continued;
    // Joins "01,02,\" and "03" into "01,02,03". The resize drops the backslash with any blanks
    // after it. If the text ends after a backslash, it stays in place and the byte parser refuses
    // the value.
    while (!Trim(joined).empty() && Trim(joined).back() == u'\\' && NextLine(&continued)) {
      joined.resize(joined.find_last_of(u'\\'));
      joined += Trim(continued);
    }
    auto bytes = ParseHexBytes(joined);
    if (!bytes) {
      Bad(number, "hex data is not a list of two-digit hexadecimal bytes");
      return false;
    }
    const bool string_type =
        record.type == kRegSz || record.type == kRegExpandSz || record.type == kRegMultiSz;
    // REGEDIT4 files carry string data in 8 bits; the store keeps UTF-16LE.
    record.data = (string_type && !wide_strings_) ? ToUtf16Le(Widen(*bytes)) : std::move(*bytes);
    return true;
  }

  // Const because the views given out by NextLine point into it; a change could leave them
  // dangling.
  const std::u16string text_;
  const std::function<void(Record&)>& sink_;
  size_t next_ = 0;         // where the next line begins in text_
  size_t line_number_ = 0;  // 1-based number of the line NextLine gave last
  bool header_seen_ = false;
  // Cleared by a REGEDIT4 header; decides how HexValue stores string bytes.
  bool wide_strings_ = true;
  // Together with skip_values_ this gives three states: both false before the first key line, only
  // this one true below a usable key, only skip_values_ true below a deleted or unreadable one.
  bool have_key_ = false;
  bool skip_values_ = false;  // below a deleted or unreadable key: skip quietly
  ParseResult result_;
};

// The reverse of TakeQuoted: C:\a becomes C:\\a, and a quote gets a backslash before it.
std::u16string Escape(std::u16string_view text) {
  std::u16string out;
  for (char16_t c : text) {
    if (c == u'\\' || c == u'"') out += u'\\';
    out += c;
  }
  return out;
}

// REG_SZ data that fits between quotes: whole code units, one closing NUL
// and no control characters before it.
bool IsQuotableString(const std::string& data) {
  // Empty data, a half unit or a missing closing NUL cannot be told apart once quoted, so such
  // data is written as hex(1) and keeps its exact bytes.
  if (data.size() < 2 || data.size() % 2 != 0) return false;
  const std::u16string units = FromUtf16Le(data);
  if (units.back() != 0) return false;
  for (size_t i = 0; i + 1 < units.size(); ++i) {
    // A line break inside quotes would split the value over two lines, and an inner NUL is caught
    // here too.
    if (units[i] < 0x20) return false;
  }
  return true;
}

}  // namespace

ParseResult Parse(std::string_view file_bytes, const std::function<void(Record&)>& sink) {
  std::u16string text;
  // The cast matters: where char is signed, a byte of FF compares as -1 and would not match.
  if (file_bytes.size() >= 2 && static_cast<uint8_t>(file_bytes[0]) == 0xFF &&
      static_cast<uint8_t>(file_bytes[1]) == 0xFE) {
    text = FromUtf16Le(file_bytes.substr(2));
  } else {
    text = Widen(file_bytes);
  }
  return Parser(std::move(text), sink).Run();
}

// The mark, the header and the empty line go through Append like the rest and count toward the
// limit: 1 + 36 + 4 units, or 82 bytes. A smaller max_bytes overflows before the first key.
ExportWriter::ExportWriter(uint64_t max_bytes, Mode mode, size_t reserve)
    : max_bytes_(max_bytes), mode_(mode) {
  if (mode_ == Mode::kWrite) out_.reserve(reserve);
  Append(u"\uFEFF");  // the byte-order mark, FF FE
  Append(kHeader5);
  Append(u"\r\n\r\n");
}

void ExportWriter::Append(std::u16string_view text) {
  // Overflow is final. Were a later, shorter piece still let in, the output would have a gap; this
  // way it stays a prefix of the full export.
  if (overflowed_) return;
  if (size_ + 2 * text.size() > max_bytes_) {
    overflowed_ = true;
    return;
  }
  size_ += 2 * text.size();
  // Comes after the size is added, so a counting pass and a writing pass reach the same size and
  // overflow at the same piece.
  if (mode_ == Mode::kCount) return;
  const size_t at = out_.size();
  out_.resize(at + 2 * text.size());
  char* out = out_.data() + at;
  for (char16_t c : text) {
    *out++ = static_cast<char>(c & 0xFF);
    *out++ = static_cast<char>(c >> 8);
  }
}

void ExportWriter::Key(std::u16string_view key_name, const std::vector<ValueDump>& values) {
  Append(u"[");
  Append(key_name);
  Append(u"]\r\n");
  for (const ValueDump& value : values) {
    // Spares the formatting of the remaining values, whose text Append would drop anyway.
    if (overflowed_) return;
    AppendValue(value);
  }
  Append(u"\r\n");
}

void ExportWriter::AppendValue(const ValueDump& value) {
  std::u16string line = value.name.empty() ? u"@=" : u"\"" + Escape(value.name) + u"\"=";
  if (value.type == kRegSz && IsQuotableString(value.data)) {
    std::u16string text = FromUtf16Le(value.data);
    // Removes the closing NUL, which the quoted form leaves out and the reader puts back.
    text.pop_back();
    Append(line + u"\"" + Escape(text) + u"\"\r\n");
    return;
  }
  char buffer[32];
  if (value.type == kRegDword && value.data.size() == 4) {
    uint32_t number = 0;
    // Goes from the last byte to the first because the data is little-endian: 2a 00 00 00 gives
    // 0x2a, written as dword:0000002a. A DWORD of another length falls through to hex(4).
    for (int i = 3; i >= 0; --i) number = (number << 8) | static_cast<uint8_t>(value.data[i]);
    std::snprintf(buffer, sizeof buffer, "dword:%08x", number);
    Append(line + Widen(buffer) + u"\r\n");
    return;
  }
  if (value.type == kRegBinary) {
    line += u"hex:";
  } else {
    std::snprintf(buffer, sizeof buffer, "hex(%x):", value.type);
    line += Widen(buffer);
  }
  // Line by line, so that a large value never stands in memory as text.
  static constexpr char16_t kDigits[] = u"0123456789abcdef";
  // Empty data skips the loop and leaves just the prefix, which reads back as an empty value. On
  // overflow the loop ends early.
  for (size_t i = 0; i < value.data.size() && !overflowed_; ++i) {
    const auto byte = static_cast<uint8_t>(value.data[i]);
    const bool comma = i + 1 < value.data.size();
    // Room for the piece ("ab" or "ab,") and a closing "\" on this line.
    if (line.size() + (comma ? 3 : 2) + 1 > kWrapColumn) {
      line += u"\\\r\n";
      Append(line);
      line = u"  ";
    }
    line += kDigits[byte >> 4];
    line += kDigits[byte & 0xF];
    if (comma) line += u',';
  }
  Append(line + u"\r\n");
}

std::u16string Widen(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  // Goes through uint8_t so that a byte such as E9 becomes 00E9 and is not sign-extended to FFE9.
  for (char c : text) out += static_cast<char16_t>(static_cast<uint8_t>(c));
  return out;
}

std::string Narrow(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char16_t c = text[i];
    if (c <= 0xFF) {
      out += static_cast<char>(c);
      continue;
    }
    // A surrogate pair is one character.
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF) {
      // Skips the second half of the pair so that it gives one "?" and not two; a lone surrogate
      // also gives one.
      ++i;
    }
    out += '?';
  }
  return out;
}

std::u16string FromUtf16Le(std::string_view bytes) {
  std::u16string out;
  out.reserve(bytes.size() / 2);
  // Stops when fewer than two bytes are left, which also handles empty input. The bytes 41 00 give
  // the unit 0041.
  for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
    out += static_cast<char16_t>(static_cast<uint8_t>(bytes[i]) |
                                 (static_cast<uint8_t>(bytes[i + 1]) << 8));
  }
  return out;
}

std::string ToUtf16Le(std::u16string_view text) {
  std::string out;
  out.reserve(text.size() * 2);
  for (char16_t c : text) {
    // Low byte first, whatever the byte order of the machine.
    out += static_cast<char>(c & 0xFF);
    out += static_cast<char>(c >> 8);
  }
  return out;
}

}  // namespace kx::platform::regedit
