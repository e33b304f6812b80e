#!/usr/bin/env bash
# What counting costs, and whether /health waits:
#
#   bench/metrics.sh           (about 10 minutes; 1 GB of temporary files)
#
# Builds the service twice in Release: this tree, and the base (KX_METRICS_BASE,
# default this branch's merge base with main: a git revision exported to the
# work folder) as the service was before it counted. Both run side by side on the same inputs
# (bench/compare_gen: 2,000 files of about 200 MB, 1M rules
# "filesize=S,md5=H", the digest cache off) and are measured alternately,
# KX_METRICS_ROUNDS rounds (7), medians reported:
#   - asscan at 1 and 8 concurrent clients for 5 s each (files per second);
#   - `kxtool scan asscan` of a tree (KX_METRICS_TREE, /usr/share; the page
#     cache warmed first; files per second).
# And bench/metrics_bench: what counting adds to one scan, at 1 and 8
# threads on the same counters, and one render of /metrics.
# Then, on this tree's service with 1M rules, one client asks GET /health
# every 10 ms (bench/scan_load probe) while 8 clients scan for 12 s, and
# while 8 clients scan and the rules are reloaded (a rule file of 10k more
# added 3 s in; the service notices changes after its first minute): p50,
# p99 and the longest /health answer, and any answer other than 200.
#
# Environment: KX_METRICS_FIRST (base or new: which service starts first);
# KX_METRICS_DIR keeps the inputs and the base build there for
# the next run (default: a temporary folder, removed at the end).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${KX_BENCH_BUILD:-$root/build-bench}
base_rev=${KX_METRICS_BASE:-$(git -C "$root" merge-base HEAD main)}
rounds=${KX_METRICS_ROUNDS:-7}
tree=${KX_METRICS_TREE:-/usr/share}
seed=20260213

say() { echo "metrics: $*" >&2; }
median() { printf '%s\n' "$@" | sort -g | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b == 0) print "-"; else printf "%.3f", a / b }'; }
field() { sed -n "s/.*\\b$1=\\([^ ]*\\).*/\\1/p" <<<"$2"; }
port_is_free() { ! (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
free_port() {
  local candidate
  for _ in $(seq 100); do
    candidate=$((20000 + RANDOM % 40000))
    if port_is_free "$candidate"; then echo "$candidate"; return; fi
  done
  say "no free port"; exit 1
}

if [[ -n ${KX_METRICS_DIR:-} ]]; then
  work=$KX_METRICS_DIR; keep=1; mkdir -p "$work"
else
  work=$(mktemp -d "${TMPDIR:-/tmp}/kxmetrics.XXXXXX"); keep=0
fi
run=$work/run
rm -rf "$run"; mkdir -p "$run"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true; done
  if ((keep == 0)); then rm -rf "$work"; fi
}
trap cleanup EXIT

# ---------------------------------------------------------------- builds
if [[ -z ${KX_BENCH_BUILD:-} ]]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKX_BUILD_TESTS=OFF >/dev/null
fi
cmake --build "$build" --target KXFSSvc kxtool advcheck compare_gen scan_load metrics_bench \
  >/dev/null
base_commit=$(git -C "$root" rev-parse "$base_rev")
base=$work/base-$base_commit
if [[ ! -x $base/build/KXFSSvc ]]; then
  say "building the base $base_rev ($base_commit) in $base"
  rm -rf "$base"; mkdir -p "$base/src"
  git -C "$root" archive "$base_commit" | tar -x -C "$base/src"
  cmake -S "$base/src" -B "$base/build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DKX_BUILD_TESTS=OFF >/dev/null
  cmake --build "$base/build" --target KXFSSvc kxtool advcheck >/dev/null
fi
gen=$build/bench/compare_gen
load=$build/bench/scan_load
declare -A bin=([new]=$build [base]=$base/build)

# ---------------------------------------------------------------- inputs
inputs=$work/inputs
if [[ ! -f $inputs/done ]]; then
  say "generating the corpus and 1M rules in $inputs"
  rm -rf "$inputs"; mkdir -p "$inputs/corpus"
  "$gen" corpus "$inputs/corpus" 2000 200000000 "$seed" >"$inputs/manifest"
  "$build/kxtool" keys generate >"$inputs/keys.conf"
  { echo "[service]"; echo "home = $inputs"; cat "$inputs/keys.conf"; } >"$inputs/empty.conf"
  for n in 1000000 10000; do
    "$gen" rules "$n" "$seed" "$inputs/rules-$n" <"$inputs/manifest"
    "$build/kxtool" --config "$inputs/empty.conf" rdi pack --container "$inputs/rules-$n.txt" \
      "$inputs/rules-$n.rdi" >/dev/null
    rm "$inputs/rules-$n.txt"
  done
  touch "$inputs/done"
fi
awk '{ print $4 }' "$inputs/manifest" | shuf --random-source=<(yes) >"$run/scan.list"

# home SIDE: an installation of the service for SIDE (new or base).
home() {
  local home=$run/$1
  mkdir -p "$home/Includes" "$home/drive_c/Windows"
  ln -sf "$inputs/rules-1000000.rdi" "$home/Includes/bench.rdi"
  {
    echo "[service]"
    echo "home = $home"
    echo "bind = 127.0.0.1"
    echo "port = PORT"
    echo "check_library = ${bin[$1]}/advcheck.so"
    echo "digest_cache = 0"
    echo "[machine]"
    echo "drive.C = $home/drive_c"
    cat "$inputs/keys.conf"
  } >"$home/KXFSSvc.conf.in"
}
home new
home base

# start SIDE: starts that side's service on a free port, waits for its
# first answer; sets started_pid and started_port. A port taken meanwhile by
# another program is given up for the next free one.
start() {
  local home=$run/$1 port
  for _ in $(seq 5); do
    port=$(free_port)
    sed "s/^port = PORT/port = $port/" "$home/KXFSSvc.conf.in" >"$home/KXFSSvc.conf"
    "${bin[$1]}/KXFSSvc" --config "$home/KXFSSvc.conf" 2>"$home/stderr.txt" &
    started_pid=$!
    pids+=("$started_pid")
    for _ in $(seq 300); do
      if "$load" wait kx "$port" 1; then started_port=$port; return; fi
      grep -q "NOT listening" "$home/stderr.txt" && break
    done
    stop "$started_pid"
  done
  say "$1 did not answer; see $home/stderr.txt"; exit 1
}
stop() { kill "$1" 2>/dev/null || true; wait "$1" 2>/dev/null || true; }
files_per_s() {  # COMMAND...: files of the tree per second of COMMAND
  local t0 t1
  t0=$(date +%s%N)
  "$@" >/dev/null 2>&1 || true
  t1=$(date +%s%N)
  awk -v n="$tree_files" -v ns=$((t1 - t0)) 'BEGIN { printf "%.0f", n / (ns / 1e9) }'
}

machine="$(lscpu | sed -n 's/^Model name: *//p'), $(nproc) cores, Linux $(uname -r)"
say "machine: $machine; load average: $(cut -d' ' -f1-3 /proc/loadavg)"
tree_files=$(find "$tree" -type f | wc -l)
find "$tree" -type f -print0 | xargs -0 -P4 cat >/dev/null 2>&1 || true

# ---------------------------------------------------------------- cost of counting
# Both services run side by side; each round measures them one after the
# other, the order turned every round, so that the load of the machine
# drifts over both alike.
declare -A rates port last pairs
# Which starts first (and so where its threads land) may tell; either
# order can be run (KX_METRICS_FIRST).
first=${KX_METRICS_FIRST:-base}
for side in $([[ $first == new ]] && echo new base || echo base new); do
  start "$side"
  port[$side]=$started_port
done
for round in $(seq "$rounds"); do
  order="base new"
  ((round % 2 == 0)) && order="new base"
  for side in $order; do
    for clients in 1 8; do
      line=$("$load" scan kx "${port[$side]}" "$clients" "$run/scan.list" 5)
      [[ $(field errors "$line") == 0 ]] || { say "$side: failed requests: $line"; exit 1; }
      echo "scan $side $clients round=$round load=$(cut -d' ' -f1 /proc/loadavg) $line" \
        >>"$run/raw.txt"
      rates[$side,$clients]+=" $(field rate "$line")"
      last[$side,$clients]=$(field rate "$line")
    done
    rate=$(files_per_s "${bin[$side]}/kxtool" --config "$run/$side/KXFSSvc.conf" scan asscan "$tree")
    echo "tree $side round=$round load=$(cut -d' ' -f1 /proc/loadavg) rate=$rate" >>"$run/raw.txt"
    rates[$side,tree]+=" $rate"
    last[$side,tree]=$rate
  done
  for key in 1 8 tree; do pairs[$key]+=" $(ratio "${last[new,$key]}" "${last[base,$key]}")"; done
  say "round $round done"
done
for pid in "${pids[@]}"; do stop "$pid"; done
pids=()

# ---------------------------------------------------------------- counting alone
"$build/bench/metrics_bench" --benchmark_min_time=1 >"$run/metrics_bench.txt" 2>&1
cat "$run/metrics_bench.txt" >>"$run/raw.txt"

# ---------------------------------------------------------------- /health
start new
new_started=$(date +%s)
probe_run() {  # NAME CHANGE: 8 clients for 12 s, CHANGE 3 s in, /health probed
  local scans probe
  "$load" probe kx "$started_port" /health 12 >"$run/probe-$1.txt" &
  probe=$!
  "$load" scan kx "$started_port" 8 "$run/scan.list" 12 >"$run/scans-$1.txt" &
  scans=$!
  sleep 3
  "$2"
  wait "$scans" "$probe"
  echo "health $1 $(cat "$run/probe-$1.txt") / $(cat "$run/scans-$1.txt")" >>"$run/raw.txt"
}
no_change() { :; }
add_rule_file() {
  cp "$inputs/rules-10000.rdi" "$run/new/Includes/extra.tmp"
  mv "$run/new/Includes/extra.tmp" "$run/new/Includes/extra.rdi"
}
probe_run scans no_change
wait_s=$((new_started + 62 - $(date +%s)))
((wait_s > 0)) && sleep "$wait_s"
probe_run reload add_rule_file
for _ in $(seq 120); do
  [[ $(curl -s "http://127.0.0.1:$started_port/stats") == *"files=1010000"* ]] && break
  sleep 1
done
[[ $(curl -s "http://127.0.0.1:$started_port/stats") == *"files=1010000"* ]] ||
  { say "the rules were not reloaded"; exit 1; }
reloads=$(curl -s "http://127.0.0.1:$started_port/metrics" | sed -n 's/^kxfssvc_reloads_total{result="done"} //p')
stop "$started_pid"

# ---------------------------------------------------------------- table
{
  echo "machine: $machine; load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
  echo
  echo "| measure (medians of $rounds) | base (${base_commit:0:10}) | with metrics | with / base | median of the rounds' with / base |"
  echo "|---|---|---|---|---|"
  for key in 1 8 tree; do
    b=$(median ${rates[base,$key]}); n=$(median ${rates[new,$key]})
    case $key in
      tree) label="kxtool scan asscan $tree ($tree_files files; files/s)" ;;
      *) label="asscan, $key client(s) (files/s)" ;;
    esac
    echo "| $label | $b | $n | $(ratio "$n" "$b") | $(median ${pairs[$key]}) |"
  done
  echo
  echo "| counting alone (bench/metrics_bench) | ns per call |"
  echo "|---|---|"
  awk '/^BM_/ { printf "| %s | %s |\n", $1, $2 }' "$run/metrics_bench.txt"
  echo
  echo "| /health probed every 10 ms | probes | not 200 | p50 (ms) | p99 (ms) | longest (ms) | scans/s meanwhile |"
  echo "|---|---|---|---|---|---|---|"
  for name in scans reload; do
    p=$(cat "$run/probe-$name.txt"); s=$(cat "$run/scans-$name.txt")
    case $name in
      scans) label="8 clients scanning" ;;
      reload) label="8 clients scanning, 1M rules reloaded ($reloads reload(s) done)" ;;
    esac
    echo "| $label | $(field probes "$p") | $(field other "$p") | $(field p50_ms "$p") | $(field p99_ms "$p") | $(field max_ms "$p") | $(field rate "$s") |"
  done
} | tee "$run/table.md"
