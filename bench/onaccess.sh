#!/usr/bin/env bash
# What on-access scanning in block mode costs the programs it watches: the
# latency it adds to the first open of small clean files and to reopens of
# unchanged ones, and a read-heavy run (find | xargs cat over a copy of
# /usr/share) with and without it. Everything happens on a tmpfs this
# script mounts (in RAM, so the page cache is warm by construction); it
# never watches a file system of the machine's own. Needs root (fanotify).
# Builds Release into build-bench/.
#   bench/onaccess.sh [SMALL_FILES [SHARE_MIB]]
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$(pwd)
small=${1:-2000} share_mib=${2:-400}
if [[ $(id -u) != 0 ]]; then
  echo "bench/onaccess.sh needs root (fanotify, a tmpfs of its own)" >&2
  exit 2
fi

scripts/install-deps >/dev/null
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DKX_BUILD_TESTS=OFF >/dev/null
cmake --build build-bench --target KXFSSvc kxtool advcheck onaccess_open >/dev/null
bin=$repo/build-bench

work=$(mktemp -d /tmp/kx-onaccess-bench.XXXXXX)
mnt=$work/mnt
service=""
cleanup() {
  [[ -n $service ]] && kill "$service" 2>/dev/null && wait "$service" 2>/dev/null || true
  umount "$mnt" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
scripts/demo-installation "$work/demo" "$bin/kxtool" "$bin/advcheck.so" 0 >/dev/null
mkdir -p "$mnt"
mount -t tmpfs -o size=$((share_mib * 2 + 256))m tmpfs "$mnt"

# Small clean files of 1 to 4 KiB, and a copy of /usr/share up to SHARE_MIB.
mkdir -p "$mnt/small"
for ((i = 0; i < small; i++)); do
  head -c $((1024 + (i * 997) % 3072)) /dev/urandom | base64 >"$mnt/small/f$i.txt"
done
mkdir -p "$mnt/share"
(cd /usr/share && find . -type f -size -4M -printf '%k %p\n' 2>/dev/null |
  awk -v max=$((share_mib * 1024)) '{t += $1; if (t > max) exit; print substr($0, index($0, " ") + 1)}' |
  tar -cf - --no-recursion -T - 2>/dev/null | tar -xf - -C "$mnt/share") || true
share_files=$(find "$mnt/share" -type f | wc -l)
share_size=$(du -sm "$mnt/share" | cut -f1)
# The digest cache remembers only files whose times have settled (2 s).
sleep 3

read_heavy() {
  local start end
  start=$(date +%s.%N)
  find "$mnt/share" -type f -print0 | xargs -0 cat >/dev/null
  end=$(date +%s.%N)
  echo "$end - $start" | bc
}
median3() { printf '%s\n' "$@" | sort -n | sed -n 2p; }

echo "without on-access:"
"$bin/bench/onaccess_open" "$mnt/small" 3 | sed 's/^/  small files, /'
base=()
for _ in 1 2 3; do base+=("$(read_heavy)"); done
echo "  read-heavy ($share_files files, $share_size MiB): ${base[*]} s"

printf '\n[onaccess]\npaths = %s\nmode = block\n' "$mnt" >>"$work/demo/KXFSSvc.conf"
"$bin/KXFSSvc" --config "$work/demo/KXFSSvc.conf" 2>"$work/stderr" &
service=$!
for _ in $(seq 100); do grep -q "on-access scanning" "$work/stderr" && break; sleep 0.1; done
grep -q "on-access scanning in block mode" "$work/stderr" || { cat "$work/stderr" >&2; exit 1; }

echo "with on-access, block mode:"
"$bin/bench/onaccess_open" "$mnt/small" 3 | sed 's/^pass 1/first open/; s/^pass [23]/reopen/; s/^/  small files, /'
first=$(read_heavy)
warm=()
for _ in 1 2 3; do warm+=("$(read_heavy)"); done
echo "  read-heavy, first run (every file scanned): $first s"
echo "  read-heavy, warm (verdicts remembered): ${warm[*]} s"
b=$(median3 "${base[@]}") w=$(median3 "${warm[@]}")
echo "  ratio warm/without: $(echo "scale=3; $w / $b" | bc); first/without: $(echo "scale=3; $first / $b" | bc)"
port=$(grep -o '127.0.0.1:[0-9]*' "$work/stderr" | head -1 | cut -d: -f2)
"$bin/kxtool" onaccess status --port "$port" | sed 's/^/  /'
echo "machine: $(nproc) CPUs, $(uname -r), load $(cut -d' ' -f1-3 /proc/loadavg)"
