// The digest store's cost: bytes on disk per entry (1,000,000 entries, the
// inodes of a generated tree), a lookup, and the first scan of 20,000 small
// files through FileDigestCache with the store and without it.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "digests/digest_store.h"
#include "digests/file_digest_cache.h"

namespace kx::digests {
namespace {

namespace fs = std::filesystem;

std::string Scratch(const std::string& name) {
  const fs::path dir = fs::temp_directory_path() / ("kx-store-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  return (dir / name).string();
}

std::unique_ptr<DigestStore> OpenStore(const std::string& path, uint64_t max_bytes) {
  DigestStoreOptions options;
  options.path = path;
  options.max_bytes = max_bytes;
  options.file_system_id = [](const std::string&, uint64_t) { return std::string("bench"); };
  std::string warning, error;
  return DigestStore::Open(options, warning, error);
}

// Files of one tree: inodes mostly rising, as a file system hands them out
// to files made one after another, with gaps.
FileVersion VersionOf(uint64_t i, std::mt19937_64& random) {
  return FileVersion{2049, 1000000 + i * 3 + random() % 3, 1000 + random() % 100000,
                     int64_t{1700000000000000000} + static_cast<int64_t>(random() % 1000000000000),
                     int64_t{1700000000000000000} + static_cast<int64_t>(random() % 1000000000000)};
}

void BM_StoreMillionEntries(benchmark::State& state) {
  constexpr uint64_t kEntries = 1000000;
  for (auto _ : state) {
    const std::string path = Scratch("million");
    fs::remove(path);
    auto store = OpenStore(path, uint64_t{1} << 30);
    std::mt19937_64 random(1);
    Md5Digest md5{};
    for (uint64_t i = 0; i < kEntries; ++i) {
      md5[0] = static_cast<uint8_t>(i);
      store->Remember("/x", VersionOf(i, random), md5, int64_t{1} << 62);
      // Faster than any scan: let the writer keep up, or entries beyond its
      // queue are not stored.
      if (i % 50000 == 0) store->Flush();
    }
    store->Flush();
    state.counters["entries"] = static_cast<double>(store->entries());
    store.reset();
    const auto bytes = fs::file_size(path);
    state.counters["MB_on_disk"] = static_cast<double>(bytes) / 1e6;
    state.counters["bytes_per_entry"] = static_cast<double>(bytes) / kEntries;
    fs::remove(path);
    fs::remove(path + "-lock");
  }
}
BENCHMARK(BM_StoreMillionEntries)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_StoreFind(benchmark::State& state) {
  const std::string path = Scratch("find");
  fs::remove(path);
  auto store = OpenStore(path, uint64_t{1} << 28);
  std::mt19937_64 random(2);
  std::vector<FileVersion> versions;
  for (uint64_t i = 0; i < 100000; ++i) versions.push_back(VersionOf(i, random));
  for (const FileVersion& v : versions) store->Remember("/x", v, Md5Digest{}, int64_t{1} << 62);
  store->Flush();
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(store->Find("/x", versions[i++ % versions.size()]));
  }
  store.reset();
  fs::remove(path);
  fs::remove(path + "-lock");
}
BENCHMARK(BM_StoreFind);

// The first scan of a tree of small files (in the page cache): the digest
// cache alone, and with the store behind it (range(0) = 1).
void BM_FirstScan(benchmark::State& state) {
  constexpr int kFiles = 20000;
  const std::string tree = Scratch("tree");
  if (!fs::exists(tree + "/f0")) {
    fs::create_directories(tree);
    for (int i = 0; i < kFiles; ++i) std::ofstream(tree + "/f" + std::to_string(i)) << "x" << i;
    ::sleep(3);  // settled: the cache remembers them
  }
  for (auto _ : state) {
    state.PauseTiming();
    const std::string path = Scratch("scan");
    fs::remove(path);
    std::shared_ptr<DigestStore> store;
    if (state.range(0) == 1) store = OpenStore(path, uint64_t{1} << 28);
    auto cache = std::make_unique<FileDigestCache>(kFiles, store);
    state.ResumeTiming();
    for (int i = 0; i < kFiles; ++i) {
      benchmark::DoNotOptimize(cache->Digest(tree + "/f" + std::to_string(i)));
    }
    cache.reset();
    store.reset();  // its last commit counts
    state.PauseTiming();
    fs::remove(path);
    fs::remove(path + "-lock");
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kFiles);
}
BENCHMARK(BM_FirstScan)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
}  // namespace kx::digests
