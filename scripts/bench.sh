#!/usr/bin/env bash
# Builds the release preset, measures the module against its limits and
# prints one table: each figure beside its reference from the same run and
# its target. Run as root from the top of a clone:
#
#   bash scripts/bench.sh
#
# Part one (bin/BenchTableBench) drives the module's tasks on the real task
# framework with scripted process events against the real engine. Part two
# runs the built container-agent with its real process collection against
# 32 busybox containers of two processes each and reads its resident memory
# and its CPU time over an idle window from /proc.
#
# Environment: JOBS (build parallelism, default: the core count),
# IDLE_SECONDS (idle CPU window, default 40, at least 30).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

jobs=${JOBS:-$(nproc)}
idle_seconds=${IDLE_SECONDS:-40}
containers=32
stem="cmbench-$$"
work=$(mktemp -d /tmp/cmbench.XXXXXX)
agent_pid=

cleanup() {
  if [ -n "$agent_pid" ] && kill -0 "$agent_pid" 2>/dev/null; then
    kill -TERM "$agent_pid" 2>/dev/null || true
    wait "$agent_pid" 2>/dev/null || true
  fi
  local names
  # Ours: the agent's containers, and the harness's own should it have been
  # stopped before it could remove it.
  names=$(docker ps -aq --filter "name=^${stem}-" --filter "name=^cmtest-bench-table-" 2>/dev/null || true)
  if [ -n "$names" ]; then
    # shellcheck disable=SC2086
    docker rm -f $names >/dev/null 2>&1 || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

bash scripts/setup.sh >&2
bash scripts/docker-engine.sh >&2
cmake --preset release >&2
cmake --build --preset release -j"$jobs" \
  --target BenchTableBench container-agent container_module process_collect_module >&2
bin="$root/build/release/bin"

rows="$work/rows"
: >"$rows"

# ---- part one: the module's tasks with scripted events ----------------------
echo "bench: part one (inspection, intake, announcements, lookups)" >&2
"$bin/BenchTableBench" >"$work/table.out" 2>"$work/table.err" || {
  echo "bench: BenchTableBench failed:" >&2
  cat "$work/table.err" >&2
  exit 1
}
grep '^ROW' "$work/table.out" | cut -f2- >>"$rows"
cores=$(awk -F'\t' '/^CORES/ {print $2}' "$work/table.out")

# ---- part two: the agent host -------------------------------------------------
echo "bench: part two (agent host with $containers containers)" >&2
for n in $(seq 1 "$containers"); do
  # Two processes each: the main sleep and one child of it.
  docker run -d --name "${stem}-$n" velmora-test/busybox:latest \
    sh -c 'sleep 86400 & exec sleep 86400' >/dev/null
done

"$bin/container-agent" --watch --log-level error >"$work/agent.out" 2>"$work/agent.err" &
agent_pid=$!

# Settle: the cache fill (5 ms per container), the initial scan and the
# postponed pass; then the table holds every process.
procs_added=0
for _ in $(seq 1 60); do
  sleep 0.5
  procs_added=$(grep -c '"event":"process","added":true' "$work/agent.out" || true)
  if [ "$procs_added" -ge $((containers * 2)) ]; then
    break
  fi
done
sleep 2
containers_seen=$(grep '"event":"container","added":true' "$work/agent.out" | grep -c "\"name\":\"${stem}-" || true)
procs_added=$(grep -c '"event":"process","added":true' "$work/agent.out" || true)
if ! kill -0 "$agent_pid" 2>/dev/null; then
  echo "bench: container-agent stopped early:" >&2
  cat "$work/agent.err" >&2
  exit 1
fi
rss_kib=$(awk '/^VmRSS:/ {print $2}' "/proc/$agent_pid/status")
hwm_kib=$(awk '/^VmHWM:/ {print $2}' "/proc/$agent_pid/status")
threads=$(awk '/^Threads:/ {print $2}' "/proc/$agent_pid/status")

# utime + stime (fields 14 and 15 of /proc/<pid>/stat, after the command name).
cpu_ticks() {
  sed 's/^.*) //' "/proc/$agent_pid/stat" | awk '{print $12 + $13}'
}
ticks_per_second=$(getconf CLK_TCK)
# The newest pid of the host (/proc/loadavg): how busy the host was meanwhile.
last_pid() { awk '{print $5}' /proc/loadavg | cut -d/ -f2; }
pid_before=$(last_pid)
ticks_before=$(cpu_ticks)
start_ns=$(date +%s%N)
sleep "$idle_seconds"
ticks_after=$(cpu_ticks)
end_ns=$(date +%s%N)
pid_after=$(last_pid)
host_pids=$(( (pid_after - pid_before + 4194304) % 4194304 ))

awk -v rss="$rss_kib" -v hwm="$hwm_kib" -v c="$containers_seen" -v p="$procs_added" -v t="$threads" 'BEGIN {
  mib = rss / 1024
  printf "agent host resident memory (VmRSS)\t%.1f MiB\t%d containers, %d processes announced; peak %.1f MiB; %d threads\t<= 20 MiB\t%s\n",
    mib, c, p, hwm / 1024, t, (mib <= 20 ? "ok" : "MISS")
}' >>"$rows"
awk -v b="$ticks_before" -v a="$ticks_after" -v hz="$ticks_per_second" -v s="$start_ns" -v e="$end_ns" \
    -v forks="$host_pids" 'BEGIN {
  seconds = (e - s) / 1e9
  pct = 100 * (a - b) / hz / seconds
  printf "agent host CPU, idle with 32 containers (%.0f s)\t%.3f %% of one core\t%d ticks of 1/%d s; %d new host pids meanwhile\t<= 0.1 %%\t%s\n",
    seconds, pct, a - b, hz, forks, (pct <= 0.1 ? "ok" : "MISS")
}' >>"$rows"

kill -TERM "$agent_pid" 2>/dev/null || true
wait "$agent_pid" 2>/dev/null || true
agent_pid=

# ---- the table --------------------------------------------------------------------
echo
echo "Machine: ${cores:-$(nproc)} cores ($(nproc) available to this run)"
awk -F'\t' '
  { for (i = 1; i <= 5; i++) { cell[NR, i] = $i; if (length($i) > w[i]) w[i] = length($i) } }
  END {
    split("figure|measured|reference (same run)|target|verdict", head, "|")
    for (i = 1; i <= 5; i++) if (length(head[i]) > w[i]) w[i] = length(head[i])
    line = ""
    for (i = 1; i <= 5; i++) line = line sprintf("| %-" w[i] "s ", head[i])
    print line "|"
    line = ""
    for (i = 1; i <= 5; i++) { dash = sprintf("%" w[i] + 2 "s", ""); gsub(/ /, "-", dash); line = line "|" dash }
    print line "|"
    for (r = 1; r <= NR; r++) {
      line = ""
      for (i = 1; i <= 5; i++) line = line sprintf("| %-" w[i] "s ", cell[r, i])
      print line "|"
    }
  }' "$rows"
