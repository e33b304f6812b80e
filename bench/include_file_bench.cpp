// Include-file decoding: loading a container file of about 50 MB (decrypt,
// inflate, split into lines) in MB/s of file, and the cipher alone. Inputs
// are generated in a temporary folder and removed at exit.
#include <benchmark/benchmark.h>

#include <random>

#include "bench/bench_files.h"
#include "platform/file_system.h"
#include "rules/brxIncludeFile.h"
#include "rules/brxSapphire2.h"

namespace kx::bench {
namespace {

// Random letters and digits compress to about three quarters, so this much
// text gives a container file of about 50 MB.
constexpr size_t kTextSize = 66'000'000;
constexpr size_t kLineLength = 78;

rules::IncludeFileKeys BenchKeys() {
  return rules::IncludeFileKeys(std::string(40, '\x11'), std::string(40, '\x22'), 7, 0x5C);
}

struct ContainerInput {
  BenchFolder folder;
  std::string path;
  uint64_t file_size = 0;
  uint64_t text_size = 0;
};

void Build(ContainerInput& in) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::mt19937 random(7);
  std::vector<std::string> lines;
  std::string line;
  for (size_t total = 0; total < kTextSize; total += kLineLength + 2) {
    line.resize(kLineLength);
    for (char& c : line) c = kAlphabet[random() % (sizeof kAlphabet - 1)];
    lines.push_back(line);
  }
  in.path = in.folder.File("rules.rdi");
  const std::string bytes = rules::EncodeContainer(lines, BenchKeys());
  platform::WriteFileAtomic(in.path, bytes);
  in.file_size = bytes.size();
  in.text_size = lines.size() * (kLineLength + 2);
}

const ContainerInput& Container() {
  static ContainerInput input;
  static const bool built = (Build(input), true);
  (void)built;
  return input;
}

void BM_ContainerLoad(benchmark::State& state) {
  const ContainerInput& input = Container();
  const rules::IncludeFileKeys keys = BenchKeys();
  for (auto _ : state) {
    rules::TIncludeFile reader(keys);
    std::vector<std::string> lines;
    reader.LoadFromFile(input.path, lines);
    benchmark::DoNotOptimize(lines.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * input.file_size));
  state.counters["file_MB"] = static_cast<double>(input.file_size) / 1e6;
  state.counters["text_MB"] = static_cast<double>(input.text_size) / 1e6;
}
BENCHMARK(BM_ContainerLoad)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

void BM_DecryptBuffer(benchmark::State& state) {
  std::string data(4 << 20, 'x');
  rules::TSapphire cipher("bench pass phrase", "RIPEMD256", 0x5C);
  for (auto _ : state) {
    cipher.DecryptBuffer(data.data(), data.data(), data.size());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_DecryptBuffer)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kx::bench
