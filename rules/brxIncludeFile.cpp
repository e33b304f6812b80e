#include "rules/brxIncludeFile.h"

#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <fstream>

#include "digests/hex.h"
#include "platform/file_system.h"
#include "rules/brxSapphire2.h"

namespace kx::rules {
namespace {

// The first bytes of a container file, compared exactly: "rdi" or any other
// start means the line form.
constexpr std::string_view kContainerMagic = "RDI";
// Magic and the 8-byte text length.
constexpr uint64_t kContainerHeaderSize = 11;
// Both forms derive their cipher key from the pass phrase with this hash.
constexpr char kKeyHash[] = "RIPEMD256";
// Inflated text grows by at least this much per inflate call.
constexpr size_t kInflateChunk = size_t{1} << 20;

// A pass phrase that is overwritten when it goes out of scope.
class PassPhrase {
 public:
  explicit PassPhrase(std::string text) : text_(std::move(text)) {}
  ~PassPhrase() { WipeString(text_); }
  PassPhrase(const PassPhrase&) = delete;
  PassPhrase& operator=(const PassPhrase&) = delete;
  std::string_view view() const { return text_; }

 private:
  std::string text_;
};

std::string TableToPassPhrase(const std::string& table) {
  std::string phrase;
  phrase.reserve(2 * table.size());
  for (char byte : table) phrase += digests::ByteToHex(static_cast<uint8_t>(byte));
  return phrase;
}

// Owns an inflater; ends it on destruction.
class Inflater {
 public:
  Inflater() {
    if (inflateInit(&stream_) != Z_OK) throw std::bad_alloc();
  }
  ~Inflater() { inflateEnd(&stream_); }
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;
  z_stream* get() { return &stream_; }

 private:
  z_stream stream_{};
};

[[noreturn]] void Fail(const std::string& path, const std::string& what) {
  throw IncludeFileError("include file " + path + ": " + what);
}

// Inflates `body` until `length` bytes are out. Bytes beyond them are never
// produced, so the stream's own end and check need not be reached.
std::string InflateText(const std::string& path, const std::string& body, uint64_t length) {
  Inflater inflater;
  z_stream* zs = inflater.get();
  std::string text;
  size_t fed = 0;
  while (text.size() < length) {
    if (zs->avail_in == 0 && fed < body.size()) {
      const size_t piece = std::min<size_t>(body.size() - fed, UINT_MAX);
      zs->next_in = reinterpret_cast<Bytef*>(const_cast<char*>(body.data() + fed));
      zs->avail_in = static_cast<uInt>(piece);
      fed += piece;
    }
    // Grow by doubling, capped by what is still wanted, so that a forged
    // length costs no more memory than the data really inflates to.
    const size_t old_size = text.size();
    const size_t grow = static_cast<size_t>(std::min<uint64_t>(
        {length - old_size, std::max(kInflateChunk, old_size), uint64_t{UINT_MAX}}));
    text.resize(old_size + grow);
    zs->next_out = reinterpret_cast<Bytef*>(text.data() + old_size);
    zs->avail_out = static_cast<uInt>(grow);
    const int rc = inflate(zs, Z_NO_FLUSH);
    const size_t produced = grow - zs->avail_out;
    text.resize(old_size + produced);
    if (rc == Z_STREAM_END) break;
    if (rc == Z_NEED_DICT || rc == Z_DATA_ERROR || rc == Z_STREAM_ERROR) {
      Fail(path, "the container body does not inflate (the file is damaged, or it was written "
                 "with another container_key_table or cipher_fill_byte)");
    }
    if (rc == Z_MEM_ERROR) throw std::bad_alloc();
    // Z_BUF_ERROR or no progress: the input is used up before the end.
    if (produced == 0 && zs->avail_in == 0 && fed == body.size()) break;
  }
  if (text.size() < length) {
    Fail(path, "the container body inflates to " + std::to_string(text.size()) +
                   " bytes, fewer than the " + std::to_string(length) +
                   " it announces (the file is cut short or damaged)");
  }
  return text;
}

std::vector<std::string> ReadContainer(const std::string& name, std::string_view bytes,
                                       const IncludeFileKeys& keys) {
  if (bytes.size() < kContainerHeaderSize) {
    Fail(name, "a container file needs at least 11 bytes, this one has " +
                   std::to_string(bytes.size()));
  }
  uint64_t raw_length = 0;
  for (size_t i = kContainerHeaderSize; i-- > kContainerMagic.size();) {
    raw_length = (raw_length << 8) | static_cast<uint8_t>(bytes[i]);
  }
  const auto length = static_cast<int64_t>(raw_length);
  if (length <= 0) {
    Fail(name, "the container announces a text length of " + std::to_string(length) +
                   " bytes; it holds no text");
  }

  std::string body(bytes.substr(kContainerHeaderSize));
  {
    const PassPhrase phrase(keys.ContainerPassPhrase());
    TSapphire cipher(phrase.view(), kKeyHash, keys.cipher_fill_byte());
    // One call, as the body was encrypted: only the last piece of a chain
    // may end in a part block.
    cipher.DecryptBuffer(body.data(), body.data(), body.size());
  }
  return TextToLines(InflateText(name, body, static_cast<uint64_t>(length)));
}

bool StartsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// "##" lines: every byte from the third on is shifted by its 1-based
// position modulo m; the writer shifts down, the reader back up.
void Scramble(std::string& line, uint8_t modulus, int direction) {
  for (size_t i = 2; i < line.size(); ++i) {
    const auto shift = static_cast<uint8_t>((i + 1) % modulus);
    line[i] = static_cast<char>(static_cast<uint8_t>(line[i]) + direction * shift);
  }
}

bool HoldsLineBreakOrNul(std::string_view bytes) {
  return bytes.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

}  // namespace

// ---------------------------------------------------------------- keys

IncludeFileKeys::IncludeFileKeys(std::string container_key_table, std::string line_key_table,
                                 int line_scramble_modulus, uint8_t cipher_fill_byte)
    : container_key_table_(std::move(container_key_table)),
      line_key_table_(std::move(line_key_table)),
      line_scramble_modulus_(static_cast<uint8_t>(line_scramble_modulus)),
      cipher_fill_byte_(cipher_fill_byte) {
  if (container_key_table_.size() != kTableSize || line_key_table_.size() != kTableSize) {
    throw Error("an include-file key table must have 40 bytes");
  }
  if (line_scramble_modulus < 1 || line_scramble_modulus > 255) {
    throw Error("the line scramble modulus must be from 1 to 255");
  }
}

IncludeFileKeys::~IncludeFileKeys() {
  WipeString(container_key_table_);
  WipeString(line_key_table_);
}

IncludeFileKeys IncludeFileKeys::FromSettings(const platform::Settings& settings) {
  // One statement per key (the order of evaluating arguments is unspecified),
  // so that of several missing keys the first is always the one reported.
  std::string container = settings.RequireHexBytes("keys", "container_key_table", kTableSize);
  std::string line = settings.RequireHexBytes("keys", "line_key_table", kTableSize);
  const auto modulus = settings.RequireInt("keys", "line_scramble_modulus", 1, 255);
  const auto fill = static_cast<uint8_t>(settings.RequireHexBytes("keys", "cipher_fill_byte", 1)[0]);
  IncludeFileKeys keys(std::move(container), std::move(line), static_cast<int>(modulus), fill);
  return keys;
}

std::string IncludeFileKeys::ContainerPassPhrase() const {
  return TableToPassPhrase(container_key_table_);
}

std::string IncludeFileKeys::LinePassPhrase() const { return TableToPassPhrase(line_key_table_); }

// ---------------------------------------------------------------- reader

TIncludeFile::TIncludeFile(const IncludeFileKeys& keys) : keys_(keys) {
  const PassPhrase phrase(keys_.LinePassPhrase());
  line_cipher_ = std::make_unique<TSapphire>(phrase.view(), kKeyHash, keys_.cipher_fill_byte());
}

TIncludeFile::~TIncludeFile() = default;

bool TIncludeFile::LoadFromFile(const std::string& native_path, std::vector<std::string>& lines) {
  struct stat st {};
  if (::stat(native_path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return false;
    Fail(native_path, "cannot open it: " + ErrnoText(errno));
  }
  if (S_ISDIR(st.st_mode)) return false;  // a folder is no file of that name
  // A pipe or a device would block the reader or never end.
  if (!S_ISREG(st.st_mode)) Fail(native_path, "it is not a regular file");

  std::ifstream file(native_path, std::ios::binary);
  if (!file) {
    if (errno == ENOENT) return false;  // removed since the look
    Fail(native_path, "cannot open it: " + ErrnoText(errno));
  }
  file.seekg(0, std::ios::end);
  const std::streamoff end = file.tellg();
  file.seekg(0);
  if (end < 0 || !file) Fail(native_path, "cannot read it");

  std::string bytes(static_cast<size_t>(end), '\0');
  file.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (file.bad()) Fail(native_path, "cannot read it");
  bytes.resize(static_cast<size_t>(file.gcount()));  // the file may have shrunk
  LoadFromBytes(bytes, native_path, lines);
  return true;
}

void TIncludeFile::LoadFromBytes(std::string_view bytes, const std::string& name,
                                 std::vector<std::string>& lines) {
  if (bytes.size() < kContainerMagic.size()) {
    Fail(name, "it has " + std::to_string(bytes.size()) + " bytes; an include file has at least 3");
  }
  if (bytes.substr(0, kContainerMagic.size()) == kContainerMagic) {
    lines = ReadContainer(name, bytes, keys_);
    return;
  }

  lines = TextToLines(bytes);
  for (std::string& line : lines) {
    if (line.size() <= 2) continue;
    if (StartsWith(line, "##")) {
      Scramble(line, keys_.line_scramble_modulus(), +1);
    } else if (StartsWith(line, "#%")) {
      // One piece per line, continuing the chain of the previous "#%" line.
      line_cipher_->DecryptBuffer(line.data() + 2, line.data() + 2, line.size() - 2);
    }
  }
}

std::vector<std::string> TextToLines(std::string_view text) {
  text = text.substr(0, text.find('\0'));
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    const size_t end = text.find_first_of("\r\n", start);
    if (end == std::string_view::npos) {
      lines.emplace_back(text.substr(start));
      break;
    }
    lines.emplace_back(text.substr(start, end - start));
    start = end + 1;
    if (text[end] == '\r' && start < text.size() && text[start] == '\n') ++start;
  }
  return lines;
}

// ---------------------------------------------------------------- writers

namespace {

[[noreturn]] void FailLine(size_t index, const std::string& what) {
  throw IncludeFileError("line " + std::to_string(index + 1) + ": " + what);
}

std::string Deflate(std::string_view text) {
  uLongf size = compressBound(static_cast<uLong>(text.size()));
  std::string out(size, '\0');
  const int rc = compress2(reinterpret_cast<Bytef*>(out.data()), &size,
                           reinterpret_cast<const Bytef*>(text.data()),
                           static_cast<uLong>(text.size()), Z_DEFAULT_COMPRESSION);
  if (rc == Z_MEM_ERROR) throw std::bad_alloc();
  if (rc != Z_OK) throw Error("cannot compress the text (zlib error " + std::to_string(rc) + ")");
  out.resize(size);
  return out;
}

template <class Encode>
void WriteIncludeFile(const std::string& native_path, Encode encode) {
  std::string bytes;
  try {
    bytes = encode();
  } catch (const IncludeFileError& e) {
    throw IncludeFileError("cannot write include file " + native_path + ": " + e.what());
  }
  platform::WriteFileAtomic(native_path, bytes);
}

}  // namespace

std::string EncodeContainer(const std::vector<std::string>& lines, const IncludeFileKeys& keys) {
  std::string text;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (HoldsLineBreakOrNul(lines[i])) {
      FailLine(i, "holds a CR, LF or NUL byte, which the reader would not give back; remove it");
    }
    text += lines[i];
    text += "\r\n";
  }
  if (text.empty()) {
    throw IncludeFileError("no lines to write; a container include file needs some text");
  }
  std::string out(kContainerMagic);
  uint64_t length = text.size();
  for (int i = 0; i < 8; ++i, length >>= 8) out += static_cast<char>(length & 0xFF);
  std::string body = Deflate(text);
  const PassPhrase phrase(keys.ContainerPassPhrase());
  TSapphire cipher(phrase.view(), kKeyHash, keys.cipher_fill_byte());
  // One call: the reader's 4096-byte pieces are whole blocks, so only the
  // final tail is chained as a tail on both sides.
  cipher.EncryptBuffer(body.data(), body.data(), body.size());
  return out + body;
}

std::string EncodeLineForm(const std::vector<std::string>& lines, const IncludeFileKeys& keys) {
  const PassPhrase phrase(keys.LinePassPhrase());
  TSapphire cipher(phrase.view(), kKeyHash, keys.cipher_fill_byte());
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string line = lines[i];
    const char* kind = "holds";
    if (line.size() > 2 && StartsWith(line, "##")) {
      Scramble(line, keys.line_scramble_modulus(), -1);
      kind = "scrambled would hold";
    } else if (line.size() > 2 && StartsWith(line, "#%")) {
      cipher.EncryptBuffer(line.data() + 2, line.data() + 2, line.size() - 2);
      kind = "encrypted would hold";
    }
    if (HoldsLineBreakOrNul(line)) {
      FailLine(i, std::string(kind) +
                      " a CR, LF or NUL byte, which would break the file; change the line "
                      "(any change gives other bytes) or write it in the clear");
    }
    if (i == 0 && StartsWith(line, kContainerMagic)) {
      FailLine(i, "begins with \"RDI\", which marks a container file; begin the file with "
                  "another line");
    }
    out += line;
    out += "\r\n";
  }
  if (out.size() < 3) {
    throw IncludeFileError("the text is shorter than 3 bytes, the least an include file holds; "
                           "add a line");
  }
  return out;
}

void WriteContainerFile(const std::string& native_path, const std::vector<std::string>& lines,
                        const IncludeFileKeys& keys) {
  WriteIncludeFile(native_path, [&] { return EncodeContainer(lines, keys); });
}

void WriteLineFormFile(const std::string& native_path, const std::vector<std::string>& lines,
                       const IncludeFileKeys& keys) {
  WriteIncludeFile(native_path, [&] { return EncodeLineForm(lines, keys); });
}

}  // namespace kx::rules
