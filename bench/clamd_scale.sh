#!/usr/bin/env bash
# clamd on the scale lists of the "Large MD5 rule sets" benchmarks: N
# generated MD5 signatures as an .hdb (half `md5:size:name`, half with `*`
# as the size, which clamd takes with a functionality level of 73 and up),
# or N generated digests as a .fp whitelist (`md5:size:name`). clamd runs
# in the foreground on 2 cores (taskset -c 0,1) with a configuration of its
# own in a temporary folder; measured: the time from its start to the first
# PONG, the answer to a clamdscan of a file the list names (FOUND for the
# .hdb; OK for the .fp, which whitelists a file an .hdb line detects), the
# peak resident size (VmHWM), or the error clamd gave and its exit status.
#
#   bench/clamd_scale.sh hdb|fp N [...]
#
# Needs about N * 50 bytes in the temporary folder, removed at the end.
# KX_CLAMD_SIZED: the share of .hdb lines with a size (default 0.5).
# KX_CLAMD_TIMEOUT: seconds to wait for the first PONG (default 900). A
# clamd that only repeats an error is stopped 10 s after its output's first
# 64 KiB filled with it.
set -euo pipefail
kind=${1:?usage: clamd_scale.sh hdb|fp N [...]}
shift
(($#)) || { echo "usage: clamd_scale.sh hdb|fp N [...]" >&2; exit 2; }
timeout=${KX_CLAMD_TIMEOUT:-900}
sized=${KX_CLAMD_SIZED:-0.5}

work=$(mktemp -d "${TMPDIR:-/tmp}/kxbench-clamd-XXXXXX")
clamd_pid=
cleanup() {
  if [[ -n $clamd_pid ]]; then kill "$clamd_pid" 2>/dev/null || true; wait "$clamd_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

sample=$work/sample.txt
echo "a file the generated list names" >"$sample"
sample_md5=$(md5sum "$sample" | cut -d' ' -f1)
sample_size=$(stat -c %s "$sample")

# N lines of random digests; the sample's line first.
generate() { # kind count out
  python3 - "$1" "$2" "$3" "$sample_md5" "$sample_size" "$sized" <<'EOF'
import os, sys
kind, n, out, md5, size = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4], sys.argv[5]
sized = float(sys.argv[6])
with open(out, "w", buffering=1 << 24) as f:
    f.write(f"{md5}:{size}:Bench.Sample\n")
    half = int(n * sized) if kind == "hdb" else n
    done, chunk = 1, 1 << 20
    while done < n:
        k = min(chunk, n - done)
        raw = os.urandom(16 * k).hex()
        lines = []
        for i in range(k):
            h = raw[32 * i:32 * i + 32]
            j = done + i
            if j < half:
                lines.append(f"{h}:{1024 + j % 8387584}:Bench.Gen{j}\n")
            else:
                lines.append(f"{h}:*:Bench.Gen{j}:73\n")
        f.write("".join(lines))
        done += k
EOF
}

pong() {
  python3 - "$1" <<'EOF'
import socket, sys
s = socket.socket(socket.AF_UNIX)
try:
    s.settimeout(2); s.connect(sys.argv[1]); s.sendall(b"zPING\0")
    sys.exit(0 if s.recv(16).startswith(b"PONG") else 1)
except OSError:
    sys.exit(1)
EOF
}

printf '%s\t%s\t%s\t%s\t%s\t%s\n' list lines "file (MB)" "start to first PONG (s)" "peak RSS (MiB)" "clamdscan / error"
for n in "$@"; do
  db=$work/db
  rm -rf "$db" && mkdir -p "$db"
  generate "$kind" "$n" "$db/scale.$kind"
  [[ $kind == fp ]] && echo "$sample_md5:$sample_size:Bench.Sample" >"$db/sample.hdb"
  mb=$(($(stat -c %s "$db/scale.$kind") / 1000000))
  conf=$work/clamd.conf
  cat >"$conf" <<EOF
Foreground yes
LocalSocket $work/clamd.sock
DatabaseDirectory $db
TemporaryDirectory $work
LogFile $work/clamd.log
LogTime yes
PidFile $work/clamd.pid
MaxThreads 2
SelfCheck 0
EOF
  rm -f "$work/clamd.log" "$work/clamd.sock"
  start=$(date +%s.%N)
  # clamd's own output kept to its first 64 KiB and counted (it can run to
  # gigabytes of warnings).
  taskset -c 0,1 clamd -c "$conf" > >(
    head -c 65536 >"$work/clamd.out"
    wc -c >"$work/clamd.out.rest"
  ) 2>&1 &
  clamd_pid=$!
  hwm=0 answer= ready= stuck_since=0
  while :; do
    if ! kill -0 "$clamd_pid" 2>/dev/null; then break; fi
    cur=$(sed -n 's/^VmHWM:[[:space:]]*\([0-9]*\).*/\1/p' "/proc/$clamd_pid/status" 2>/dev/null || echo 0)
    ((${cur:-0} > hwm)) && hwm=$cur
    if [[ -S $work/clamd.sock ]] && pong "$work/clamd.sock"; then ready=$(date +%s.%N); break; fi
    if (($(date +%s) - ${start%.*} > timeout)); then answer="no PONG in ${timeout} s"; break; fi
    # clamd 1.4.6 repeats a failed allocation for ever, at about 190 MB of
    # error lines a second: once its first 64 KiB are errors, stop it.
    if [[ $(stat -c %s "$work/clamd.out") -ge 65536 ]] && ((stuck_since == 0)) &&
      tail -n 2 "$work/clamd.out" | head -n 1 | grep -q Error; then
      stuck_since=$(date +%s)
    fi
    if ((stuck_since && $(date +%s) - stuck_since >= 10)); then
      answer="stuck after $((stuck_since - ${start%.*})) s, repeating: $(tail -n 2 "$work/clamd.out" | head -n 1)"
      kill "$clamd_pid"
      break
    fi
    sleep 0.1
  done
  if [[ -n $ready ]]; then
    answer=$(printf 'LocalSocket %s\n' "$work/clamd.sock" >"$work/clamdscan.conf" &&
      clamdscan -c "$work/clamdscan.conf" --no-summary "$sample" 2>&1 | sed "s|$sample|sample|" || true)
    cur=$(sed -n 's/^VmHWM:[[:space:]]*\([0-9]*\).*/\1/p' "/proc/$clamd_pid/status")
    ((cur > hwm)) && hwm=$cur
    secs=$(echo "$ready - $start" | bc)
    kill "$clamd_pid"
    wait "$clamd_pid" 2>/dev/null || true
  else
    set +e
    wait "$clamd_pid"
    rc=$?
    set -e
    secs=-
    answer=${answer:-"exit $rc: $( (grep -ihE 'error|can.t|fail' "$work/clamd.log" "$work/clamd.out" || true) | head -3 | tr '\n' ' ')"}
  fi
  clamd_pid=
  printf '%s\t%s\t%s\t%s\t%s\t%s\n' "$kind" "$n" "$mb" "$secs" "$((hwm / 1024))" "$answer"
  sleep 0.2
  echo "clamd's output: $(cat "$work/clamd.out.rest" 2>/dev/null || echo 0) bytes past the first 64 KiB; its last lines there:" >&2
  tail -n 4 "$work/clamd.out" | cut -c 1-200 >&2
  rm -rf "$db"
done
