// Compare rules and file masks: the wildcard match on patterns with many
// stars (exponential in the plain recursive form), the hot per-rule cases,
// and one folder of many files listed by plain and prefixed masks.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "matching/file_masks.h"
#include "matching/regex.h"
#include "matching/utStringCompare.h"
#include "platform/file_system.h"
#include "tests/support/fake_file_system.h"

namespace kx::matching {
namespace {

// "*a*a*...*a*b" against a run of "a" without "b": every star has to try
// every split before the match fails.
void BM_WildcardManyStars(benchmark::State& state) {
  const int stars = static_cast<int>(state.range(0));
  const std::string text(static_cast<size_t>(state.range(1)), 'a');
  std::string pattern;
  for (int i = 0; i < stars; ++i) pattern += "*a";
  pattern += "*b";
  for (auto _ : state) {
    benchmark::DoNotOptimize(MatchesWildcard(text, pattern, state.range(2) != 0));
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_WildcardManyStars)
    ->ArgNames({"stars", "text", "ignore_case"})
    ->Args({4, 260, 0})
    ->Args({16, 260, 0})
    ->Args({64, 260, 0})
    ->Args({64, 260, 1})
    ->Args({16, 4096, 0});

// What a scan does per rule: a file-name pattern against a full path.
void BM_WildcardPath(benchmark::State& state) {
  const std::string path = "C:\\Program Files (x86)\\Vendor\\Product 7\\bin\\helper-x64.dll";
  const char* pattern = state.range(0) == 0 ? "*\\BIN\\*.DLL" : "*PRODUCT?7*";
  for (auto _ : state) benchmark::DoNotOptimize(MatchesWildcard(path, pattern, true));
}
BENCHMARK(BM_WildcardPath)->ArgName("star_word_star")->Arg(0)->Arg(1);

void BM_BoyerMooreContains(benchmark::State& state) {
  std::string text(64 * 1024, 'x');
  text.replace(text.size() - 16, 12, "needle-found");
  const bool ignore_case = state.range(0) != 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(BoyerMooreContains(text, "NEEDLE-FOUND", ignore_case));
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_BoyerMooreContains)->ArgName("ignore_case")->Arg(0)->Arg(1);

// A cached expression: the cost per search once compiled.
void BM_RegexCached(benchmark::State& state) {
  const std::string host = "tracker.ads42.example.net";
  for (auto _ : state) {
    benchmark::DoNotOptimize(MatchesPattern(host, "<regexpr>ads[0-9]+\\.example\\.(com|net)$", true,
                                            CompareKind::kWildcard));
  }
}
BENCHMARK(BM_RegexCached)->Threads(1)->Threads(2);

std::vector<platform::DirEntry> ManyEntries(int count) {
  std::vector<platform::DirEntry> entries;
  for (int i = 0; i < count; ++i) {
    entries.push_back(
        {"rule-file-" + std::to_string(i) + (i % 10 == 0 ? ".rdi" : ".dat"), false, 1});
  }
  return entries;
}

// One folder held in memory, so the figures show the matching alone.
const char* const kMasks[] = {
    "C:\\KX\\Includes\\*.rdi",
    "<wc>C:\\KX\\Includes\\*.rdi",
    "<substr>C:\\KX\\Includes\\rule-file-1",
    "<regexpr>C:\\\\KX\\\\Includes\\\\rule-file-[0-9]+0\\.rdi$",
};

void BM_ListFolderInMemory(benchmark::State& state) {
  testing::FakeFileSystem fs;
  fs.record_listings = false;  // a list that grows with every iteration
  fs.AddFolder("C:\\KX\\Includes\\", ManyEntries(static_cast<int>(state.range(1))));
  const char* mask = kMasks[state.range(0)];
  state.SetLabel(mask);
  for (auto _ : state) benchmark::DoNotOptimize(FindFilesByMask(fs, mask));
  state.SetItemsProcessed(state.iterations() * state.range(1));
}
BENCHMARK(BM_ListFolderInMemory)
    ->ArgNames({"mask", "entries"})
    ->ArgsProduct({{0, 1, 2, 3}, {10000}});

// The same on disk through the native file layer (listing and a stat per
// entry included).
class DiskFolder {
 public:
  explicit DiskFolder(int count) {
    path_ = std::filesystem::temp_directory_path() /
            ("kx-matching-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(path_);
    for (const platform::DirEntry& entry : ManyEntries(count)) std::ofstream(path_ / entry.name);
  }
  ~DiskFolder() { std::filesystem::remove_all(path_); }
  std::string folder() const { return path_.string() + "/"; }

 private:
  std::filesystem::path path_;
};

void BM_ListFolderOnDisk(benchmark::State& state) {
  static const DiskFolder disk(10000);
  const auto fs = platform::NewNativeFileSystem();
  const std::string mask = (state.range(0) == 0 ? "" : "<wc>") + disk.folder() + "*.rdi";
  state.SetLabel(state.range(0) == 0 ? "plain" : "<wc>");
  for (auto _ : state) benchmark::DoNotOptimize(FindFilesByMask(*fs, mask));
  state.SetItemsProcessed(state.iterations() * 10000);
}
BENCHMARK(BM_ListFolderOnDisk)->ArgName("prefixed")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kx::matching

BENCHMARK_MAIN();
