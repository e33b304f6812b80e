// lassh_fuzz_seeds FOLDER: writes small LASSH databases, scrambled with the
// fuzz target's key, into FOLDER/lassh_database_fuzz.
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "lassh/brxLassh.h"
#include "lassh/fuzz/fuzz_key.h"

int main(int argc, char** argv) {
  using namespace kx::lassh;
  if (argc != 2) {
    std::cerr << "usage: lassh_fuzz_seeds FOLDER\n";
    return 2;
  }
  const std::filesystem::path folder = std::filesystem::path(argv[1]) / "lassh_database_fuzz";
  // Creates missing parent folders too and accepts a folder that already exists, so the tool can
  // be run again.
  std::filesystem::create_directories(folder);
  std::vector<LasshRecord> records;
  for (uint8_t i = 0; i < 12; ++i) {
    LasshRecord record;
    for (size_t j = 0; j < record.code.size(); ++j) {
      // Wraps at a byte: record 7 starts with 7 * 37 = 259, stored as 3, so the codes are not
      // generated in ascending order.
      record.code[j] = static_cast<uint8_t>(i * 37 + j * 11);
    }
    record.status = static_cast<uint8_t>('0' + i % 3);
    records.push_back(record);
  }
  std::ofstream(folder / "twelve.rds", std::ios::binary)
      << EncodeLasshDatabase(records, kFuzzLasshKey);
  // One 17-byte record plus three stray bytes, to seed the loader's handling of a trailing
  // fragment.
  std::ofstream(folder / "one_and_a_bit.rds", std::ios::binary)
      << EncodeLasshDatabase({records[0]}, kFuzzLasshKey) + "xyz";
  return 0;
}
