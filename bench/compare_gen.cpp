// Inputs of bench/compare: a corpus of files and equivalent databases for
// the service and for clamd. Deterministic for a given seed.
//
//   compare_gen corpus DIR COUNT TOTAL_BYTES SEED > manifest
//       COUNT files of pseudo-random content whose sizes are log-uniform
//       (scaled so that they add up to about TOTAL_BYTES), plus the EICAR
//       test file. Prints one line per file: "CLASS SIZE MD5 PATH", CLASS
//       being "detected" (about one in ten, EICAR among them),
//       "whitelisted" (one in ten: in the whitelist and in the rules) or
//       "clean".
//   compare_gen big PATH BYTES SEED > manifest
//       One large file of pseudo-random content, "detected".
//   compare_gen rules N SEED OUT_PREFIX < manifest
//       N size+MD5 rules: every "detected" and "whitelisted" file of the
//       manifest, then random digests whose sizes follow the corpus's size
//       distribution. Writes OUT_PREFIX.txt (rule lines for kxtool rdi pack,
//       a product header every 100 rules) and OUT_PREFIX.hdb (clamd's
//       "md5:size:name", the same digests and sizes).
//   compare_gen whitelist N SEED OUT_PREFIX < manifest
//       The "whitelisted" digests of the manifest and random ones up to N:
//       OUT_PREFIX.md5 (one upper-case digest a line, for kxtool whitelist
//       build --digests) and OUT_PREFIX.fp (clamd's "md5:size:name").
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include "digests/ascii.h"
#include "digests/digests.h"
#include "digests/hex.h"

namespace {

// The standard anti-virus test file, 68 bytes.
constexpr char kEicar[] = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";

// Corpus sizes before scaling: log-uniform between these, a spread from
// small scripts to installers.
constexpr double kMinSize = 1024;
constexpr double kMaxSize = 8 * 1024 * 1024;

struct Entry {
  std::string cls;
  uint64_t size = 0;
  std::string md5;  // lower case
  std::string path;
};

int Usage() {
  std::cerr << "usage: compare_gen corpus DIR COUNT TOTAL_BYTES SEED\n"
               "       compare_gen big PATH BYTES SEED\n"
               "       compare_gen rules N SEED OUT_PREFIX < manifest\n"
               "       compare_gen whitelist N SEED OUT_PREFIX < manifest\n";
  return 2;
}

// Writes `size` pseudo-random bytes and returns their MD5 in hexadecimal.
std::string WriteRandomFile(const std::string& path, uint64_t size, std::mt19937_64& random) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  kx::digests::Md5 md5;
  std::string chunk;
  for (uint64_t done = 0; done < size;) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(size - done, 1 << 20));
    chunk.resize((n + 7) / 8 * 8);
    for (size_t i = 0; i < chunk.size(); i += 8) {
      const uint64_t word = random();
      for (size_t b = 0; b < 8; ++b) chunk[i + b] = static_cast<char>(word >> (8 * b));
    }
    out.write(chunk.data(), static_cast<std::streamsize>(n));
    md5.Update(std::string_view(chunk.data(), n));
    done += n;
  }
  if (!out.flush()) {
    std::cerr << "compare_gen: cannot write " << path << "\n";
    std::exit(1);
  }
  return kx::digests::DigestToHex(md5.Finish());
}

// Log-uniform sizes scaled to add up to `total`.
std::vector<uint64_t> CorpusSizes(size_t count, uint64_t total, std::mt19937_64& random) {
  std::uniform_real_distribution<double> exponent(std::log(kMinSize), std::log(kMaxSize));
  std::vector<double> raw(count);
  double sum = 0;
  for (double& size : raw) sum += size = std::exp(exponent(random));
  std::vector<uint64_t> sizes;
  for (double size : raw) sizes.push_back(std::max<uint64_t>(1, std::llround(size * total / sum)));
  return sizes;
}

std::vector<Entry> ReadManifest() {
  std::vector<Entry> entries;
  Entry e;
  while (std::cin >> e.cls >> e.size >> e.md5 && std::getline(std::cin >> std::ws, e.path)) {
    entries.push_back(e);
  }
  return entries;
}

std::string RandomMd5(std::mt19937_64& random) {
  std::string digest(16, '\0');
  for (char& c : digest) c = static_cast<char>(random());
  return kx::digests::BytesToHexLower(digest);
}

int Corpus(const std::string& dir, size_t count, uint64_t total, uint64_t seed) {
  std::mt19937_64 random(seed);
  const std::vector<uint64_t> sizes = CorpusSizes(count, total, random);
  for (size_t i = 0; i < count; ++i) {
    const char* cls = i % 10 == 3 ? "detected" : i % 10 == 7 ? "whitelisted" : "clean";
    char name[64];
    std::snprintf(name, sizeof name, "/f%05zu.bin", i);
    const std::string path = dir + name;
    std::cout << cls << ' ' << sizes[i] << ' ' << WriteRandomFile(path, sizes[i], random) << ' '
              << path << '\n';
  }
  const std::string eicar = dir + "/eicar.com";
  std::ofstream(eicar, std::ios::binary) << kEicar;
  std::cout << "detected " << sizeof kEicar - 1 << ' '
            << kx::digests::DigestToHex(kx::digests::DigestStringMD5(kEicar)) << ' ' << eicar
            << '\n';
  return 0;
}

int Big(const std::string& path, uint64_t bytes, uint64_t seed) {
  std::mt19937_64 random(seed);
  std::cout << "detected " << bytes << ' ' << WriteRandomFile(path, bytes, random) << ' ' << path
            << '\n';
  return 0;
}

int Rules(size_t n, uint64_t seed, const std::string& prefix) {
  const std::vector<Entry> manifest = ReadManifest();
  std::vector<uint64_t> corpus_sizes;
  for (const Entry& e : manifest) corpus_sizes.push_back(e.size);
  std::mt19937_64 random(seed);
  std::ofstream rules(prefix + ".txt", std::ios::binary | std::ios::trunc);
  std::ofstream hdb(prefix + ".hdb", std::ios::binary | std::ios::trunc);
  size_t written = 0;
  auto add = [&](uint64_t size, const std::string& md5) {
    if (written % 100 == 0) rules << ":: Bench.Family" << written / 100 << "\r\n";
    rules << "File:\"Bench.Trojan." << written << "\",\"<$WINDIR>\\bench" << written
          << ".exe\",\"filesize=" << size << ",md5=" << kx::digests::AsciiUpper(md5) << "\"\r\n";
    hdb << md5 << ':' << size << ":Bench.Trojan." << written << '\n';
    ++written;
  };
  for (const Entry& e : manifest) {
    if (e.cls != "clean" && written < n) add(e.size, e.md5);
  }
  // The other rules' sizes are drawn from the corpus's, so that scanned
  // files meet as many same-size candidates as the database's density
  // gives.
  std::uniform_int_distribution<size_t> pick(0, corpus_sizes.empty() ? 0 : corpus_sizes.size() - 1);
  std::uniform_real_distribution<double> exponent(std::log(kMinSize), std::log(kMaxSize));
  while (written < n) {
    const uint64_t size = corpus_sizes.empty() ? static_cast<uint64_t>(std::exp(exponent(random)))
                                               : corpus_sizes[pick(random)];
    // Jitter within a tenth keeps the sizes spread like the corpus's
    // without repeating exactly the corpus files' sizes.
    const uint64_t jitter = size / 10 + 1;
    const uint64_t drawn = size - jitter / 2 + random() % jitter;
    add(std::max<uint64_t>(drawn, 1), RandomMd5(random));
  }
  return rules && hdb ? 0 : 1;
}

int Whitelist(size_t n, uint64_t seed, const std::string& prefix) {
  const std::vector<Entry> manifest = ReadManifest();
  std::mt19937_64 random(seed);
  std::ofstream md5s(prefix + ".md5", std::ios::binary | std::ios::trunc);
  std::ofstream fp(prefix + ".fp", std::ios::binary | std::ios::trunc);
  size_t written = 0;
  auto add = [&](uint64_t size, const std::string& md5) {
    md5s << kx::digests::AsciiUpper(md5) << '\n';
    fp << md5 << ':' << size << ":Bench.Good." << written << '\n';
    ++written;
  };
  for (const Entry& e : manifest) {
    if (e.cls == "whitelisted" && written < n) add(e.size, e.md5);
  }
  while (written < n) add(1000 + random() % 1000000, RandomMd5(random));
  return md5s && fp ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 5 && args[0] == "corpus") {
    return Corpus(args[1], std::stoul(args[2]), std::stoull(args[3]), std::stoull(args[4]));
  }
  if (args.size() == 4 && args[0] == "big") {
    return Big(args[1], std::stoull(args[2]), std::stoull(args[3]));
  }
  if (args.size() == 4 && args[0] == "rules") {
    return Rules(std::stoul(args[1]), std::stoull(args[2]), args[3]);
  }
  if (args.size() == 4 && args[0] == "whitelist") {
    return Whitelist(std::stoul(args[1]), std::stoull(args[2]), args[3]);
  }
  return Usage();
}
