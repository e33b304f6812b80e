#!/usr/bin/env bash
# MD5 speed of whole files: builds the digest benchmark (Release, in
# build-bench/), runs DigestFileMD5 on a 256 MiB file, and prints its MB/s
# beside OpenSSL's own MD5 speed on 16 KiB buffers from the same run. Both
# figures divide by wall-clock time; on a busy machine compare them with
# the CPU-time figure printed below them.
# Extra arguments go to the benchmark (e.g. --benchmark_repetitions=3).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DKX_BUILD_TESTS=OFF >/dev/null
cmake --build build-bench --target digest_bench >/dev/null

csv=$(build-bench/bench/digest_bench --benchmark_filter=BM_DigestFileMD5 \
  --benchmark_format=csv "$@" 2>/dev/null)
# CSV columns: name,iterations,real_time,cpu_time,time_unit,bytes_per_second,...
ours=$(awk -F, '/^"?BM_DigestFileMD5/ && $6 != "" { printf "%.1f\n", $6 / 1e6 }' <<<"$csv" | tail -1)
# The same bytes over the benchmark's CPU time (time_unit is ms).
ours_cpu=$(awk -F, '/^"?BM_DigestFileMD5/ && $6 != "" { printf "%.1f\n", $6 * $3 / $4 / 1e6 }' \
  <<<"$csv" | tail -1)

# -mr prints "+F:<n>:md5:<bytes per second>" for each buffer size.
reference=$(openssl speed -evp md5 -bytes 16384 -seconds 3 -elapsed -mr 2>/dev/null |
  awk -F: '/^\+F:/ { printf "%.1f\n", $4 / 1e6 }' | tail -1)

printf '%-44s %10s MB/s\n' "DigestFileMD5, 256 MiB file (page cache)" "${ours:-?}"
printf '%-44s %10s MB/s\n' "openssl speed -evp md5 -elapsed, 16 KiB" "${reference:-?}"
printf '%-44s %10s MB/s\n' "DigestFileMD5 over CPU time (user + system)" "${ours_cpu:-?}"
