#!/usr/bin/env bash
# Builds the executable parser's fuzz target with clang into build-fuzz/,
# writes the seed corpus and fuzzes for SECONDS (default 300) on one core.
# Usage: advcheck/fuzz/run.sh [SECONDS]
set -euo pipefail
cd "$(dirname "$0")/../.."
seconds=${1:-300}
CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DKX_BUILD_TESTS=OFF -DKX_BUILD_BENCH=OFF \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build-fuzz --target pe_file_fuzz pe_fuzz_seeds
corpus=build-fuzz/fuzz/corpus
mkdir -p "$corpus"
build-fuzz/fuzz/pe_fuzz_seeds build-fuzz/fuzz/seeds
build-fuzz/fuzz/pe_file_fuzz -max_total_time="$seconds" -max_len=65536 -print_final_stats=1 \
  "$corpus" build-fuzz/fuzz/seeds
