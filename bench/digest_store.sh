#!/usr/bin/env bash
# The digest store on whole trees: per tree the first scan with the store off
# and on, the repeat with the service still running, and the repeat after a
# restart of the service; seconds, and the bytes the service read in each
# (rchar of /proc/PID/io: every read(2), so file contents and the request
# bodies, which are the paths; the store is mapped and not counted). Then the
# store's size on disk, and a journal run killed half-way and run again.
#
#   bench/digest_store.sh [TREE...]      (default /usr/share, /usr/lib/<arch>)
#   KX_STORE_GEN=1000000 bench/digest_store.sh
#       adds a generated tree of that many small files (about 4 GB of inodes
#       and 100 bytes each; kept in KX_STORE_DIR when set, reused next time)
#   KX_STORE_JOURNAL=TREE   the tree of the journal run (default: the last)
#   KX_STORE_CPUS=LIST      the CPUs the service and kxtool run on (taskset;
#                           default 0,1: the targets are for 2 cores)
#
# Needs a built tree (build/, or KX_BENCH_BUILD). One run each: wait for a
# quiet machine before taking figures.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${KX_BENCH_BUILD:-$root/build}
arch=$(gcc -dumpmachine 2>/dev/null || echo x86_64-linux-gnu)
trees=("$@")
((${#trees[@]})) || trees=(/usr/share "/usr/lib/$arch")
work=${KX_STORE_DIR:-$(mktemp -d)}
mkdir -p "$work"
pid=
cleanup() {
  [[ -n $pid ]] && kill "$pid" 2>/dev/null || true
  [[ -z ${KX_STORE_DIR:-} ]] && rm -rf "$work"
}
trap cleanup EXIT

if [[ -n ${KX_STORE_GEN:-} ]]; then
  gen=$work/gen-$KX_STORE_GEN
  if [[ ! -f $gen.done ]]; then
    echo "generating $KX_STORE_GEN files in $gen" >&2
    rm -rf "$gen"
    python3 - "$gen" "$KX_STORE_GEN" <<'EOF'
import os, sys
top, count = sys.argv[1], int(sys.argv[2])
for i in range(count):
    folder = os.path.join(top, "d%04d" % (i // 1000))
    if i % 1000 == 0:
        os.makedirs(folder)
    with open(os.path.join(folder, "f%06d" % i), "w") as f:
        f.write("generated file %d\n" % i + "x" * (i % 97))
EOF
    touch "$gen.done"
  fi
  trees+=("$gen")
  sleep 2  # files changed in the last two seconds are never stored
fi

cpus=${KX_STORE_CPUS:-0,1}
home=$work/demo
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
"$root/scripts/demo-installation" "$home" "$build/kxtool" "$build/advcheck.so" \
  "$port" >/dev/null
config=$home/KXFSSvc.conf
sleep 2  # rule files changed in the last two seconds make no lasting clean answers
cp "$config" "$work/off.conf"
sed "s|^\[service\]|[service]\ndigest_store = $work/digests.lmdb\ndigest_store_max_mb = 1024|" \
  "$config" >"$work/on.conf"

start() {
  taskset -c "$cpus" "$build/KXFSSvc" --config "$1" 2>>"$work/stderr.txt" &
  pid=$!
  "$build/bench/scan_load" wait kx "$port" 300 >/dev/null
}
stop() {
  kill -TERM "$pid"
  wait "$pid" || true
  pid=
}
rchar() { awk '/^rchar/ {print $2}' "/proc/$pid/io"; }
# row LABEL TREE: one scan, timed, with the bytes the service read.
row() {
  local before after t0 t1
  before=$(rchar)
  t0=$(date +%s.%N)
  taskset -c "$cpus" "$build/kxtool" --config "$config" scan asscan "$2" >"$work/out.txt" \
    2>/dev/null || true
  t1=$(date +%s.%N)
  after=$(rchar)
  printf '| %s | %s | %.2f | %d | %s |\n' "$2" "$1" "$(echo "$t1 - $t0" | bc)" \
    $((after - before)) "$(tail -1 "$work/out.txt")"
}

echo "- Date: $(date -u '+%Y-%m-%d %H:%M') UTC; $(nproc) CPUs, load average $(cut -d' ' -f1-3 /proc/loadavg)"
echo
echo "| tree | scan | seconds | bytes read by the service | summary |"
echo "|---|---|---|---|---|"
for tree in "${trees[@]}"; do
  find "$tree" -type f -print0 2>/dev/null | xargs -0 cat >/dev/null 2>&1 || true  # page cache
  rm -f "$work/digests.lmdb" "$work/digests.lmdb-lock"
  start "$work/off.conf"; row "first, store off" "$tree"; stop
  start "$work/on.conf"; row "first, store on" "$tree"; row "repeat" "$tree"; stop
  start "$work/on.conf"; row "repeat after a restart" "$tree"; stop
  printf '| %s | path bytes asked (find \\| wc -c) | | %d | |\n' "$tree" \
    "$(find "$tree" -type f 2>/dev/null | wc -c)"
  printf '| %s | store file | | %d bytes on disk | |\n' "$tree" \
    "$(du -B1 "$work/digests.lmdb" | cut -f1)"
done

# The journal: a run killed with SIGKILL when half the tree is journaled,
# then run again to its end.
jtree=${KX_STORE_JOURNAL:-${trees[-1]}}
total=$(find "$jtree" -type f | wc -l)
start "$work/on.conf"
rm -f "$work/journal"
"$build/kxtool" --config "$config" scan asscan --journal "$work/journal" "$jtree" \
  >"$work/run1.txt" 2>/dev/null &
scan=$!
while kill -0 "$scan" 2>/dev/null; do
  [[ -f $work/journal ]] && (($(wc -l <"$work/journal") * 2 >= total)) && break
  sleep 0.05
done
kill -KILL "$scan" 2>/dev/null || true
wait "$scan" 2>/dev/null || true
"$build/kxtool" --config "$config" scan asscan --journal "$work/journal" "$jtree" \
  >"$work/run2.txt" 2>/dev/null || true
stop
python3 - "$work/run1.txt" "$work/run2.txt" "$total" <<'EOF'
import sys
def paths(name):
    out = []
    for line in open(name, errors="replace"):
        colon = line.rfind(": ")
        if colon > 0 and line.startswith("/"):
            out.append(line[:colon])
    return out
first, second, total = paths(sys.argv[1]), paths(sys.argv[2]), int(sys.argv[3])
union = first + second
again = len(set(first) & set(second))
print("journal run on %d files: first run answered %d before its kill, second %d; "
      "distinct paths %d, answered twice %d (%.4f%% of the first run's)" %
      (total, len(first), len(second), len(set(union)), len(union) - len(set(union)),
       100.0 * again / max(1, len(first))))
EOF
