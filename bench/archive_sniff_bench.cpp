// What opening archives adds to the scan of a file that is no archive: the
// sniff of its first bytes from an open descriptor (one read of 512 bytes,
// and a second of 5 at the ISO 9660 offset for files that long), and the
// whole ArchiveWalker::Walk call that comes back at once for such a file.
// The files are random bytes in the page cache, 100 bytes (the second read
// spared) and 1 MiB. The walk of a small zip is shown beside them for scale.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <fstream>

#include "archives/archive_walker.h"
#include "archives/sniff.h"
#include "archives/test_archive_writer.h"
#include "bench/bench_files.h"
#include "digests/unique_fd.h"

namespace kx::bench {
namespace {

const std::string& Input(int64_t size) {
  static BenchFolder folder;
  static const std::string small = [] {
    const std::string p = folder.File("small.bin");
    WriteRandomFile(p, 100);
    return p;
  }();
  static const std::string large = [] {
    const std::string p = folder.File("large.bin");
    WriteRandomFile(p, 1 << 20);
    return p;
  }();
  return size <= 100 ? small : large;
}

void BM_SniffNoArchive(benchmark::State& state) {
  digests::UniqueFd fd(::open(Input(state.range(0)).c_str(), O_RDONLY | O_CLOEXEC));
  for (auto _ : state) {
    benchmark::DoNotOptimize(archives::SniffDescriptor(fd.get()));
  }
}
BENCHMARK(BM_SniffNoArchive)->Arg(100)->Arg(1 << 20)->Unit(benchmark::kMicrosecond);

void BM_WalkNoArchive(benchmark::State& state) {
  digests::UniqueFd fd(::open(Input(state.range(0)).c_str(), O_RDONLY | O_CLOEXEC));
  const archives::ArchiveWalker walker(archives::ArchiveLimits{}, {"ZIP", "JAR"});
  const archives::Visitor visit = [](const archives::Member&) {
    return archives::VisitAnswer::kContinue;
  };
  const archives::NotScannedReport report = [](const archives::NotScanned&) {};
  for (auto _ : state) {
    benchmark::DoNotOptimize(walker.Walk(fd.get(), "/srv/files/setup.exe", visit, report));
  }
}
BENCHMARK(BM_WalkNoArchive)->Arg(100)->Arg(1 << 20)->Unit(benchmark::kMicrosecond);

// For scale: a zip of two small members, walked whole.
void BM_WalkSmallZip(benchmark::State& state) {
  static BenchFolder folder;
  const std::string path = folder.File("small.zip");
  {
    const std::string zip = archives::testing::WriteTestArchive(
        "zip", "", {{"readme.txt", "hello\n"}, {"eicar.com", archives::testing::kEicar}});
    std::ofstream(path, std::ios::binary) << zip;
  }
  digests::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  const archives::ArchiveWalker walker(archives::ArchiveLimits{});
  const archives::Visitor visit = [](const archives::Member&) {
    return archives::VisitAnswer::kContinue;
  };
  const archives::NotScannedReport report = [](const archives::NotScanned&) {};
  for (auto _ : state) {
    benchmark::DoNotOptimize(walker.Walk(fd.get(), path, visit, report));
  }
}
BENCHMARK(BM_WalkSmallZip)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace kx::bench
