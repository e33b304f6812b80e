#!/usr/bin/env bash
# Whitelist lookups per second on a generated 10-million-record hash tree
# file (about 160 MB in a temporary folder, removed afterwards), for listed
# and unlisted digests, with one and two threads; also the file's load time
# and rule-line splitting. Builds Release in build-bench/.
# Extra arguments go to the benchmark (e.g. --benchmark_repetitions=3).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DKX_BUILD_TESTS=OFF >/dev/null
cmake --build build-bench --target whitelist_bench >/dev/null
build-bench/bench/whitelist_bench "$@"
