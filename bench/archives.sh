#!/usr/bin/env bash
# What the archive sniff costs a file that is no archive: builds the
# benchmark (Release, in build-bench/) and runs it. Extra arguments go to
# the benchmark (e.g. --benchmark_repetitions=3).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DKX_BUILD_TESTS=OFF >/dev/null
cmake --build build-bench --target archive_sniff_bench >/dev/null
build-bench/bench/archive_sniff_bench "$@"
