#!/usr/bin/env bash
# What on-access scanning in block mode costs the programs it watches: the
# latency it adds to the first open of small clean files and to reopens of
# unchanged ones, and a read-heavy run (find | xargs cat over a copy of
# /usr/share) with and without it. Everything happens on a tmpfs this
# script mounts (in RAM, so the page cache is warm by construction); it
# never watches a file system of the machine's own. Needs root (fanotify).
# Builds Release into build-bench/. Where Debian's clamav-daemon is
# installed, the same runs follow under the peer's on-access scanner
# (clamonacc in prevention mode, passing descriptors to a clamd of its own
# that holds the EICAR signature), for comparison.
# With BUILD_TARGETS set (say "kx_digests kx_platform kx_matching"), a
# build of those targets of this project from a copy of its sources on the
# tmpfs, with -j2, is timed too: without on-access, then under block mode
# (a fresh build folder each time).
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
service="" clamd_pid="" onacc_pid=""
cleanup() {
  for pid in $onacc_pid $clamd_pid $service; do
    kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true
  done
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
  calc "$end - $start"
}
median3() { printf '%s\n' "$@" | sort -n | sed -n 2p; }
# Arithmetic on decimals, three places.
calc() { awk "BEGIN { printf \"%.3f\n\", $1 }"; }
build_time() {
  [[ -z ${BUILD_TARGETS:-} ]] && return 0
  rm -rf "$mnt/src/b"
  local start end
  start=$(date +%s.%N)
  cmake -S "$mnt/src" -B "$mnt/src/b" -G Ninja -DKX_BUILD_TESTS=OFF -DKX_BUILD_BENCH=OFF >/dev/null
  # shellcheck disable=SC2086
  cmake --build "$mnt/src/b" -j2 --target $BUILD_TARGETS >/dev/null
  end=$(date +%s.%N)
  calc "$end - $start"
}
if [[ -n ${BUILD_TARGETS:-} ]]; then
  mkdir -p "$mnt/src"
  git -C "$repo" ls-files -z | (cd "$repo" && tar -cf - --null -T -) | tar -xf - -C "$mnt/src"
fi

echo "without on-access:"
"$bin/bench/onaccess_open" "$mnt/small" 3 | sed 's/^/  small files, /'
base=()
for _ in 1 2 3; do base+=("$(read_heavy)"); done
echo "  read-heavy ($share_files files, $share_size MiB): ${base[*]} s"
build_base=$(build_time)
[[ -n $build_base ]] && echo "  build of $BUILD_TARGETS, -j2: $build_base s"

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
echo "  ratio warm/without: $(calc "$w / $b"); first/without: $(calc "$first / $b")"
build_on=$(build_time)
if [[ -n $build_on ]]; then
  echo "  build of $BUILD_TARGETS, -j2: $build_on s, ratio $(calc "$build_on / $build_base")"
fi
port=$(grep -o '127.0.0.1:[0-9]*' "$work/stderr" | head -1 | cut -d: -f2)
"$bin/kxtool" onaccess status --port "$port" | sed 's/^/  /'
kill "$service" && wait "$service" || true
service=""
ours_first=$first ours_warm=$w

if command -v clamd >/dev/null && command -v clamonacc >/dev/null; then
  clam=$work/clam
  mkdir -p "$clam/db" "$clam/tmp"
  echo "44d88612fea8a8f36de82e1278abb02f:68:Eicar-Test-Signature" >"$clam/db/eicar.hdb"
  # clamonacc asks for a user to exclude; with descriptors passed, clamd
  # opens nothing itself, so an unused id serves.
  cat >"$clam/clamd.conf" <<CONF
Foreground yes
LocalSocket $clam/clamd.sock
DatabaseDirectory $clam/db
TemporaryDirectory $clam/tmp
LogFile $clam/clamd.log
OnAccessIncludePath $mnt
OnAccessPrevention yes
OnAccessExcludeUID 4242
CONF
  clamd --config-file="$clam/clamd.conf" >"$clam/clamd.out" 2>&1 &
  clamd_pid=$!
  for _ in $(seq 300); do [[ -S $clam/clamd.sock ]] && break; sleep 0.1; done
  clamonacc --config-file="$clam/clamd.conf" --foreground --fdpass --log="$clam/onacc.log" \
    >"$clam/onacc.out" 2>&1 &
  onacc_pid=$!
  for _ in $(seq 300); do grep -q "watching" "$clam/onacc.log" 2>/dev/null && break; sleep 0.1; done
  # A detected file, to see that prevention works before timing.
  printf '%s' 'X5O!P%@AP[4\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*' >"$work/eicar.com"
  cp "$work/eicar.com" "$mnt/eicar.com"
  sleep 1
  if cat "$mnt/eicar.com" >/dev/null 2>&1; then echo "clamonacc did not deny EICAR" >&2; fi
  rm -f "$mnt/eicar.com"
  echo "with clamonacc $(clamd --version | cut -d/ -f1), prevention:"
  "$bin/bench/onaccess_open" "$mnt/small" 3 | sed 's/^pass 1/first open/; s/^pass [23]/reopen/; s/^/  small files, /'
  cfirst=$(read_heavy)
  cwarm=()
  for _ in 1 2 3; do cwarm+=("$(read_heavy)"); done
  echo "  read-heavy, first run: $cfirst s"
  echo "  read-heavy, warm: ${cwarm[*]} s"
  cw=$(median3 "${cwarm[@]}")
  cbuild=$(build_time)
  if [[ -n $cbuild ]]; then
    echo "  build of $BUILD_TARGETS, -j2: $cbuild s; added time ours/clamonacc:" \
      "$(calc "($build_on - $build_base) / ($cbuild - $build_base)")"
  fi
  echo "  added time ours/clamonacc: first $(calc "($ours_first - $b) / ($cfirst - $b)")," \
    "warm $(calc "($ours_warm - $b) / ($cw - $b)")"
fi
echo "machine: $(nproc) CPUs, $(uname -r), load $(cut -d' ' -f1-3 /proc/loadavg)"
