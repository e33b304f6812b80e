// Include files: the encrypted rule files (*.rdi) of the rule database, read
// as a list of text lines, and the writers that produce them.
//
// Two forms, told apart by the first three bytes:
//   container  "RDI", the text length L as signed 64-bit little-endian, then
//              the zlib-compressed text encrypted as one cipher chain;
//   line form  any other start: text lines, each in the clear, scrambled
//              (beginning "##") or encrypted on its own (beginning "#%"),
//              the "#%" lines of a file forming one cipher chain in file
//              order.
//
//   TIncludeFile reader(IncludeFileKeys::FromSettings(settings));
//   std::vector<std::string> lines;
//   reader.LoadFromFile("/opt/kx/Includes/rules.rdi", lines);
//
// or, line by line as they are decoded, without ever holding the file's
// whole text (a rule database of a million lines is 100 MB of it):
//
//   reader.LoadFromFile(path, [&](std::string_view line) { list.Add(line); });
//
// The key material comes from the installation's settings; nothing here has
// a built-in key.
#ifndef KX_RULES_BRXINCLUDEFILE_H_
#define KX_RULES_BRXINCLUDEFILE_H_

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/settings.h"

namespace kx::digests {
class FileOpener;
}

namespace kx::rules {

class TSapphire;

// Receives the lines of a text one at a time, in order; a view valid during
// the call only.
using LineSink = std::function<void(std::string_view line)>;

// A file that is not a readable include file; the message names the file
// and what failed.
class IncludeFileError : public FileError {
 public:
  using FileError::FileError;
};

// The key material of include files. Copies wipe their tables when they are
// destroyed. Any thread may read a shared object.
class IncludeFileKeys {
 public:
  static constexpr size_t kTableSize = 40;

  // Throws kx::Error when a table is not 40 bytes or the modulus is not
  // 1..255.
  IncludeFileKeys(std::string container_key_table, std::string line_key_table,
                  int line_scramble_modulus, uint8_t cipher_fill_byte);
  ~IncludeFileKeys();
  IncludeFileKeys(const IncludeFileKeys&) = default;
  IncludeFileKeys& operator=(const IncludeFileKeys&) = default;
  IncludeFileKeys(IncludeFileKeys&&) = default;
  IncludeFileKeys& operator=(IncludeFileKeys&&) = default;

  // From [keys] container_key_table and line_key_table (80 hexadecimal
  // digits each), line_scramble_modulus (1..255) and cipher_fill_byte (2
  // hexadecimal digits). Throws SettingsError naming the key and the file.
  static IncludeFileKeys FromSettings(const platform::Settings& settings);

  // The pass phrases: every table byte as two upper-case hexadecimal digits.
  std::string ContainerPassPhrase() const;
  std::string LinePassPhrase() const;
  uint8_t line_scramble_modulus() const { return line_scramble_modulus_; }
  uint8_t cipher_fill_byte() const { return cipher_fill_byte_; }

 private:
  std::string container_key_table_;
  std::string line_key_table_;
  uint8_t line_scramble_modulus_;
  uint8_t cipher_fill_byte_;
};

// Reads include files. Make one reader per file: its line cipher is one
// chain, so a second load through the same reader continues the chain of
// the first. Used by one thread at a time. Not copyable, not movable.
class TIncludeFile {
 public:
  explicit TIncludeFile(const IncludeFileKeys& keys);
  ~TIncludeFile();
  TIncludeFile(const TIncludeFile&) = delete;
  TIncludeFile& operator=(const TIncludeFile&) = delete;

  // Replaces `lines` with the lines of the file at `native_path` and returns
  // true. When no such file exists, returns false and leaves `lines` as it
  // was. Throws IncludeFileError when the file cannot be opened or read, is
  // shorter than 3 bytes, or is a container that is shorter than 11 bytes,
  // announces no text, does not inflate (corrupt, or another key) or inflates
  // to less than it announces; or a line-form file with a line that is no
  // text (holds a control character other than TAB, or DEL: a line decoded
  // with other keys, a damaged file) or that ends inside a scrambled or
  // encrypted line (cut short: the writers end every line). Cipher and
  // stream errors pass through.
  bool LoadFromFile(const std::string& native_path, std::vector<std::string>& lines);
  // The same, handing each line to `sink` as soon as it is decoded. When it
  // throws, the sink may have had some of the file's lines already: a
  // caller that keeps them takes them back.
  bool LoadFromFile(const std::string& native_path, const LineSink& sink);
  // The same, the file read through `files` (the host's: HostFiles()).
  bool LoadFromFile(const digests::FileOpener& files, const std::string& native_path,
                    const LineSink& sink);

  // The same for the bytes of an include file held in memory; `name` stands
  // for the file in error messages. Replaces `lines`, or throws as above.
  void LoadFromBytes(std::string_view bytes, const std::string& name,
                     std::vector<std::string>& lines);

  // Whether the last load was of a line-form file whose last line has no
  // line break after it: written by hand so, or cut short.
  bool EndedInsideALine() const { return ended_inside_a_line_; }

 private:
  // Reads an include file of `file_size` bytes from `file`, `name` standing
  // for it in error messages.
  void LoadFromStream(const std::string& name, std::istream& file, uint64_t file_size,
                      const LineSink& sink);

  IncludeFileKeys keys_;
  std::unique_ptr<TSapphire> line_cipher_;
  bool ended_inside_a_line_ = false;
};

// Splits a text into lines: a line ends at CR LF, LF or CR; a break at the
// very end adds no empty line; the first NUL byte ends the text.
std::vector<std::string> TextToLines(std::string_view text);

// The bytes of a container file holding `lines`, each ended by CR LF.
// Throws IncludeFileError when there is no text or a line holds CR, LF or
// NUL (the message gives its 1-based number): the reader could not give
// such lines back.
std::string EncodeContainer(const std::vector<std::string>& lines, const IncludeFileKeys& keys);

// The bytes of a line-form file holding `lines`, each ended by CR LF: lines
// beginning "##" scrambled, lines beginning "#%" encrypted in order as one
// chain, lines of two characters or fewer and all others as they are.
// Throws IncludeFileError naming the 1-based line number when a line holds
// a control character other than TAB, or DEL (the reader takes it for
// damage), when a line's written bytes would hold CR, LF or NUL, when the
// first line begins with
// "RDI" (the file would read as a container), or when the file would be
// shorter than 3 bytes.
std::string EncodeLineForm(const std::vector<std::string>& lines, const IncludeFileKeys& keys);

// Encode and write with platform::WriteFileAtomic. Throw IncludeFileError
// or FileError.
void WriteContainerFile(const std::string& native_path, const std::vector<std::string>& lines,
                        const IncludeFileKeys& keys);
void WriteLineFormFile(const std::string& native_path, const std::vector<std::string>& lines,
                       const IncludeFileKeys& keys);

}  // namespace kx::rules

#endif  // KX_RULES_BRXINCLUDEFILE_H_
