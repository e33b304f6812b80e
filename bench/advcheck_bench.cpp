// A scan tries every rule on one file: 1,000 md5 rules on one 10 MB file
// through the check library's evaluator should cost about one MD5 of the
// file, since the digest is computed once and kept. BM_OneMd5 is that one
// digest; BM_ThousandMd5Rules starts each iteration with an empty cache (the
// first scan of a file), BM_ThousandMd5RulesKnownFile keeps it (the same
// file scanned again, unchanged), BM_ThousandMd5RulesDigestGiven hands each
// check the digest. The file is read once before timing, so
// the figures are the page-cache case.
#include <benchmark/benchmark.h>

#include <optional>
#include <string>
#include <vector>

#include "advcheck/evaluator.h"
#include "advcheck/file_facts.h"
#include "advcheck/trace.h"
#include "bench/bench_files.h"
#include "digests/digests.h"
#include "platform/clock.h"

namespace kx::bench {
namespace {

constexpr uint64_t kFileSize = uint64_t{10} << 20;
constexpr int kRules = 1000;

const std::string& InputFile() {
  static BenchFolder folder;
  static const std::string path = [] {
    const std::string p = folder.File("advcheck-input.bin");
    WriteRandomFile(p, kFileSize);
    digests::DigestFileMD5(p);  // warm the page cache
    return p;
  }();
  return path;
}

// 999 lists whose digest differs from the file's, then the matching one.
const std::vector<std::string>& RuleLists() {
  static const std::vector<std::string> lists = [] {
    std::vector<std::string> out;
    for (int i = 0; i < kRules - 1; ++i) {
      out.push_back("md5=" + digests::DigestToHex(digests::DigestStringMD5(std::to_string(i))));
    }
    out.push_back("md5=" + digests::DigestToHex(digests::DigestFileMD5(InputFile())));
    return out;
  }();
  return lists;
}

void RunRules(advcheck::Evaluator& evaluator, benchmark::State& state) {
  int matches = 0;
  for (const std::string& list : RuleLists()) matches += evaluator.Check(InputFile(), list, 2);
  if (matches != 1) state.SkipWithError("expected exactly one matching rule");
}

void BM_OneMd5(benchmark::State& state) {
  const std::string& path = InputFile();
  for (auto _ : state) benchmark::DoNotOptimize(digests::DigestFileMD5(path));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileSize));
}
BENCHMARK(BM_OneMd5)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ThousandMd5Rules(benchmark::State& state) {
  RuleLists();
  advcheck::Trace trace(false);
  for (auto _ : state) {
    advcheck::FileFactsCache cache;
    advcheck::Evaluator evaluator(cache, platform::SystemClock(), trace);
    RunRules(evaluator, state);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileSize));
}
BENCHMARK(BM_ThousandMd5Rules)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ThousandMd5RulesKnownFile(benchmark::State& state) {
  advcheck::Trace trace(false);
  advcheck::FileFactsCache cache;
  advcheck::Evaluator evaluator(cache, platform::SystemClock(), trace);
  RunRules(evaluator, state);  // the first scan, untimed
  for (auto _ : state) RunRules(evaluator, state);
}
BENCHMARK(BM_ThousandMd5RulesKnownFile)->Unit(benchmark::kMillisecond)->UseRealTime();

// The service's way: the caller hands the digest it computed over with
// every check (AdvancedCheckExWithMd5), so no check reads the file; what is
// left is the cost of a check itself, about that of each candidate rule of
// a scan.
void BM_ThousandMd5RulesDigestGiven(benchmark::State& state) {
  RuleLists();
  advcheck::Trace trace(false);
  advcheck::FileFactsCache cache;
  advcheck::Evaluator evaluator(cache, platform::SystemClock(), trace);
  const std::optional<digests::Md5Digest> md5 = digests::DigestFileMD5(InputFile());
  for (auto _ : state) {
    int matches = 0;
    for (const std::string& list : RuleLists()) {
      matches += evaluator.Check(InputFile(), list, 2, md5);
    }
    if (matches != 1) state.SkipWithError("expected exactly one matching rule");
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kRules));
}
BENCHMARK(BM_ThousandMd5RulesDigestGiven)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace kx::bench
