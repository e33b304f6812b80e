/*
 * Turns a scrambled file of fixed-size records into a table in memory and answers lookups by
 * halving it. Assign undoes EncodeLasshDatabase: both derive the mask from a record's position,
 * and applying the same XOR twice restores the byte. Load reads a file and passes its content to
 * Assign, and LasshLoadProblems words the resulting report. The free functions at the end forward
 * to g_table, which answers "?" to every code until it is loaded.
 */
#include "lassh/brxLassh.h"

#include <algorithm>

#include "digests/hex.h"
#include "platform/file_system.h"

namespace kx::lassh {
namespace {

constexpr size_t kCodeSize = 16;
constexpr size_t kRecordSize = kCodeSize + 1;
constexpr char kNoStatus[] = "?";

// Key byte of record `index`: the key repeats every five records.
uint8_t KeyByte(const LasshKey& key, size_t index) { return key[index % key.size()]; }

// Byte-wise unsigned comparison, first byte first: negative, 0 or positive.
int Compare(const std::array<uint8_t, kCodeSize>& a, const std::array<uint8_t, kCodeSize>& b) {
  for (size_t j = 0; j < kCodeSize; ++j) {
    if (a[j] != b[j]) return static_cast<int>(a[j]) - static_cast<int>(b[j]);
  }
  return 0;
}

// Written only while no lookup runs (see the header); read without a lock.
constinit LasshDatabase g_table;

}  // namespace

LasshKey LasshKeyFromSettings(const platform::Settings& settings) {
  const std::string bytes = settings.RequireHexBytes("keys", "lassh_key", LasshKey().size());
  LasshKey key;
  // The source sets the length of this copy, so it relies on RequireHexBytes giving back no more
  // than the size asked for.
  std::copy(bytes.begin(), bytes.end(), key.begin());
  return key;
}

// A report of a failed read has neither field set and so yields no line. The record number is
// zero-based and is at least 1, as record 0 has no predecessor.
std::vector<std::string> LasshLoadProblems(const LasshLoadReport& report, std::string_view path) {
  std::vector<std::string> lines;
  const std::string where = "LASSH database " + std::string(path) + ": ";
  if (report.first_out_of_order) {
    lines.push_back(where + "record " + std::to_string(*report.first_out_of_order) +
                    " is below the one before it, so lookups may miss records; rebuild the "
                    "file in ascending code order");
  }
  if (report.ignored_bytes > 0) {
    lines.push_back(where + "ignored " + std::to_string(report.ignored_bytes) +
                    (report.ignored_bytes == 1 ? " byte" : " bytes") +
                    " after the last whole record; the file may be truncated");
  }
  return lines;
}

std::string EncodeLasshDatabase(std::vector<LasshRecord> records, const LasshKey& key) {
  // Sorting comes before scrambling because the key byte depends on the final position. The
  // array's operator< compares unsigned bytes from the first on, the same order Compare uses in
  // lookups.
  std::stable_sort(records.begin(), records.end(),
                   [](const LasshRecord& a, const LasshRecord& b) { return a.code < b.code; });
  std::string out(records.size() * kRecordSize, '\0');
  for (size_t i = 0; i < records.size(); ++i) {
    const uint8_t k = KeyByte(key, i);
    char* stored = out.data() + i * kRecordSize;
    for (size_t j = 0; j < kCodeSize; ++j) {
      // The cast wraps the sum at 256: with k = 0xFA and j = 10 the mask is 0x04, not 0x104.
      stored[j] = static_cast<char>(records[i].code[j] ^ static_cast<uint8_t>(k + j));
    }
    stored[kCodeSize] = static_cast<char>(records[i].status ^ k);
  }
  return out;
}

LasshLoadReport LasshDatabase::Assign(std::string_view bytes, const LasshKey& key) {
  records_.clear();
  LasshLoadReport report;
  report.file_read = true;
  const size_t count = bytes.size() / kRecordSize;
  // For example, 40 bytes give 2 records and 6 ignored bytes.
  report.ignored_bytes = bytes.size() % kRecordSize;
  records_.resize(count);
  for (size_t i = 0; i < count; ++i) {
    const uint8_t k = KeyByte(key, i);
    const auto* stored = reinterpret_cast<const uint8_t*>(bytes.data() + i * kRecordSize);
    LasshRecord& record = records_[i];
    for (size_t j = 0; j < kCodeSize; ++j) {
      record.code[j] = stored[j] ^ static_cast<uint8_t>(k + j);
    }
    record.status = stored[kCodeSize] ^ k;
    // Both codes must be unscrambled by now, since stored bytes do not sort like the codes. Equal
    // neighbours count as ordered, and only the first break is kept.
    if (i > 0 && !report.first_out_of_order && Compare(record.code, records_[i - 1].code) < 0) {
      report.first_out_of_order = i;
    }
  }
  report.records = count;
  return report;
}

LasshLoadReport LasshDatabase::Load(const std::string& native_path, const LasshKey& key) {
  // Cleared before the read, so that a failure leaves an empty table and not the previous records.
  records_.clear();
  const std::optional<std::string> bytes = platform::ReadWholeFile(native_path);
  if (!bytes) return LasshLoadReport{};
  return Assign(*bytes, key);
}

void LasshDatabase::Clear() {
  records_.clear();
  // clear() alone keeps the capacity; this asks for the memory back as well.
  records_.shrink_to_fit();
}

std::optional<uint8_t> LasshDatabase::Find(std::string_view code) const {
  // The empty table must leave here, because size() - 1 below would wrap to the largest size_t.
  if (code.size() != 2 * kCodeSize || records_.empty()) return std::nullopt;
  std::array<uint8_t, kCodeSize> wanted;
  for (size_t j = 0; j < kCodeSize; ++j) wanted[j] = digests::HexPairToByte(code.substr(2 * j, 2));

  // Halving search over [lo, hi], both ends inclusive; the last one or two
  // candidates are compared directly.
  size_t lo = 0;
  size_t hi = records_.size() - 1;
  // While the gap exceeds 1, mid lies strictly between the ends, so the range shrinks even though
  // mid itself stays in it. With five records and the wanted code in the last, lo goes 0, 2, 3 and
  // the loop stops with hi = 4 not yet compared. Among equal codes, the one met first answers.
  while (hi - lo > 1) {
    const size_t mid = lo + (hi - lo) / 2;
    const int c = Compare(wanted, records_[mid].code);
    if (c == 0) return records_[mid].status;
    if (c < 0) {
      hi = mid;
    } else {
      lo = mid;
    }
  }
  if (Compare(wanted, records_[lo].code) == 0) return records_[lo].status;
  if (hi != lo && Compare(wanted, records_[hi].code) == 0) return records_[hi].status;
  return std::nullopt;
}

std::string LasshDatabase::Status(std::string_view code) const {
  const std::optional<uint8_t> status = Find(code);
  // A stored status byte of "?" reads the same as a missing code here; Find tells the two apart.
  return status ? std::string(1, static_cast<char>(*status)) : std::string(kNoStatus);
}

LasshLoadReport LoadLasshDatabase(const std::string& native_path, const LasshKey& key) {
  return g_table.Load(native_path, key);
}

void ClearLasshDatabase() { g_table.Clear(); }

size_t LasshRecordCount() { return g_table.RecordCount(); }

std::string LasshStatus(std::string_view code) { return g_table.Status(code); }

}  // namespace kx::lassh
