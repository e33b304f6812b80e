// The LASSH database: known LASSH codes, each with a one-byte status.
//
// File format: records of 17 bytes, no header, no trailer; the record count
// is the file size divided by 17, and bytes after the last whole record are
// ignored. A record is 16 code bytes (the MD5 digest whose upper-case hex
// text is the code) and a status byte. Record i is scrambled with the key
// byte k = K[i mod 5] of the installation's five-byte key K ([keys]
// lassh_key): stored status = status XOR k, stored code byte j = code byte j
// XOR ((k + j) mod 256). Records are stored in ascending order of their code
// bytes (unsigned, first byte first); lookups halve the table and depend on
// that order.
//
// LasshDatabase holds one table; the free functions below work on the one
// process-wide table the scan service answers from.
#ifndef KX_LASSH_BRXLASSH_H_
#define KX_LASSH_BRXLASSH_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/settings.h"

namespace kx::lassh {

using LasshKey = std::array<uint8_t, 5>;

// The key of the installation: [keys] lassh_key, ten hexadecimal digits.
// Throws SettingsError when it is missing or malformed.
LasshKey LasshKeyFromSettings(const platform::Settings& settings);

struct LasshRecord {
  std::array<uint8_t, 16> code{};
  uint8_t status = 0;

  friend bool operator==(const LasshRecord&, const LasshRecord&) = default;
};

// What a load found, for the caller's log.
struct LasshLoadReport {
  bool file_read = false;    // false: missing or unreadable, table empty
  size_t records = 0;        // records now in the table
  size_t ignored_bytes = 0;  // trailing fragment after the last record
  // Index of the first record whose code is below its predecessor's; such
  // a table is kept as loaded, but lookups may miss records.
  std::optional<size_t> first_out_of_order;
};

// One line per problem of a load worth an operator's attention (records out
// of order, a trailing fragment), naming `path`; empty when there is none.
// A missing file is not among them: the service runs without a database.
std::vector<std::string> LasshLoadProblems(const LasshLoadReport& report, std::string_view path);

// The file bytes of a database holding `records`, sorted into the order
// lookups need and scrambled with `key`. Records with equal codes are kept
// in their given order.
std::string EncodeLasshDatabase(std::vector<LasshRecord> records, const LasshKey& key);

// A table of records. Copyable and movable value. Const members (lookups)
// may run concurrently from any number of threads; Assign, Load and Clear
// must not overlap any other use.
class LasshDatabase {
 public:
  LasshDatabase() = default;
  LasshDatabase(const LasshDatabase&) = default;
  LasshDatabase& operator=(const LasshDatabase&) = default;
  LasshDatabase(LasshDatabase&&) = default;
  LasshDatabase& operator=(LasshDatabase&&) = default;

  // Replaces the table with the records of the file content `bytes`.
  LasshLoadReport Assign(std::string_view bytes, const LasshKey& key);
  // Replaces the table with the records of the host file `native_path`; a
  // file that cannot be read leaves the table empty (file_read false).
  // Never throws for file problems.
  LasshLoadReport Load(const std::string& native_path, const LasshKey& key);
  void Clear();

  size_t RecordCount() const { return records_.size(); }
  std::span<const LasshRecord> records() const { return records_; }

  // The status byte of `code` (32 hexadecimal digits, either case; a
  // character that is no digit reads as 0); nullopt when the code is not 32
  // characters long or not in the table.
  std::optional<uint8_t> Find(std::string_view code) const;
  // Find as a one-byte text (byte 0 included), or "?" for nullopt.
  std::string Status(std::string_view code) const;

 private:
  std::vector<LasshRecord> records_;
};

// ---- The process-wide table. It starts empty. Load and Clear only while no
// request thread runs (before the listener starts, after it has stopped);
// LasshRecordCount and LasshStatus then read it without a lock.

LasshLoadReport LoadLasshDatabase(const std::string& native_path, const LasshKey& key);
void ClearLasshDatabase();
size_t LasshRecordCount();
std::string LasshStatus(std::string_view code);

}  // namespace kx::lassh

#endif  // KX_LASSH_BRXLASSH_H_
