// Whitelist lookups on a hash tree file of 10 million records, the size of a
// large operating-system whitelist, plus the load of that file and the
// splitting of a typical rule line.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "digests/ascii.h"
#include "digests/digests.h"
#include "rules/brxHashTree.h"
#include "rules/comma_text.h"

namespace kx::rules {
namespace {

constexpr size_t kRecords = 10'000'000;
constexpr size_t kQueries = 1 << 16;  // power of two: queries are picked with a mask
constexpr uint64_t kSeed = 20240611;
const std::string kKey("\x5A\x01\xFF\x80\x3C\x11\x22\x33\x44\x55\x66\x77\x88\x99\xAA\xBB", 16);

digests::Md5Digest NextDigest(std::mt19937_64& random) {
  digests::Md5Digest digest;
  const uint64_t high = random(), low = random();
  for (size_t j = 0; j < 8; ++j) {
    digest[j] = static_cast<uint8_t>(high >> (8 * j));
    digest[8 + j] = static_cast<uint8_t>(low >> (8 * j));
  }
  return digest;
}

// The generated file, its loaded finder and the query texts, built on first
// use; the temporary folder goes at process exit.
class Whitelist {
 public:
  static Whitelist& Get() {
    static Whitelist whitelist;
    return whitelist;
  }
  ~Whitelist() {
    std::error_code ec;
    std::filesystem::remove_all(folder_, ec);
  }

  const std::string& path() const { return path_; }
  const THashFinder& finder() const { return finder_; }
  const std::vector<std::string>& listed() const { return listed_; }
  const std::vector<std::string>& strangers() const { return strangers_; }

 private:
  Whitelist() : finder_(kKey) {
    std::string pattern = (std::filesystem::temp_directory_path() / "kxbench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    folder_ = pattern;
    path_ = folder_ + "/PosOS.rds";

    std::mt19937_64 random(kSeed);
    std::vector<digests::Md5Digest> digests(kRecords);
    for (auto& digest : digests) digest = NextDigest(random);
    // Listed digests spread over the whole file, as upper-case text like the
    // checker passes.
    for (size_t i = 0; listed_.size() < kQueries; i += kRecords / kQueries) {
      listed_.push_back(digests::AsciiUpper(digests::DigestToHex(digests[i])));
    }
    WriteHashTreeFile(path_, std::move(digests), kKey);
    // Random digests are not listed but for a 2^-100 chance.
    for (size_t i = 0; i < kQueries; ++i) {
      strangers_.push_back(digests::AsciiUpper(digests::DigestToHex(NextDigest(random))));
    }
    finder_.LoadHashFile(path_);
  }

  std::string folder_;
  std::string path_;
  THashFinder finder_;
  std::vector<std::string> listed_;
  std::vector<std::string> strangers_;
};

void Lookups(benchmark::State& state, const std::vector<std::string>& queries, bool expected) {
  const THashFinder& finder = Whitelist::Get().finder();
  size_t i = 0;
  for (auto _ : state) {
    const bool found = finder.ContainsDigest(queries[i++ & (kQueries - 1)]);
    if (found != expected) {
      state.SkipWithError("wrong answer");
      break;
    }
    benchmark::DoNotOptimize(found);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  state.counters["records"] = benchmark::Counter(static_cast<double>(finder.RecordCount()),
                                                 benchmark::Counter::kAvgThreads);
}

void BM_WhitelistLookupListed(benchmark::State& state) {
  Lookups(state, Whitelist::Get().listed(), true);
}
BENCHMARK(BM_WhitelistLookupListed)->ThreadRange(1, 2);

void BM_WhitelistLookupNotListed(benchmark::State& state) {
  Lookups(state, Whitelist::Get().strangers(), false);
}
BENCHMARK(BM_WhitelistLookupNotListed)->ThreadRange(1, 2);

// Reading the 160 MB file into a fresh finder (from the page cache).
void BM_WhitelistLoad(benchmark::State& state) {
  const std::string& path = Whitelist::Get().path();
  for (auto _ : state) {
    THashFinder finder(kKey);
    finder.LoadHashFile(path);
    benchmark::DoNotOptimize(finder.RecordCount());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(kRecords * kHashTreeRecordSize));
}
BENCHMARK(BM_WhitelistLoad)->Unit(benchmark::kMillisecond)->Iterations(5);

// The field text of a typical file rule, then its parameter list.
void BM_SplitRuleLine(benchmark::State& state) {
  const std::string fields =
      R"("<$FILE_DATA>","<$WINDIR>\system32\Malware.dll","filesize>100,filesize<200,md5=83C36C493D7A254F9DE2ED63B3F92548")";
  for (auto _ : state) {
    auto split = SplitCommaText(fields);
    auto parameters = SplitCommaText(split[2]);
    benchmark::DoNotOptimize(parameters.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_SplitRuleLine);

}  // namespace
}  // namespace kx::rules

BENCHMARK_MAIN();
