// MD5 of a whole file (DigestFileMD5) in MB/s, on a 256 MiB file that is
// generated in a temporary folder and removed at exit. The file is read
// once before timing, so the figure is the page-cache case the whitelist
// lookups of a scan mostly meet. bench/digest.sh prints it beside OpenSSL's
// own MD5 speed.
#include <benchmark/benchmark.h>

#include "bench/bench_files.h"
#include "digests/digests.h"

namespace kx::bench {
namespace {

constexpr uint64_t kFileSize = uint64_t{256} << 20;

const std::string& DigestInput() {
  static BenchFolder folder;
  static const std::string path = [] {
    const std::string p = folder.File("digest-input.bin");
    WriteRandomFile(p, kFileSize);
    digests::DigestFileMD5(p);  // warm the page cache
    return p;
  }();
  return path;
}

void BM_DigestFileMD5(benchmark::State& state) {
  const std::string& path = DigestInput();
  for (auto _ : state) {
    benchmark::DoNotOptimize(digests::DigestFileMD5(path));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileSize));
}
BENCHMARK(BM_DigestFileMD5)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

// A scan's usual file is small: there the open, the two metadata reads and
// the close weigh as much as MD5, so this shows what each file costs beyond
// its bytes.
void BM_DigestSmallFile(benchmark::State& state) {
  static BenchFolder folder;
  static const std::string path = [] {
    const std::string p = folder.File("digest-small.bin");
    WriteRandomFile(p, 4096);
    return p;
  }();
  for (auto _ : state) benchmark::DoNotOptimize(digests::DigestFile(path));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_DigestSmallFile)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace kx::bench
