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
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/registry_store.h"

namespace kx::platform::regedit {

struct Record {
  enum class Kind { kKey, kDeleteKey, kValue, kDeleteValue };
  Kind kind = Kind::kKey;
  RegistryRoot root = RegistryRoot::kLocalMachine;
  std::vector<std::u16string> path;  // key parts below the root
  std::u16string name;               // value records: "" for "@"
  uint32_t type = kRegNone;
  std::string data;                  // raw, strings as UTF-16LE
};

struct ParseResult {
  std::vector<Record> records;
  // Lines that do not parse are skipped, and so are the values below a key
  // line that does not parse. These describe the first of them.
  size_t bad_lines = 0;
  size_t first_bad_line = 0;  // 1-based
  std::string first_problem;
};

// Reads a whole file: UTF-16LE when it begins with FF FE, else 8-bit (each
// byte one character); CR LF or LF line ends.
ParseResult Parse(std::string_view file_bytes);

struct ValueDump {
  std::u16string name;
  uint32_t type = kRegNone;
  std::string data;  // raw, strings as UTF-16LE
};
struct KeyDump {
  RegistryRoot root = RegistryRoot::kLocalMachine;
  std::vector<std::u16string> path;
  std::vector<ValueDump> values;
};

// A version 5.00 export of the keys in the given order, as UTF-16LE bytes with
// a byte-order mark and CR LF line ends.
std::string Format(const std::vector<KeyDump>& keys);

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
