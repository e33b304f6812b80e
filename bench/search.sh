#!/usr/bin/env bash
# The check library's content searches against grep -c on the same file:
# `kxtool check FILE textinstream=T` and `bininstream=HEX` (the library's
# whole path: open, read, search) beside `grep -c -F` of the same bytes,
# on a large file in the page cache, absent from it, so that both read to
# the end. Medians of 5 runs, wall time; the load average beside them.
#
#   bench/search.sh [FILE]     (default: the largest file of /usr/lib/<arch>)
#
# KX_BENCH_BUILD: a build folder configured already (default: build-bench,
# Release, made here).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${KX_BENCH_BUILD:-build-bench}
if [[ -z ${KX_BENCH_BUILD:-} ]]; then
  scripts/install-deps
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKX_BUILD_TESTS=OFF >/dev/null
fi
cmake --build "$build" --target kxtool advcheck >/dev/null
lib=/usr/lib/$(gcc -dumpmachine 2>/dev/null || echo x86_64-linux-gnu)
file=${1:-$lib/$(ls -S "$lib" | head -1)}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# kxtool check needs settings; no keys are read for a check.
printf '[service]\nhome = %s\ncheck_library = %s\n' "$work" "$(realpath "$build")/advcheck.so" \
  >"$work/KXFSSvc.conf"
cat "$file" >/dev/null

now_ns() { date +%s%N; }
median() { printf '%s\n' "$@" | sort -g | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}'; }
time_of() {
  local runs=() t0 t1
  for _ in 1 2 3 4 5; do
    t0=$(now_ns); "$@" >/dev/null 2>&1 || true; t1=$(now_ns)
    runs+=("$(awk -v t=$((t1 - t0)) 'BEGIN { printf "%.3f", t / 1e9 }')")
  done
  median "${runs[@]}"
}
text=KXDEMO-KEYLOGGER
hex=4B58DEADBEEF00FF4B58
echo "file: $file ($(du -m --apparent-size "$file" | cut -f1) MiB); load average $(cut -d' ' -f1-3 /proc/loadavg)"
echo "| search | kxtool check (s) | grep -c (s) | ours/grep |"
echo "|---|---|---|---|"
a=$(time_of "$build/kxtool" --config "$work/KXFSSvc.conf" check "$file" "textinstream=$text")
b=$(time_of env LC_ALL=C grep -c -F "$text" "$file")
echo "| textinstream, 16 bytes absent | $a | $b | $(awk -v a="$a" -v b="$b" 'BEGIN { printf "%.2f", a / b }') |"
a=$(time_of "$build/kxtool" --config "$work/KXFSSvc.conf" check "$file" "bininstream=$hex")
# grep takes the bytes from a file: a NUL cannot travel in an argument.
printf '\x4B\x58\xDE\xAD\xBE\xEF\x00\xFF\x4B\x58' >"$work/pattern"
b=$(time_of env LC_ALL=C grep -c -F -a -f "$work/pattern" "$file")
echo "| bininstream, 10 bytes absent | $a | $b | $(awk -v a="$a" -v b="$b" 'BEGIN { printf "%.2f", a / b }') |"
echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
