#!/usr/bin/env bash
# The service with a whitelist of N generated digests (PosOS.rds, 16 bytes a
# digest) on the demo installation: start to the first answer (an avscan of
# a file the list holds: whitelisted), resident size after that answer and
# at its peak, and the first `kxtool scan asscan` of a tree against the same
# scan with the demo's small whitelist (service on 2 cores with taskset).
#
#   bench/whitelist_scale.sh [N ...]     (default: 10000000 30000000 100000000)
#
# Needs N * 16 bytes in the temporary folder (1.6 GB for 100M), removed at
# the end. Environment: KX_BENCH_BUILD, a configured build folder (default:
# a Release build in build-bench/); KX_BENCH_TREE, the tree scanned
# (/usr/share); KX_BENCH_PORT, the port (21391).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${KX_BENCH_BUILD:-$root/build-bench}
tree=${KX_BENCH_TREE:-/usr/share}
port=${KX_BENCH_PORT:-21391}
counts=("$@")
((${#counts[@]})) || counts=(10000000 30000000 100000000)

if [[ -z ${KX_BENCH_BUILD:-} ]]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKX_BUILD_TESTS=OFF >/dev/null
fi
cmake --build "$build" --target KXFSSvc kxtool advcheck whitelist_scale_gen >/dev/null

work=$(mktemp -d "${TMPDIR:-/tmp}/kxbench-whitelist-XXXXXX")
service_pid=
cleanup() {
  if [[ -n $service_pid ]]; then kill "$service_pid" 2>/dev/null || true; wait "$service_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

home=$work/demo
"$root/scripts/demo-installation" "$home" "$build/kxtool" "$build/advcheck.so" "$port" >/dev/null
kxtool() { "$build/kxtool" --config "$home/KXFSSvc.conf" "$@"; }
key=$(sed -n 's/^hashtree_key *= *//p' "$home/KXFSSvc.conf")
sample=$home/samples/listed-by-the-bench.txt
echo "a file the generated whitelist lists" >"$sample"
sample_md5=$(md5sum "$sample" | cut -d' ' -f1)
small=$work/PosOS.small
cp "$home/Includes/PosOS.rds" "$small"

now_ns() { date +%s%N; }
status_kib() { awk -v k="$2:" '$1 == k { print $2 }' "/proc/$1/status"; }

# run LABEL: starts the service, waits for the sample's whitelisted answer,
# then scans the tree once; prints one line.
run() {
  local label=$1 t0 t1 t2 t3 answer=
  t0=$(now_ns)
  taskset -c 0,1 "$build/KXFSSvc" --config "$home/KXFSSvc.conf" 2>"$work/stderr.txt" &
  service_pid=$!
  for _ in $(seq 6000); do
    answer=$(kxtool scan avscan "$sample" 2>/dev/null || true)
    [[ $answer == *whitelisted* ]] && break
    sleep 0.01
  done
  t1=$(now_ns)
  if [[ $answer != *whitelisted* ]]; then
    echo "whitelist_scale: no whitelisted answer for $label; stderr:" >&2
    cat "$work/stderr.txt" >&2
    exit 1
  fi
  local rss hwm
  rss=$(status_kib "$service_pid" VmRSS)
  t2=$(now_ns)
  kxtool scan asscan "$tree" >/dev/null 2>&1 || true
  t3=$(now_ns)
  hwm=$(status_kib "$service_pid" VmHWM)
  kill "$service_pid"; wait "$service_pid" 2>/dev/null || true; service_pid=
  awk -v l="$label" -v s=$(((t1 - t0) / 1000000)) -v r="$rss" -v h="$hwm" \
      -v t=$(((t3 - t2) / 1000000)) -v f="$file_bytes" \
      'BEGIN { x = f >= 1e6 ? sprintf("%.2fx list", r * 1024 / f) : "-";
               printf "%-12s list %7.0f MB  start to first answer %6.2f s  RSS %6.0f MiB (%s)  peak %6.0f MiB  first scan %6.2f s\n",
               l, f / 1e6, s / 1000, r / 1024, x, h / 1024, t / 1000 }'
}

# The tree is read once first, so every timed scan finds it in the page cache.
find "$tree" -type f -print0 | xargs -0 cat >/dev/null 2>&1 || true
file_bytes=$(stat -c %s "$small")
run "demo list"
for n in "${counts[@]}"; do
  t0=$(now_ns)
  "$build/bench/whitelist_scale_gen" "$home/Includes/PosOS.rds" "$n" "$key" "$sample_md5"
  echo "generated $n digests in $(( ($(now_ns) - t0) / 1000000 )) ms" >&2
  file_bytes=$(stat -c %s "$home/Includes/PosOS.rds")
  sync
  run "$n"
done
cp "$small" "$home/Includes/PosOS.rds"
