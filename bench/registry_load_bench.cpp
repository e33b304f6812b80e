// Loading the registry file: flat sibling keys below one key (the shape
// whose every new key used to be compared with all its siblings), as regedit
// text in memory and as the service's registry file. Each key is its key
// line and an empty line, about 85 bytes a key in UTF-16. The time is the
// load alone, not the store's destruction. Inputs are generated in a
// temporary folder and removed at exit.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <string>

#include "bench/bench_files.h"
#include "platform/file_system.h"
#include "platform/registry_store.h"

namespace kx::bench {
namespace {

// 8-bit regedit text: "REGEDIT4", then `keys` keys below one parent.
std::string FlatKeys(size_t keys) {
  std::string text = "REGEDIT4\r\n\r\n";
  char line[64];
  for (size_t i = 0; i < keys; ++i) {
    const int n =
        std::snprintf(line, sizeof line, "[HKEY_LOCAL_MACHINE\\SOFTWARE\\K%07zu]\r\n\r\n", i);
    text.append(line, static_cast<size_t>(n));
  }
  return text;
}

// The same text as regedit writes it: UTF-16LE with a byte-order mark.
std::string Wide(const std::string& text) {
  std::string wide = "\xFF\xFE";
  wide.reserve(2 + 2 * text.size());
  for (char c : text) {
    wide += c;
    wide += '\0';
  }
  return wide;
}

void BM_ApplyFlatKeys(benchmark::State& state) {
  const std::string text = Wide(FlatKeys(static_cast<size_t>(state.range(0))));
  for (auto _ : state) {
    auto store = platform::MemoryRegistryStore::FromText(text, 32);
    benchmark::DoNotOptimize(store.get());
    state.PauseTiming();
    store.reset();
    state.ResumeTiming();
  }
  state.counters["keys"] = static_cast<double>(state.range(0));
  state.counters["text_MB"] = static_cast<double>(text.size()) / 1e6;
}
BENCHMARK(BM_ApplyFlatKeys)
    ->Arg(25'000)
    ->Arg(100'000)
    ->Arg(400'000)
    ->Arg(1'000'000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The service's start: the registry file read and parsed. 1M keys in
// UTF-16 would pass the file's 64 MiB cap, so this file is 8-bit.
void BM_RegistryFileFlatKeys(benchmark::State& state) {
  BenchFolder folder;
  const std::string path = folder.File("registry.reg");
  const std::string text = FlatKeys(static_cast<size_t>(state.range(0)));
  platform::WriteFileAtomic(path, text);
  for (auto _ : state) {
    auto store = std::make_unique<platform::RegistryFileStore>(path, 32);
    if (store->load_error()) state.SkipWithError(store->load_error()->c_str());
    benchmark::DoNotOptimize(store.get());
    state.PauseTiming();
    store.reset();
    state.ResumeTiming();
  }
  state.counters["keys"] = static_cast<double>(state.range(0));
  state.counters["file_MB"] = static_cast<double>(text.size()) / 1e6;
}
BENCHMARK(BM_RegistryFileFlatKeys)->Arg(1'000'000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace kx::bench
