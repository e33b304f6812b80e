// Internal to kx_platform: the text format of regedit's exports, read into a
// list of records and written back from a list of keys.
//
//   Windows Registry Editor Version 5.00      (or REGEDIT4 for 8-bit data)
//
//   [HKEY_LOCAL_MACHINE\SOFTWARE\Vendor]      a key, created when missing
//   [-HKEY_LOCAL_MACHINE\SOFTWARE\Old]        a key deleted with its sub-keys
//   @="default value"                         "\\" and "\"" escape
//   "Name"="text"                             REG_SZ
//   "Count"=dword:0000002a                    REG_DWORD
//   "Path"=hex(2):25,00,53,00,00,00           other types: hex(type):bytes
//   "Blob"=hex:01,02,\                        REG_BINARY; "\" continues
//     03                                      the bytes on the next line
//   "Gone"=-                                  a value deleted
//
// The bytes of hex(1), hex(2) and hex(7) are UTF-16LE in version 5.00 files
// and 8-bit in REGEDIT4 files. Names and texts are handled as UTF-16 code
// units throughout, so nothing the store does not change is altered.
#ifndef KX_PLATFORM_REGEDIT_TEXT_H_
#define KX_PLATFORM_REGEDIT_TEXT_H_

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/registry_store.h"

namespace kx::platform::regedit {

struct Record {
  enum class Kind { kKey, kDeleteKey, kValue, kDeleteValue };
  Kind kind = Kind::kKey;
  // Key records: the key. A value record belongs to the key record
  // delivered last and carries no key of its own, so that the values of a
  // deep key do not each repeat its path.
  RegistryRoot root = RegistryRoot::kLocalMachine;
  std::vector<std::u16string> path;  // key parts below the root
  std::u16string name;               // value records: "" for "@"
  uint32_t type = kRegNone;
  std::string data;  // raw, strings as UTF-16LE
};

struct ParseResult {
  // Set when the text was refused whole (a key nested more than
  // kMaxRegistryDepth levels deep): no record was delivered. Describes the
  // first offending line ("line 12: ...").
  std::optional<std::string> refused;
  // Lines that do not parse are skipped, and so are the values below a key
  // line that does not parse. These describe the first of them.
  size_t bad_lines = 0;
  size_t first_bad_line = 0;  // 1-based
  std::string first_problem;
};

// Reads a whole file: UTF-16LE when it begins with FF FE, else 8-bit (each
// byte one character); CR LF or LF line ends. Hands each record to `sink`
// in file order, unless the text is refused. Works line by line without
// recursion; memory beyond the text's own UTF-16 copy is one record.
ParseResult Parse(std::string_view file_bytes, const std::function<void(Record&)>& sink);

struct ValueDump {
  std::u16string name;
  uint32_t type = kRegNone;
  std::string data;  // raw, strings as UTF-16LE
};

// Writes a version 5.00 export key by key: UTF-16LE bytes with a byte-order
// mark and CR LF line ends. Past `max_bytes` it stops writing and reports
// overflowed(), so that a caller with a bound never holds more than it. A
// counting writer keeps no text, only its size: a first pass with one finds
// an export that would overflow at little cost, and the size to reserve.
class ExportWriter {
 public:
  enum class Mode { kWrite, kCount };
  ExportWriter(uint64_t max_bytes, Mode mode, size_t reserve = 0);
  ExportWriter(const ExportWriter&) = delete;
  ExportWriter& operator=(const ExportWriter&) = delete;

  // "[<key_name>]", its values, an empty line. `key_name` is the full
  // name, root first: HKEY_LOCAL_MACHINE\SOFTWARE\Vendor.
  void Key(std::u16string_view key_name, const std::vector<ValueDump>& values);

  bool overflowed() const { return overflowed_; }
  // Bytes of the export so far.
  uint64_t size() const { return size_; }
  // The export so far; incomplete after an overflow, empty when counting.
  std::string Take() { return std::move(out_); }

 private:
  void Append(std::u16string_view text);
  void AppendValue(const ValueDump& value);

  const uint64_t max_bytes_;
  const Mode mode_;
  bool overflowed_ = false;
  uint64_t size_ = 0;
  std::string out_;
};

// 8-bit text to UTF-16 code units: each byte is one character.
std::u16string Widen(std::string_view text);
// UTF-16 code units to 8 bits: a character up to 255 is that byte, any other
// (a surrogate pair counting as one) is "?".
std::string Narrow(std::u16string_view text);
// Raw UTF-16LE bytes to code units (an odd last byte is dropped), and back.
std::u16string FromUtf16Le(std::string_view bytes);
std::string ToUtf16Le(std::u16string_view text);

}  // namespace kx::platform::regedit

#endif  // KX_PLATFORM_REGEDIT_TEXT_H_
