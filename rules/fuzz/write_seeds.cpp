// rules_fuzz_seeds FOLDER: writes the starting corpora of the binary rule
// database readers with the fuzz targets' keys: FOLDER/include_file_fuzz
// (a container and a line-form file) and FOLDER/hash_tree_fuzz (whitelists).
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "digests/digests.h"
#include "rules/brxHashTree.h"
#include "rules/brxIncludeFile.h"
#include "rules/fuzz/fuzz_keys.h"

int main(int argc, char** argv) {
  using namespace kx::rules;
  if (argc != 2) {
    std::cerr << "usage: rules_fuzz_seeds FOLDER\n";
    return 2;
  }
  const std::filesystem::path folder = argv[1];
  // Binary mode keeps the encoded bytes unchanged on platforms that translate line ends. The
  // stream is a temporary, so the file is flushed and closed before the next call.
  auto write = [&](const std::string& target, const std::string& name, const std::string& bytes) {
    std::filesystem::create_directories(folder / target);
    std::ofstream(folder / target / name, std::ios::binary) << bytes;
  };

  const IncludeFileKeys keys = fuzz::FuzzIncludeFileKeys();
  const std::vector<std::string> lines = {
      ":: Example product|x",
      "// {Cat:Spyware}",
      "// {Det:author,2008-01-31}",
      R"(File:"Example","<$WINDIR>\Malware.txt","filesize=182,md5=83C36C493D7A254F9DE2ED63B3F92548")",
      R"(0x00012345:NTFile:"Bad","<$SYSDIR>\bad.exe")",
      R"(HostRedirect:"*.ads.example",,"killlocal")",
  };
  write("include_file_fuzz", "container.rdi", EncodeContainer(lines, keys));
  // The copy keeps the marks added below out of `lines`, which the container seed has already
  // encoded. Only the three rule lines, indexes 3 to 5, get a mark; the header and the two
  // category and detection lines stay bare, so inserting a line above them means shifting these
  // indexes.
  std::vector<std::string> line_form = lines;
  line_form[3] = "##" + line_form[3];
  line_form[4] = "#%" + line_form[4];
  line_form[5] = "#%" + line_form[5];
  write("include_file_fuzz", "lines.rdi", EncodeLineForm(line_form, keys));

  std::vector<kx::digests::Md5Digest> digests;
  for (const char* text : {"", "a", "abc", "message digest", "notepad.exe", "kernel32.dll"}) {
    digests.push_back(kx::digests::DigestStringMD5(text));
  }
  write("hash_tree_fuzz", "six.rds", BuildHashTreeImage(digests, fuzz::FuzzHashTreeKey()));
  // With a single record the hash tree target has no neighbours to compare, so its order test
  // holds trivially and the lookup of that record must succeed.
  write("hash_tree_fuzz", "one.rds", BuildHashTreeImage({digests[0]}, fuzz::FuzzHashTreeKey()));
  return 0;
}
