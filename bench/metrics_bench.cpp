// What counting adds to one scan: the request, the scan meter with its
// reply read for verdict, product and skipped members, and the size, as
// the service does for each asscan; at 1 and 8 threads on the same
// counters. And one render of the whole text (a scrape). bench/metrics.sh
// prints these beside the service's figures with and without the counters.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "web/metrics.h"

namespace {

namespace metrics = kx::web::metrics;

const std::string kClean =
    "result=0\r\nstatus=clean\r\nfilename=/srv/share/some/file.bin\r\nscantook=0.000\r\n";
const std::string kInfected =
    "result=1\r\nstatus=infected\r\nfilename=/srv/share/eicar.com\r\nproduct=Eicar-Test\r\n"
    "scantook=0.000\r\n";

void CountOneScan(benchmark::State& state, const std::string& reply) {
  for (auto _ : state) {
    {
      metrics::ScanMeter meter;
      metrics::CountSubjectSize(123456);
      meter.Answered(reply);
    }
    metrics::CountRequest("/asscan?filename=/srv/share/some/file.bin", 200);
  }
}

void BM_CleanScan(benchmark::State& state) { CountOneScan(state, kClean); }
void BM_InfectedScan(benchmark::State& state) { CountOneScan(state, kInfected); }
BENCHMARK(BM_CleanScan)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_InfectedScan)->Threads(1)->Threads(8)->UseRealTime();

void BM_Render(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(metrics::Render({1, 2, 3}));
}
BENCHMARK(BM_Render);

}  // namespace
