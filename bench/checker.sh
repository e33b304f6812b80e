#!/usr/bin/env bash
# FindMatch latency of a clean 64 KiB file against generated rule databases
# of 10k, 100k and 1M rules (up to about 100 MB of rule text in a temporary
# folder, removed afterwards), with the rules' memory and the resident size
# after each load, and a plain walk of every line for comparison. Builds
# Release in build-bench/. Extra arguments go to the benchmark.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DKX_BUILD_TESTS=OFF >/dev/null
cmake --build build-bench --target checker_bench >/dev/null
build-bench/bench/checker_bench "$@"
