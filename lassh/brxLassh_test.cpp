/*
 * Checks the LASSH database: records of 17 bytes, a 16-byte code and a status, scrambled with a
 * five-byte key and looked up by code text. Expected file images come either from
 * EncodeLasshDatabase or from ScrambleByHand, which repeats the scrambling independently so that
 * encoder and loader cannot merely agree with each other. SortedRecords supplies repeatable random
 * tables in the ascending order lookups rely on. Later tests cover loading from disk, the
 * process-wide table and reading the key from settings.
 */
#include "lassh/brxLassh.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "digests/hex.h"
#include "platform/error.h"
#include "tests/support/temp_dir.h"

namespace kx::lassh {
namespace {

// The 0xFF byte makes the per-position sum wrap: for records that use it, code byte 0 is XORed
// with 0xFF and byte 1 with (0xFF + 1) % 256 = 0, so byte 1 is stored unchanged.
const LasshKey kKey = {0x5A, 0x01, 0xFF, 0x80, 0x3C};

std::string HexOf(const LasshRecord& record) {
  return digests::BytesToHexUpper(
      std::string_view(reinterpret_cast<const char*>(record.code.data()), record.code.size()));
}

// One stored record, scrambled with key byte k as the producer writes it.
std::string ScrambleByHand(const LasshRecord& record, uint8_t k) {
  std::string stored;
  for (int j = 0; j < 16; ++j) stored += static_cast<char>(record.code[j] ^ ((k + j) % 256));
  stored += static_cast<char>(record.status ^ k);
  return stored;
}

// n distinct records in ascending code order, statuses cycling through all bytes.
std::vector<LasshRecord> SortedRecords(size_t n, uint32_t seed) {
  // A fixed seed gives the same table on every run, so a failure can be reproduced.
  std::mt19937 rng(seed);
  std::vector<LasshRecord> records(n);
  for (size_t i = 0; i < n; ++i) {
    for (auto& b : records[i].code) b = static_cast<uint8_t>(rng());
    // Assigned before sorting, so statuses do not follow code order. The product wraps at a byte:
    // i = 37 gives 259, stored as 3.
    records[i].status = static_cast<uint8_t>(i * 7);
  }
  std::sort(records.begin(), records.end(),
            [](const LasshRecord& a, const LasshRecord& b) { return a.code < b.code; });
  // std::unique drops only adjacent duplicates, hence the sort first. The result can be shorter
  // than n, so callers must compare against records.size().
  records.erase(std::unique(records.begin(), records.end(),
                            [](const auto& a, const auto& b) { return a.code == b.code; }),
                records.end());
  return records;
}

TEST(LasshDatabase, UnscramblesWithTheKeyByteOfEachIndex) {
  const auto records = SortedRecords(6, 1);
  std::string file;
  // Six records with five key bytes: record 5 is the first to reuse a key byte, which exercises
  // the wrap.
  for (size_t i = 0; i < records.size(); ++i) file += ScrambleByHand(records[i], kKey[i % 5]);
  EXPECT_EQ(EncodeLasshDatabase(records, kKey), file);
  // The stored status bytes of record 1 and of record 5 (key wraps to K[0]).
  EXPECT_EQ(static_cast<uint8_t>(file[17 + 16]), records[1].status ^ kKey[1]);
  // Record 5 starts at 5 * 17 = 85, so its status is byte 101 of the file.
  EXPECT_EQ(static_cast<uint8_t>(file[5 * 17 + 16]), records[5].status ^ kKey[0]);

  LasshDatabase db;
  const LasshLoadReport report = db.Assign(file, kKey);
  EXPECT_TRUE(report.file_read);
  EXPECT_EQ(report.records, 6u);
  EXPECT_EQ(report.ignored_bytes, 0u);
  EXPECT_FALSE(report.first_out_of_order);
  EXPECT_TRUE(std::equal(records.begin(), records.end(), db.records().begin(), db.records().end()));
  EXPECT_TRUE(LasshLoadProblems(report, "x.rds").empty());
}

TEST(LasshDatabase, IgnoresATrailingFragment) {
  const auto records = SortedRecords(2, 2);
  LasshDatabase db;
  // Two records take 34 bytes; with the five extra ones the loader gets 39, which is two whole
  // records and a remainder of 5.
  const auto report = db.Assign(EncodeLasshDatabase(records, kKey) + "12345", kKey);
  EXPECT_EQ(db.RecordCount(), 2u);
  EXPECT_EQ(report.ignored_bytes, 5u);
  EXPECT_EQ(db.Status(HexOf(records[1])), std::string(1, static_cast<char>(records[1].status)));
  const auto problems = LasshLoadProblems(report, "/srv/WDLASSH.rds");
  ASSERT_EQ(problems.size(), 1u);
  EXPECT_NE(problems[0].find("/srv/WDLASSH.rds"), std::string::npos);
  EXPECT_NE(problems[0].find("ignored 5 bytes"), std::string::npos);

  EXPECT_EQ(db.Assign("0123456789abcdef", kKey).records, 0u);  // shorter than one record
}

// Every table size up to a few halvings deep, and a large one: each code is
// found with its status, and codes between and around them are not.
TEST(LasshDatabase, FindsEveryCodeAtEverySize) {
  // The sizes sit on and around powers of two, where a halving search is most prone to missing the
  // first or last record; 0 covers the empty table.
  for (const size_t n : {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 15, 16, 17, 31, 33, 1000}) {
    SCOPED_TRACE(n);
    const auto records = SortedRecords(n, static_cast<uint32_t>(n));
    LasshDatabase db;
    db.Assign(EncodeLasshDatabase(records, kKey), kKey);
    ASSERT_EQ(db.RecordCount(), records.size());
    for (const auto& record : records) {
      EXPECT_EQ(db.Status(HexOf(record)), std::string(1, static_cast<char>(record.status)));
      LasshRecord absent = record;
      // Flipping the lowest bit of the last byte gives the directly adjacent code, for example
      // ...40 becomes ...41, so a search that stops one record off would return a wrong status
      // here.
      absent.code[15] ^= 1;  // neighbours in order; absent unless another record has it
      if (std::none_of(records.begin(), records.end(),
                       [&](const auto& r) { return r.code == absent.code; })) {
        EXPECT_EQ(db.Status(HexOf(absent)), "?");
      }
    }
    // The lowest and highest possible codes probe both ends of the table.
    EXPECT_EQ(db.Status(std::string(32, '0')), "?");
    EXPECT_EQ(db.Status(std::string(32, 'F')), "?");
  }
}

TEST(LasshDatabase, ReadsCodeTexts) {
  LasshRecord zero_status;  // all-zero code, status byte 0
  LasshRecord ab;
  ab.code.fill(0xAB);
  ab.status = 'C';
  LasshDatabase db;
  // The higher code is passed first, yet the cases below expect both records to be found.
  db.Assign(EncodeLasshDatabase({ab, zero_status}, kKey), kKey);

  // The first case reads as AB followed by fifteen BB bytes. It shares only its first byte with a
  // stored code, so a match must compare all sixteen.
  const struct {
    std::string code;
    // A std::string rather than a C string, because the expected status may be a single NUL
    // character, which a C string would show as empty.
    std::string status;
  } cases[] = {
      {std::string(32, 'A').replace(1, 31, std::string(31, 'B')), "?"},
      {"ABABABABABABABABABABABABABABABAB", "C"},
      {"abababababababababababababababab", "C"},  // either letter case
      {"AbaBABABABABABABABABABABABABABab", "C"},
      {"ABABABABABABABABABABABABABABABA", "?"},    // 31 characters
      {"ABABABABABABABABABABABABABABABABA", "?"},  // 33 characters
      {"", "?"},
      {std::string(32, '0'), std::string(1, '\0')},  // status byte 0 is one character
      {std::string(32, 'z'), std::string(1, '\0')},  // non-hex characters read as 0
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(db.Status(c.code), c.status);
  }
}

TEST(LasshDatabase, ReportsRecordsOutOfOrderAndKeepsThem) {
  auto records = SortedRecords(4, 3);
  // After the swap the lower of the two codes sits at index 3, the zero-based position the report
  // must name.
  std::swap(records[2], records[3]);
  std::string file;
  // Built by hand so that the file keeps exactly this wrong order.
  for (size_t i = 0; i < records.size(); ++i) file += ScrambleByHand(records[i], kKey[i % 5]);
  LasshDatabase db;
  const auto report = db.Assign(file, kKey);
  EXPECT_EQ(report.first_out_of_order, 3u);
  EXPECT_EQ(db.RecordCount(), 4u);
  EXPECT_TRUE(std::equal(records.begin(), records.end(), db.records().begin()));
  const auto problems = LasshLoadProblems(report, "db.rds");
  ASSERT_EQ(problems.size(), 1u);
  EXPECT_EQ(problems[0],
            "LASSH database db.rds: record 3 is below the one before it, so lookups may miss "
            "records; rebuild the file in ascending code order");
}

TEST(LasshDatabase, LoadsFilesAndEmptiesOnFailure) {
  testing::TempDir dir;
  const auto records = SortedRecords(3, 4);
  const std::string path = dir.Write("WDLASSH.rds", EncodeLasshDatabase(records, kKey));
  LasshDatabase db;
  EXPECT_EQ(db.Load(path, kKey).records, 3u);
  // Reuses the database that already holds three records, so the checks below prove that a failed
  // load drops the old contents instead of keeping them.
  const auto missing = db.Load(dir.path() + "/none.rds", kKey);
  EXPECT_FALSE(missing.file_read);
  EXPECT_EQ(db.RecordCount(), 0u);
  EXPECT_EQ(db.Status(HexOf(records[0])), "?");
  // An unreadable file shows only in file_read; the problem list stays empty for it.
  EXPECT_TRUE(LasshLoadProblems(missing, "none.rds").empty());
}

TEST(LasshDatabase, ProcessWideTable) {
  testing::TempDir dir;
  const auto records = SortedRecords(5, 5);
  const std::string path = dir.Write("WDLASSH.rds", EncodeLasshDatabase(records, kKey));
  // Holds only if no earlier test in the same process left the shared table loaded.
  EXPECT_EQ(LasshRecordCount(), 0u);  // empty from the start
  EXPECT_EQ(LoadLasshDatabase(path, kKey).records, 5u);
  EXPECT_EQ(LasshRecordCount(), 5u);
  EXPECT_EQ(LasshStatus(HexOf(records[4])), std::string(1, static_cast<char>(records[4].status)));
  // Also restores the empty state that the first check of this test needs when the tests are
  // repeated in one process.
  ClearLasshDatabase();
  EXPECT_EQ(LasshRecordCount(), 0u);
  EXPECT_EQ(LasshStatus(HexOf(records[4])), "?");
}

TEST(LasshKeyFromSettings, ReadsTenHexDigits) {
  // The digits mix both letter cases and spell the bytes of kKey in order.
  const auto settings = platform::Settings::Parse("[keys]\nlassh_key = 5a01FF803c\n", "t.conf");
  EXPECT_EQ(LasshKeyFromSettings(settings), kKey);
  // Four digits give only two of the five key bytes. A short key must be refused, just as a
  // missing setting is below, rather than padded.
  EXPECT_THROW(LasshKeyFromSettings(platform::Settings::Parse("[keys]\nlassh_key = 5a01\n", "t")),
               SettingsError);
  EXPECT_THROW(LasshKeyFromSettings(platform::Settings()), SettingsError);
}

}  // namespace
}  // namespace kx::lassh
