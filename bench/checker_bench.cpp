// FindMatch on a clean 64 KiB file against generated rule databases of 10k,
// 100k and 1M rules: mostly "filesize=N,md5=..." with sizes spread over
// 1 KB .. 10 MB (one in ten thousand pinning 64 KiB), 5% with an md5 entry
// and no size, a product header every 50 rules. The check library is a fake
// that answers "no", so every scan visits all its candidates: the slowest
// case, a file that no rule detects. Counters: candidates asked per scan,
// bytes of rule lines plus index, and the process's resident memory after
// the load. A plain walk of every line is measured beside it for 10k and
// 100k rules.
#include <benchmark/benchmark.h>

#include <fstream>
#include <memory>
#include <random>
#include <string>

#include "bench/bench_files.h"
#include "digests/hex.h"
#include "platform/clock.h"
#include "platform/file_system.h"
#include "rules/advanced_check_library.h"
#include "rules/advanced_params.h"
#include "rules/vnqkFileScan.h"

namespace kx::rules {
namespace {

constexpr uint64_t kScannedSize = 64 * 1024;
constexpr uint64_t kSeed = 20240612;

class CountingLibrary final : public AdvancedCheckLibrary {
 public:
  bool HasAdvancedCheck() const override { return true; }
  bool HasAdvancedCheckEx() const override { return true; }
  bool AdvancedCheck(const std::string&, const std::string&) override { return Count(); }
  bool AdvancedCheckEx(const std::string&, const std::string&, uint8_t) override { return Count(); }
  uint64_t calls = 0;

 private:
  bool Count() {
    ++calls;
    return false;
  }
};

std::string RandomMd5(std::mt19937_64& random) {
  return digests::Int32ToHex(static_cast<uint32_t>(random())) +
         digests::Int32ToHex(static_cast<uint32_t>(random())) +
         digests::Int32ToHex(static_cast<uint32_t>(random())) +
         digests::Int32ToHex(static_cast<uint32_t>(random()));
}

void WriteRuleFile(const std::string& path, size_t rules) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::mt19937_64 random(kSeed);
  for (size_t i = 0; i < rules; ++i) {
    if (i % 50 == 0) out << ":: Product." << i / 50 << "\r\n";
    out << "File:\"<$FILE_DATA>\",\"<$WINDIR>\\mal" << i << ".exe\",\"";
    const uint64_t kind = random() % 10000;
    if (kind < 500) {
      out << "md5=" << RandomMd5(random);
    } else {
      const uint64_t size = kind == 500 ? kScannedSize : 1000 + random() % 10'000'000;
      out << "filesize=" << size << ",md5=" << RandomMd5(random);
    }
    out << "\"\r\n";
  }
  if (!out.flush()) throw std::runtime_error("cannot write " + path);
}

int64_t ResidentKiB() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) return std::stoll(line.substr(6));
  }
  return 0;
}

// One database at a time: the previous one is freed before the next loads,
// so the resident figure is about that database.
struct Database {
  size_t rules = 0;
  bench::BenchFolder folder;
  std::string scanned;
  std::unique_ptr<platform::FileSystem> fs = platform::NewNativeFileSystem();
  CountingLibrary* library = nullptr;
  std::unique_ptr<TVornakFileChecker> checker;
  int64_t resident_kib = 0;
};

Database& Load(size_t rules) {
  static std::unique_ptr<Database> current;
  if (current && current->rules == rules) return *current;
  current.reset();
  auto db = std::make_unique<Database>();
  db->rules = rules;
  std::filesystem::create_directories(db->folder.File("Includes"));
  WriteRuleFile(db->folder.File("Includes/rules.rdi"), rules);
  db->scanned = db->folder.File("scanned.bin");
  bench::WriteRandomFile(db->scanned, kScannedSize);

  FileCheckerOptions options;
  options.rule_mask = db->folder.File("Includes/*.rdi");
  auto library = std::make_unique<CountingLibrary>();
  db->library = library.get();
  options.library = std::move(library);
  options.write_counter = [](std::string_view, int32_t) {};
  options.expand_path = [](std::string_view text) { return std::string(text); };
  db->checker = std::make_unique<TVornakFileChecker>(
      *db->fs, platform::SystemClock(),
      IncludeFileKeys(std::string(40, '\x11'), std::string(40, '\x22'), 7, 0x20),
      std::string(16, '\x5A'), std::move(options));
  db->checker->SetScannerId(2);
  db->resident_kib = ResidentKiB();
  current = std::move(db);
  return *current;
}

void BM_FindMatch(benchmark::State& state) {
  Database& db = Load(static_cast<size_t>(state.range(0)));
  db.library->calls = 0;
  // The rule search alone, as a scan runs it once the file is digested.
  const auto rules = db.checker->CurrentRules();
  ScanSubject subject;
  subject.name = subject.native_path = db.scanned;
  subject.size = kScannedSize;
  for (auto _ : state) {
    benchmark::DoNotOptimize(db.checker->FindMatch(*rules, subject));
  }
  state.counters["candidates"] =
      static_cast<double>(db.library->calls) / static_cast<double>(state.iterations());
  state.counters["rules_MiB"] = static_cast<double>(rules->MemoryBytes()) / (1 << 20);
  state.counters["rss_MiB"] = static_cast<double>(db.resident_kib) / 1024;
}
BENCHMARK(BM_FindMatch)->Arg(10'000)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMicrosecond);

// Every line parsed and tested, as without the index.
void BM_PlainWalk(benchmark::State& state) {
  Database& db = Load(static_cast<size_t>(state.range(0)));
  const auto rules = db.checker->CurrentRules();
  const TAlternativeFileScanList& lines = rules->alternative_list;
  for (auto _ : state) {
    size_t asked = 0;
    for (size_t i = 0; i < lines.Count(); ++i) {
      TFileScanItem rule;
      if (lines[i].starts_with(":: ") || !rule.ParseRuleLine(lines[i])) continue;
      std::string parameters = rule.Parameter();
      if (!CheckFileSize(parameters, kScannedSize) || !HasContentParameter(parameters)) continue;
      asked += RunAdvancedCheck(db.library, 2, db.scanned, parameters) ? 0 : 1;
    }
    benchmark::DoNotOptimize(asked);
  }
}
BENCHMARK(BM_PlainWalk)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kx::rules
