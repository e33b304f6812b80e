#!/usr/bin/env bash
# scripts/demo beside scripts/test: both configure the build the same way
# (else each rebuilds much of the tree after the other), and a second demo
# while one runs says so and touches nothing. Runs a copy of scripts/demo
# in a folder of its own, whose install step must not be reached.
# Usage: tests/demo_script_test.sh SOURCE_DIR
set -euo pipefail
source_dir=$1

configure_line() { grep -E '^cmake -S \. -B build ' "$1"; }
demo_configure=$(configure_line "$source_dir/scripts/demo")
test_configure=$(configure_line "$source_dir/scripts/test")
if [[ "$demo_configure" != "$test_configure" ]]; then
  echo "scripts/demo configures with '$demo_configure', scripts/test with '$test_configure'" >&2
  exit 1
fi

tmp=$(mktemp -d)
holder=
cleanup() {
  if [[ -n "$holder" ]]; then kill "$holder" 2>/dev/null || true; fi
  rm -rf "$tmp"
}
trap cleanup EXIT
mkdir -p "$tmp/scripts" "$tmp/work"
cp "$source_dir/scripts/demo" "$tmp/scripts/demo"
cat >"$tmp/scripts/install-deps" <<'STUB'
#!/usr/bin/env bash
echo "install-deps reached: the second demo did not stop" >&2
exit 3
STUB
chmod +x "$tmp/scripts/install-deps"

# A demo that runs: the lock held, its process number in the file.
(
  exec 9>>"$tmp/work/demo.lock"
  flock 9
  echo 4242 >"$tmp/work/demo.lock"
  exec sleep 60
) &
holder=$!
for _ in $(seq 100); do
  [[ -s "$tmp/work/demo.lock" ]] && break
  sleep 0.05
done

status=0
message=$(timeout 20 "$tmp/scripts/demo" 2>&1) || status=$?
if [[ $status -ne 1 ]]; then
  echo "a second demo exited with $status (not 1):" >&2
  echo "$message" >&2
  exit 1
fi
if [[ "$message" != *"already running (process 4242)"*"kill 4242"* ]]; then
  echo "a second demo said: $message" >&2
  exit 1
fi

# Once the first has ended, a demo starts (here: reaches its install step).
kill "$holder"
wait "$holder" 2>/dev/null || true
holder=
status=0
message=$(timeout 20 "$tmp/scripts/demo" 2>&1) || status=$?
if [[ $status -ne 3 || "$message" != *"install-deps reached"* ]]; then
  echo "with no demo running, the demo exited with $status: $message" >&2
  exit 1
fi
echo "ok"
