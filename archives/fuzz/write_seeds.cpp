// archives_fuzz_seeds FOLDER: writes the starting corpus of the archive walk
// target, FOLDER/archive_walk_fuzz: one small archive of each format the
// walker reads and libarchive can write, a nested one, an encrypted one,
// gzip streams whose content ends like a zip, and hand-made cpio forms.
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "archives/test_archive_writer.h"

int main(int argc, char** argv) {
  using namespace kx::archives::testing;
  if (argc != 2) {
    std::cerr << "usage: archives_fuzz_seeds FOLDER\n";
    return 2;
  }
  const std::filesystem::path folder = std::filesystem::path(argv[1]) / "archive_walk_fuzz";
  std::filesystem::create_directories(folder);
  auto write = [&](const std::string& name, const std::string& bytes) {
    std::ofstream(folder / name, std::ios::binary) << bytes;
  };

  const std::vector<TestEntry> entries = {{"dir", "", TestEntry::Type::kDirectory},
                                          {"dir/a.txt", "hello, world\n"},
                                          {"link", "dir/a.txt", TestEntry::Type::kSymlink},
                                          {"eicar.com", kEicar}};
  struct Seed {
    const char* name;
    const char* format;
    const char* filter;
  };
  for (const Seed& s :
       {Seed{"x.zip", "zip", ""}, Seed{"x.tar", "ustar", ""}, Seed{"x.gnu.tar", "gnutar", ""},
        Seed{"x.pax.tar", "pax", ""}, Seed{"x.v7.tar", "v7tar", ""},
        Seed{"x.tar.gz", "ustar", "gzip"}, Seed{"x.tar.bz2", "ustar", "bzip2"},
        Seed{"x.tar.xz", "ustar", "xz"}, Seed{"x.tar.zst", "ustar", "zstd"},
        Seed{"x.7z", "7zip", ""}, Seed{"x.cpio", "odc", ""}, Seed{"x.newc.cpio", "newc", ""},
        Seed{"x.iso", "iso9660", ""}}) {
    write(s.name, WriteTestArchive(s.format, s.filter, entries));
  }
  write("x.gz", WriteTestArchive("raw", "gzip", {{"data", kEicar}}));
  write("x.xz", WriteTestArchive("raw", "xz", {{"data", kEicar}}));
  const std::string inner = WriteTestArchive("zip", "", {{"eicar.com", kEicar}});
  // Gzip streams whose content a reader that could seek might take for a
  // zip by its end: the gzip filter's reader cannot.
  write("zip-tail.gz", WriteTestArchive("raw", "gzip",
                                        {{"data", "text\n" + std::string("PK\x05\x06", 4) +
                                                      std::string(18, '\0')}}));
  write("stub-zip.gz", WriteTestArchive("raw", "gzip", {{"data", "stub\n" + inner}}));
  write("nested.zip", WriteTestArchive("zip", "", {{"inner.zip", inner}, {"b.txt", "b"}}));
  TestArchiveOptions stored;
  stored.options = "zip:compression=store";
  write("stored.zip", WriteTestArchive("zip", "", entries, stored));
  TestArchiveOptions encrypted;
  encrypted.options = "zip:encryption=zipcrypt";
  encrypted.passphrase = "secret";
  write("encrypted.zip", WriteTestArchive("zip", "", {{"a.txt", "hidden"}}, encrypted));
  write("x.bin.cpio", WriteHandCpio(HandCpio::kBinaryLittleEndian, entries));
  write("x.bin-be.cpio", WriteHandCpio(HandCpio::kBinaryBigEndian, entries));
  write("modeless.cpio", WriteHandCpio(HandCpio::kNewc, {{"eicar.com", kEicar}}, 0644));
  write("empty.gz", WriteTestArchive("raw", "gzip", {{"data", ""}}));
  return 0;
}
