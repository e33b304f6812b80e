// Loads arbitrary bytes as a LASSH database and looks up codes: each
// record's own code (found whenever the load saw the records in order), a
// code next to it, and a code text cut from the input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "digests/hex.h"
#include "lassh/brxLassh.h"
#include "lassh/fuzz/fuzz_key.h"
#include "tests/support/fuzz_check.h"

using kx::testing::Check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kx::lassh;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  LasshDatabase database;
  const LasshLoadReport report = database.Assign(bytes, kFuzzLasshKey);
  Check(report.records == database.RecordCount());
  Check(report.records * 17 + report.ignored_bytes == size);
  (void)LasshLoadProblems(report, "fuzz.rds");

  const auto records = database.records();
  // A few hundred lookups are plenty; all of them would make the run slow.
  const size_t step = records.size() / 256 + 1;
  for (size_t i = 0; i < records.size(); i += step) {
    std::string code = kx::digests::BytesToHexUpper(
        std::string_view(reinterpret_cast<const char*>(records[i].code.data()), 16));
    const auto status = database.Find(code);
    if (!report.first_out_of_order) Check(status.has_value());
    code[31] = code[31] == '0' ? '1' : '0';
    (void)database.Status(code);
  }
  (void)database.Status(bytes.substr(0, 32));
  return 0;
}
