// pe_fuzz_seeds FOLDER: writes a few small executables into FOLDER as the
// fuzzer's starting corpus: plain, with exports, with resources and a
// version block, signed, and a PE32+ image.
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include "advcheck/test_pe_writer.h"

int main(int argc, char** argv) {
  using namespace kx::advcheck::testpe;
  if (argc != 2) {
    std::cerr << "usage: pe_fuzz_seeds FOLDER\n";
    return 2;
  }
  const std::filesystem::path folder = argv[1];
  std::filesystem::create_directories(folder);
  auto write = [&](const std::string& name, const std::string& bytes) {
    std::ofstream(folder / name, std::ios::binary) << bytes;
  };

  TestPeWriter plain;
  plain.sections.push_back({".text", std::string(64, '\x90'), 0x60000020});
  write("plain.exe", plain.Build());

  TestPeWriter full = plain;
  full.sections.push_back({".data", "some data", 0xC0000040});
  full.exports = {"Alpha", "Beta", "Gamma"};
  full.resources = {{{16, ""},
                     {1, ""},
                     BuildVersionInfo({{"CompanyName", "Example"}, {"FileVersion", "1.2.3.4"}})},
                    {{2, ""}, {0, "LOGO"}, "BM bitmap bytes"},
                    {{0, "CUSTOM"}, {7, ""}, "custom"}};
  write("full.dll", full.Build());

  TestPeWriter signed_pe = plain;
  signed_pe.certificate = SignedPkcs7({{"CN", "Seed Signer"}, {"O", "Seed"}}, "content");
  write("signed.exe", signed_pe.Build());

  TestPeWriter wide = full;
  wide.pe32_plus = true;
  write("wide.dll", wide.Build());
  return 0;
}
