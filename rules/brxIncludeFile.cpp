#include "rules/brxIncludeFile.h"

#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <istream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <streambuf>
#include <system_error>
#include <thread>
#include <utility>

#include "digests/file_opener.h"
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
// Pieces of a container read, decrypted and inflated at a time: a multiple
// of the cipher's 32-byte block (see ReadContainer), large enough that the
// calls cost little beside the work, small enough to stay in the caches.
constexpr size_t kContainerPiece = size_t{64} << 10;
// Pieces of a line-form file read at a time.
constexpr size_t kLineFormPiece = size_t{64} << 10;
// Container bodies larger than this are decrypted on a thread of their own
// (DecryptedBody), up to this many pieces ahead of inflation. Below it the
// thread would cost more than it saves.
constexpr uint64_t kDecryptAheadMinBytes = uint64_t{1} << 20;
constexpr size_t kDecryptAheadPieces = 8;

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

// Cuts a text that arrives in pieces into lines as TextToLines does, handing
// each line to the sink as soon as it is complete.
class LineSplitter {
 public:
  explicit LineSplitter(const LineSink& sink) : sink_(sink) {}

  void Feed(std::string_view text) {
    if (ended_) return;
    const size_t nul = text.find('\0');
    if (nul != std::string_view::npos) text = text.substr(0, nul);
    const char* p = text.data();
    const char* const end = p + text.size();
    if (skip_lf_ && p != end) {
      if (*p == '\n') ++p;
      skip_lf_ = false;
    }
    // The next CR and the next LF, each searched for again only once passed.
    const char* cr = Find(p, end, '\r');
    const char* lf = Find(p, end, '\n');
    while (p != end) {
      const char* brk = std::min(cr, lf);
      if (brk == end) {
        pending_.append(p, end);
        break;
      }
      if (pending_.empty()) {
        sink_(std::string_view(p, static_cast<size_t>(brk - p)));
      } else {
        pending_.append(p, brk);
        sink_(pending_);
        pending_.clear();
      }
      p = brk + 1;
      if (*brk == '\r') {
        if (p == end) {
          skip_lf_ = true;
        } else if (*p == '\n') {
          ++p;
        }
      }
      if (cr < p) cr = Find(p, end, '\r');
      if (lf < p) lf = Find(p, end, '\n');
    }
    // The first NUL ends the text.
    if (nul != std::string_view::npos) ended_ = true;
  }

  // The end of the text: a last line without a break, if any (true).
  bool Finish() {
    const bool unended = !pending_.empty();
    if (unended) sink_(pending_);
    pending_.clear();
    return unended;
  }

 private:
  static const char* Find(const char* from, const char* end, char c) {
    const void* at = std::memchr(from, c, static_cast<size_t>(end - from));
    return at == nullptr ? end : static_cast<const char*>(at);
  }

  const LineSink& sink_;
  std::string pending_;   // the start of a line that the next piece ends
  bool skip_lf_ = false;  // the last piece ended in CR: an LF first is part of that break
  bool ended_ = false;    // a NUL came: nothing after it counts
};

// An input stream's buffer over a SequentialFile, for the readers below,
// which take a stream so that bytes in memory read the same way. Large reads
// go straight from the file into the reader's buffer (as a file stream's
// do), so the bytes are copied no more often than before. A failed read
// throws, which the stream turns into its bad state.
class SequentialFileBuffer final : public std::streambuf {
 public:
  explicit SequentialFileBuffer(digests::SequentialFile& file) : file_(file) {}
  SequentialFileBuffer(const SequentialFileBuffer&) = delete;
  SequentialFileBuffer& operator=(const SequentialFileBuffer&) = delete;

 protected:
  int_type underflow() override {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    const size_t got = ReadSome(small_, sizeof small_);
    setg(small_, small_, small_ + got);
    return got == 0 ? traits_type::eof() : traits_type::to_int_type(*gptr());
  }

  std::streamsize xsgetn(char* out, std::streamsize wanted) override {
    std::streamsize done = std::min<std::streamsize>(wanted, egptr() - gptr());
    if (done > 0) {  // before the first read there is no buffer at all
      std::memcpy(out, gptr(), static_cast<size_t>(done));
      gbump(static_cast<int>(done));
    }
    while (done < wanted) {
      const size_t got = ReadSome(out + done, static_cast<size_t>(wanted - done));
      if (got == 0) break;
      done += static_cast<std::streamsize>(got);
    }
    return done;
  }

 private:
  size_t ReadSome(char* into, size_t size) {
    int error = 0;
    const ssize_t got = file_.Read(into, size, error);
    if (got < 0) throw std::system_error(error, std::generic_category());
    return static_cast<size_t>(got);
  }

  digests::SequentialFile& file_;
  char small_[4096];  // for the few small reads (the magic, the length)
};

// Reads up to `size` bytes into `buffer`; the count read (less only at the
// end of the file). Throws IncludeFileError when the stream fails.
size_t ReadPiece(const std::string& path, std::istream& file, char* buffer, size_t size) {
  file.read(buffer, static_cast<std::streamsize>(size));
  if (file.bad()) Fail(path, "cannot read it");
  return static_cast<size_t>(file.gcount());
}

// The body of a container, read and decrypted piece by piece. A large body
// is decrypted on a thread of its own, up to kDecryptAheadPieces pieces
// ahead of its reader: the cipher works byte by byte and took a third of a
// million-rule load, and inflating, splitting and storing the lines can run
// beside it on a second core. Pieces are whole cipher blocks but for the
// last, which holds the tail, so they decrypt as the one buffer they were
// encrypted as.
class DecryptedBody {
 public:
  DecryptedBody(const std::string& path, std::istream& file, uint64_t size, TSapphire& cipher)
      : path_(path), file_(file), left_(size), cipher_(cipher) {
    buffers_.emplace_back(kContainerPiece, '\0');
    if (size <= kDecryptAheadMinBytes) return;
    for (size_t i = 1; i < kDecryptAheadPieces; ++i) buffers_.emplace_back(kContainerPiece, '\0');
    for (size_t i = 0; i < buffers_.size(); ++i) free_.push_back(i);
    try {
      thread_ = std::thread([this] { Produce(); });
    } catch (const std::system_error&) {
      free_.clear();  // no thread to be had: decrypted in line instead
    }
  }
  ~DecryptedBody() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  DecryptedBody(const DecryptedBody&) = delete;
  DecryptedBody& operator=(const DecryptedBody&) = delete;

  // The next piece, empty at the end of the body (or of the file, when it
  // is shorter than it said); valid until the next call. Throws
  // IncludeFileError when the file cannot be read.
  std::string_view Next() {
    if (!thread_.joinable()) return std::string_view(buffers_[0].data(), Piece(buffers_[0]));
    std::unique_lock lock(mu_);
    if (held_ != kNone) {
      free_.push_back(held_);
      held_ = kNone;
      changed_.notify_all();
    }
    changed_.wait(lock, [&] { return !ready_.empty() || done_; });
    if (ready_.empty()) {
      if (error_) std::rethrow_exception(error_);
      return {};
    }
    const auto [buffer, length] = ready_.front();
    ready_.pop_front();
    held_ = buffer;
    return std::string_view(buffers_[buffer].data(), length);
  }

 private:
  static constexpr size_t kNone = static_cast<size_t>(-1);

  // Reads and decrypts the next piece into `buffer`; its length, 0 at the end.
  size_t Piece(std::string& buffer) {
    if (left_ == 0) return 0;
    const auto want = static_cast<size_t>(std::min<uint64_t>(left_, buffer.size()));
    const size_t got = ReadPiece(path_, file_, buffer.data(), want);
    left_ = got < want ? 0 : left_ - got;  // a file cut short ends early
    cipher_.DecryptBuffer(buffer.data(), buffer.data(), got);
    return got;
  }

  // The decrypting thread: fills free buffers in order until the end, an
  // error or the reader's going away.
  void Produce() {
    for (;;) {
      size_t buffer;
      {
        std::unique_lock lock(mu_);
        changed_.wait(lock, [&] { return stop_ || !free_.empty(); });
        if (stop_) return;
        buffer = free_.front();
        free_.pop_front();
      }
      size_t length = 0;
      std::exception_ptr error;
      try {
        length = Piece(buffers_[buffer]);
      } catch (...) {
        error = std::current_exception();
      }
      std::lock_guard lock(mu_);
      if (length > 0) ready_.emplace_back(buffer, length);
      if (length == 0) {
        error_ = error;
        done_ = true;
      }
      changed_.notify_all();
      if (done_) return;
    }
  }

  const std::string& path_;
  std::istream& file_;
  uint64_t left_;      // body bytes not yet read; the reading thread's only
  TSapphire& cipher_;  // the reading thread's only
  std::vector<std::string> buffers_;
  std::thread thread_;

  std::mutex mu_;
  std::condition_variable changed_;
  // Guarded by mu_:
  std::deque<size_t> free_;                      // buffers to fill
  std::deque<std::pair<size_t, size_t>> ready_;  // filled buffers and lengths, in order
  size_t held_ = kNone;                          // the buffer Next() last handed out
  bool done_ = false;                            // no more pieces will come
  bool stop_ = false;                            // the reader is gone
  std::exception_ptr error_;                     // why the pieces ended, if not the end
};

// The container's text, decrypted and inflated piece by piece and split
// into lines on the way, so that neither the body nor the text is ever held
// whole. Inflation stops when `length` bytes are out: bytes beyond them are
// never produced, so the stream's own end and check need not be reached.
void ReadContainer(const std::string& path, std::istream& file, uint64_t file_size,
                   const IncludeFileKeys& keys, const LineSink& sink) {
  char length_bytes[8];
  file.read(length_bytes, sizeof length_bytes);
  if (file.gcount() != sizeof length_bytes || file_size < kContainerHeaderSize) {
    Fail(path,
         "a container file needs at least 11 bytes, this one has " + std::to_string(file_size));
  }
  uint64_t raw_length = 0;
  for (int i = 7; i >= 0; --i)
    raw_length = (raw_length << 8) | static_cast<uint8_t>(length_bytes[i]);
  const auto length = static_cast<int64_t>(raw_length);
  if (length <= 0) {
    Fail(path, "the container announces a text length of " + std::to_string(length) +
                   " bytes; it holds no text");
  }

  const PassPhrase phrase(keys.ContainerPassPhrase());
  TSapphire cipher(phrase.view(), kKeyHash, keys.cipher_fill_byte());
  Inflater inflater;
  z_stream* zs = inflater.get();
  LineSplitter lines(sink);
  std::string text(kContainerPiece, '\0');
  DecryptedBody body(path, file, file_size - kContainerHeaderSize, cipher);
  bool body_done = false;
  uint64_t produced_total = 0;
  const auto wanted = static_cast<uint64_t>(length);
  while (produced_total < wanted) {
    if (zs->avail_in == 0 && !body_done) {
      const std::string_view piece = body.Next();
      body_done = piece.empty();
      zs->next_in = reinterpret_cast<Bytef*>(const_cast<char*>(piece.data()));
      zs->avail_in = static_cast<uInt>(piece.size());
    }
    const size_t room =
        static_cast<size_t>(std::min<uint64_t>(wanted - produced_total, text.size()));
    zs->next_out = reinterpret_cast<Bytef*>(text.data());
    zs->avail_out = static_cast<uInt>(room);
    const int rc = inflate(zs, Z_NO_FLUSH);
    const size_t produced = room - zs->avail_out;
    produced_total += produced;
    lines.Feed(std::string_view(text.data(), produced));
    if (rc == Z_STREAM_END) break;
    if (rc == Z_NEED_DICT || rc == Z_DATA_ERROR || rc == Z_STREAM_ERROR) {
      Fail(path,
           "the container body does not inflate (the file is damaged, or it was written "
           "with another container_key_table or cipher_fill_byte)");
    }
    if (rc == Z_MEM_ERROR) throw std::bad_alloc();
    // Z_BUF_ERROR or no progress: the input is used up before the end.
    if (produced == 0 && zs->avail_in == 0 && body_done) break;
  }
  if (produced_total < wanted) {
    Fail(path, "the container body inflates to " + std::to_string(produced_total) +
                   " bytes, fewer than the " + std::to_string(wanted) +
                   " it announces (the file is cut short or damaged)");
  }
  lines.Finish();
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

// The first byte of `line` that no text holds: a control character other
// than TAB, or DEL. Those are what a line decoded with other keys, or bytes
// that were never text, give away.
std::optional<uint8_t> FirstNonTextByte(std::string_view line) {
  for (const char c : line) {
    const auto byte = static_cast<uint8_t>(c);
    if ((byte < 0x20 && byte != '\t') || byte == 0x7F) return byte;
  }
  return std::nullopt;
}

void RequireText(const std::string& path, size_t number, std::string_view line) {
  if (const std::optional<uint8_t> byte = FirstNonTextByte(line)) {
    Fail(path, "line " + std::to_string(number) + " is no text (it holds the byte 0x" +
                   digests::ByteToHex(*byte) +
                   "): the file is damaged, or was written with other line keys "
                   "(line_key_table, line_scramble_modulus)");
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
  const auto fill =
      static_cast<uint8_t>(settings.RequireHexBytes("keys", "cipher_fill_byte", 1)[0]);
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
  std::vector<std::string> read;
  if (!LoadFromFile(native_path, [&read](std::string_view line) { read.emplace_back(line); })) {
    return false;
  }
  lines = std::move(read);
  return true;
}

bool TIncludeFile::LoadFromFile(const std::string& native_path, const LineSink& sink) {
  return LoadFromFile(digests::HostFiles(), native_path, sink);
}

bool TIncludeFile::LoadFromFile(const digests::FileOpener& files, const std::string& native_path,
                                const LineSink& sink) {
  digests::FileInfo info;
  if (const int error = files.StatFile(native_path, info); error != 0) {
    if (error == ENOENT || error == ENOTDIR) return false;
    Fail(native_path, "cannot open it: " + ErrnoText(error));
  }
  if (info.directory) return false;  // a folder is no file of that name
  // A pipe or a device would block the reader or never end.
  if (!info.regular) Fail(native_path, "it is not a regular file");

  int error = 0;
  const std::unique_ptr<digests::SequentialFile> file = files.OpenSequential(native_path, error);
  if (!file) {
    if (error == ENOENT) return false;  // removed since the look
    Fail(native_path, "cannot open it: " + ErrnoText(error));
  }
  digests::FileInfo opened;
  if (file->Stat(opened) != 0) Fail(native_path, "cannot read it");
  if (!opened.regular) Fail(native_path, "it is not a regular file");  // replaced since the look
  SequentialFileBuffer buffer(*file);
  std::istream stream(&buffer);
  LoadFromStream(native_path, stream, opened.size, sink);
  return true;
}

void TIncludeFile::LoadFromBytes(std::string_view bytes, const std::string& name,
                                 std::vector<std::string>& lines) {
  std::istringstream stream{std::string(bytes)};
  std::vector<std::string> read;
  LoadFromStream(name, stream, bytes.size(),
                 [&read](std::string_view line) { read.emplace_back(line); });
  lines = std::move(read);
}

void TIncludeFile::LoadFromStream(const std::string& name, std::istream& file, uint64_t file_size,
                                  const LineSink& sink) {
  ended_inside_a_line_ = false;
  char magic[3];
  file.read(magic, sizeof magic);
  if (file.gcount() != sizeof magic) {
    Fail(name,
         "it has " + std::to_string(file.gcount()) + " bytes; an include file has at least 3");
  }
  if (std::string_view(magic, sizeof magic) == kContainerMagic) {
    ReadContainer(name, file, file_size, keys_, sink);
    return;
  }

  // The line form, read in pieces up to where the file ends now (it may
  // have shrunk), each line decoded on its own.
  std::string decoded;
  size_t number = 0;
  bool at_end = false;
  const LineSink decode = [&](std::string_view line) {
    ++number;
    const bool encoded = line.size() > 2 && (StartsWith(line, "##") || StartsWith(line, "#%"));
    if (encoded && at_end) {
      Fail(name, "it ends inside line " + std::to_string(number) +
                     ", which is scrambled or encrypted and so was written with a line break: "
                     "the file is cut short; write it whole again");
    }
    if (!encoded) {
      RequireText(name, number, line);
      sink(line);
      return;
    }
    decoded.assign(line);
    if (StartsWith(decoded, "##")) {
      Scramble(decoded, keys_.line_scramble_modulus(), +1);
    } else {
      // One piece per line, continuing the chain of the previous "#%" line.
      line_cipher_->DecryptBuffer(decoded.data() + 2, decoded.data() + 2, decoded.size() - 2);
    }
    RequireText(name, number, decoded);
    sink(decoded);
  };
  LineSplitter lines(decode);
  lines.Feed(std::string_view(magic, sizeof magic));
  std::string piece(kLineFormPiece, '\0');
  while (const size_t got = ReadPiece(name, file, piece.data(), piece.size())) {
    lines.Feed(std::string_view(piece.data(), got));
  }
  at_end = true;
  ended_inside_a_line_ = lines.Finish();
}

std::vector<std::string> TextToLines(std::string_view text) {
  std::vector<std::string> lines;
  const LineSink sink = [&lines](std::string_view line) { lines.emplace_back(line); };
  LineSplitter splitter(sink);
  splitter.Feed(text);
  splitter.Finish();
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
    const bool encoded = line.size() > 2 && (StartsWith(line, "##") || StartsWith(line, "#%"));
    // CR, LF and NUL in a clear line are refused below, as they always were.
    const std::optional<uint8_t> byte = FirstNonTextByte(line);
    const bool break_or_nul = byte && (*byte == '\r' || *byte == '\n' || *byte == '\0');
    if (byte && (encoded || !break_or_nul)) {
      FailLine(i, "holds the control character 0x" + digests::ByteToHex(*byte) +
                      ", which a reader takes for a damaged file; remove it");
    }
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
      FailLine(i,
               "begins with \"RDI\", which marks a container file; begin the file with "
               "another line");
    }
    out += line;
    out += "\r\n";
  }
  if (out.size() < 3) {
    throw IncludeFileError(
        "the text is shorter than 3 bytes, the least an include file holds; "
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
