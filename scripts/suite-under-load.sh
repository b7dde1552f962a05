#!/usr/bin/env bash
# Runs the test suite several times in a row, each time from a fresh clone of
# this repository's HEAD, while a parallel build of another clone loads every
# core beside it: a test that fails only on a busy machine shows here. Stops
# at the first failing round. Run as root from the top of a clone:
#
#   bash scripts/suite-under-load.sh          # five rounds
#   ROUNDS=2 bash scripts/suite-under-load.sh
#
# Each round runs scripts/test.sh with SANITIZERS=0 (the normal build's
# suite; the sanitizer suites run in CI). Logs stay in the work folder it
# prints.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
rounds=${ROUNDS:-5}
work=$(mktemp -d /tmp/suite-under-load.XXXXXX)
load_pid=

stop_load() {
  if [ -n "$load_pid" ] && kill -0 "$load_pid" 2>/dev/null; then
    kill -TERM -- "-$load_pid" 2>/dev/null || kill -TERM "$load_pid" 2>/dev/null || true
    wait "$load_pid" 2>/dev/null || true
  fi
  load_pid=
}
trap stop_load EXIT
trap 'exit 130' INT TERM

echo "suite-under-load: work folder $work"
git clone -q "$root" "$work/load"
(cd "$work/load" && cmake --preset release >/dev/null)
# The load: the release build from scratch, again and again, on every core.
setsid bash -c "cd '$work/load' && while true; do cmake --build --preset release -j$(nproc) --clean-first >/dev/null 2>&1 || true; done" &
load_pid=$!

for round in $(seq 1 "$rounds"); do
  rm -rf "$work/clone"
  git clone -q "$root" "$work/clone"
  start=$(date +%s)
  if (cd "$work/clone" && SANITIZERS=0 bash scripts/test.sh) >"$work/round-$round.log" 2>&1; then
    echo "suite-under-load: round $round passed in $(($(date +%s) - start)) s (load average $(cut -d' ' -f1-3 /proc/loadavg))"
  else
    echo "suite-under-load: round $round FAILED; log: $work/round-$round.log" >&2
    grep -E '\*\*\*Failed|Failure|FAILED' "$work/round-$round.log" | head -20 >&2 || true
    exit 1
  fi
done
echo "suite-under-load: $rounds rounds passed"
