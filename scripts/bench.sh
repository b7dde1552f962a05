#!/usr/bin/env bash
# Builds the release preset, measures the module against its limits and
# prints one table: each figure beside its reference from the same run and
# its target. Run as root from the top of a clone:
#
#   bash scripts/bench.sh
#
# Part one (bin/BenchTableBench) drives the module's tasks on the real task
# framework with scripted process events against the real engine, a Podman
# container's announcement after Podman's own start event when Podman's
# service answers (scripts/podman-engine.sh), and a containerd container's
# message after containerd's own /tasks/start event on the private containerd
# of the tests; bin/StalledEngineBench adds the latency of a cached
# container's exec while another container's inspection drips on the fake
# engine. Part two
# runs the built container-agent with its real process collection against
# one busybox container of two processes, then against 32, and reads its
# resident memory, and its wake-ups and CPU time over an idle window
# (bin/AgentIdleBench), from /proc.
#
# The machine's core count and load average (before the build and at the
# end) are printed beside the table; while either load average is above half
# the cores the run is too noisy to judge, and every verdict reads "noisy".
#
# A third run raises the cache's capacity to MANY_CONTAINERS with a --config
# file and measures the agent's memory holding that many containers (no idle
# window); the containers beyond the first 32 have no network of their own,
# so that starting hundreds stays quick.
#
# A fourth part measures the agent's CPU per process started during a fork
# storm: FORK_STORM_PROCESSES short processes (/bin/true) in one busybox
# container, one in 50 of them a sleep that outlives the postponement, then
# the same in FORK_STORM_WIDE containers at once (ten times the rate), each
# beside the /proc floor that bin/AgentForkStormBench measures in the same
# run (reading cgroup, stat, exe and comm of one live process), with the
# split by agent thread printed under the table.
#
# Environment: JOBS (build parallelism, default: the core count),
# IDLE_SECONDS (each idle window, default 40, at least 30), MANY_CONTAINERS
# (default 512; 0 skips the third run), FORK_STORM_PROCESSES (per container,
# default 10000), FORK_STORM_WIDE (containers of the wide storm, default 10),
# FORK_STORM_ONLY (1: only the fork storm part, for profiling).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

jobs=${JOBS:-$(nproc)}
idle_seconds=${IDLE_SECONDS:-40}
containers=32
many_containers=${MANY_CONTAINERS:-512}
storm_processes=${FORK_STORM_PROCESSES:-10000}
storm_wide=${FORK_STORM_WIDE:-10}
storm_only=${FORK_STORM_ONLY:-0}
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
  if command -v podman >/dev/null; then
    # The harness's Podman containers, with the test service's configuration.
    names=$(CONTAINERS_CONF=/var/lib/velmora-test/podman/containers.conf \
      CONTAINERS_STORAGE_CONF=/var/lib/velmora-test/podman/storage.conf \
      podman ps -aq --filter "name=^cmtest-bench-table-podman-" 2>/dev/null || true)
    if [ -n "$names" ]; then
      # shellcheck disable=SC2086
      CONTAINERS_CONF=/var/lib/velmora-test/podman/containers.conf \
        CONTAINERS_STORAGE_CONF=/var/lib/velmora-test/podman/storage.conf \
        podman rm -f -t 0 $names >/dev/null 2>&1 || true
    fi
  fi
  rm -rf "$work"
  if [ "$containerd_started" = yes ]; then
    bash scripts/containerd-engine.sh stop >&2 || true
  fi
}
containerd_started=no
trap cleanup EXIT
trap 'exit 130' INT TERM

# The machine before this run adds its own load (the build).
load_at_start=$(cut -d' ' -f1-3 /proc/loadavg)

bash scripts/setup.sh >&2
bash scripts/docker-engine.sh >&2
# Podman's row needs its service; without podman (or its service) the row
# says it was skipped.
if [ "$storm_only" = 1 ]; then
  :
elif command -v podman >/dev/null; then
  bash scripts/podman-engine.sh >&2 || echo "bench: no Podman service; its row is skipped" >&2
fi
# The containerd row runs on the private containerd of the tests: one that
# answers is used, else one is started here and stopped at the end.
eval "$(bash scripts/containerd-engine.sh env)"
if [ "$storm_only" != 1 ] && ! timeout 5 ctr -a "$CM_TEST_CONTAINERD_SOCKET" version >/dev/null 2>&1; then
  if bash scripts/containerd-engine.sh start >&2; then
    containerd_started=yes
  else
    echo "bench: no private containerd; the containerd row is left out" >&2
  fi
fi
cmake --preset release >&2
targets=(AgentForkStormBench container-agent container_module process_collect_module)
if [ "$storm_only" != 1 ]; then
  targets+=(BenchTableBench StalledEngineBench ProcessTableBench AgentIdleBench)
fi
cmake --build --preset release -j"$jobs" --target "${targets[@]}" >&2
bin="$root/build/release/bin"

rows="$work/rows"
: >"$rows"

# ---- part one: the module's tasks with scripted events ----------------------
if [ "$storm_only" != 1 ]; then
echo "bench: part one (inspection, intake, announcements, lookups)" >&2
"$bin/BenchTableBench" >"$work/table.out" 2>"$work/table.err" || {
  echo "bench: BenchTableBench failed:" >&2
  cat "$work/table.err" >&2
  exit 1
}
grep '^ROW' "$work/table.out" | cut -f2- >>"$rows"
"$bin/StalledEngineBench" >"$work/stall.out" 2>"$work/stall.err" || {
  echo "bench: StalledEngineBench failed:" >&2
  cat "$work/stall.err" >&2
  exit 1
}
grep '^ROW' "$work/stall.out" | cut -f2- >>"$rows"
cores=$(awk -F'\t' '/^CORES/ {print $2}' "$work/table.out")
# The process table at its largest: a sweep of 100,000 entries, lookups.
"$bin/ProcessTableBench" --rows >"$work/proctable.out" 2>"$work/proctable.err" || {
  echo "bench: ProcessTableBench failed:" >&2
  cat "$work/proctable.err" >&2
  exit 1
}
grep '^ROW' "$work/proctable.out" | cut -f2- >>"$rows"
fi

# ---- part two: the agent host -------------------------------------------------
# The agent runs twice over the same containers: with one, the reference, and
# with all 32. Each run settles, notes its memory and then idles while
# AgentIdleBench reads its wake-ups and CPU time from /proc.
start_containers() {
  for n in $(seq "$1" "$2"); do
    # Two processes each: the main sleep and one child of it.
    docker run -d --name "${stem}-$n" velmora-test/busybox:latest \
      sh -c 'sleep 86400 & exec sleep 86400' >/dev/null
  done
}

# start_many_containers FIRST LAST: the same containers, without a network,
# eight at a time.
start_many_containers() {
  seq "$1" "$2" | xargs -P 8 -I{} docker run -d --network none --name "${stem}-{}" \
    velmora-test/busybox:latest sh -c 'sleep 86400 & exec sleep 86400' >/dev/null
}

# measure_agent N [CONFIG]: runs the agent against N containers (with the
# configuration file CONFIG when given) and leaves rss_kib, hwm_kib,
# threads, containers_seen and procs_added set and, without CONFIG, the idle
# figures in $work/idle-N.
measure_agent() {
  local count=$1 config=${2:-} out="$work/agent-$1.out"
  local args=(--watch --log-level error)
  if [ -n "$config" ]; then
    args+=(--config "$config")
  fi
  "$bin/container-agent" "${args[@]}" >"$out" 2>"$work/agent-$count.err" &
  agent_pid=$!
  # Settle: the cache fill (5 ms per container), the initial scan and the
  # postponed pass; then the table holds every process.
  procs_added=0
  for _ in $(seq 1 $((60 + count / 4))); do
    sleep 0.5
    procs_added=$(grep -c '"event":"process","added":true' "$out" || true)
    if [ "$procs_added" -ge $((count * 2)) ]; then
      break
    fi
  done
  sleep 2
  containers_seen=$(grep '"event":"container","added":true' "$out" | grep -c "\"name\":\"${stem}-" || true)
  procs_added=$(grep -c '"event":"process","added":true' "$out" || true)
  if ! kill -0 "$agent_pid" 2>/dev/null; then
    echo "bench: container-agent stopped early:" >&2
    cat "$work/agent-$count.err" >&2
    exit 1
  fi
  rss_kib=$(awk '/^VmRSS:/ {print $2}' "/proc/$agent_pid/status")
  hwm_kib=$(awk '/^VmHWM:/ {print $2}' "/proc/$agent_pid/status")
  threads=$(awk '/^Threads:/ {print $2}' "/proc/$agent_pid/status")
  if [ -z "$config" ]; then
    "$bin/AgentIdleBench" "$agent_pid" "$idle_seconds" >"$work/idle-$count"
  fi
  kill -TERM "$agent_pid" 2>/dev/null || true
  wait "$agent_pid" 2>/dev/null || true
  agent_pid=
}

if [ "$storm_only" != 1 ]; then
echo "bench: part two (agent host with 1, then $containers containers)" >&2
start_containers 1 1
measure_agent 1
rss_one_kib=$rss_kib
start_containers 2 "$containers"
measure_agent "$containers"
rss_many_kib=$rss_kib

awk -v rss="$rss_many_kib" -v hwm="$hwm_kib" -v c="$containers_seen" -v p="$procs_added" -v t="$threads" 'BEGIN {
  mib = rss / 1024
  printf "agent host resident memory (VmRSS)\t%.1f MiB\t%d containers, %d processes announced; peak %.1f MiB; %d threads\t<= 20 MiB\t%s\n",
    mib, c, p, hwm / 1024, t, (mib <= 20 ? "ok" : "MISS")
}' >>"$rows"
awk -v many="$rss_many_kib" -v one="$rss_one_kib" -v n="$containers" 'BEGIN {
  printf "agent host resident memory per container (%d vs 1)\t%.0f KiB\t1 container %.1f MiB, %d containers %.1f MiB\t-\t-\n",
    n, (many - one) / (n - 1), one / 1024, n, many / 1024
}' >>"$rows"

if [ "$many_containers" -gt "$containers" ]; then
  echo "bench: part three (agent host with the cache raised to $many_containers containers)" >&2
  start_many_containers $((containers + 1)) "$many_containers"
  printf 'container_module.cache_capacity = %d\n' "$many_containers" >"$work/many.properties"
  measure_agent "$many_containers" "$work/many.properties"
  awk -v big="$rss_kib" -v seen="$containers_seen" -v one="$rss_one_kib" -v many="$rss_many_kib" \
    -v n="$containers" -v m="$many_containers" 'BEGIN {
    printf "agent host resident memory per container, cache raised to %d (%d vs 1)\t%.0f KiB\t%d containers seen, %.1f MiB; default cache, %d containers: %.0f KiB per container\t-\t-\n",
      m, m, (big - one) / (m - 1), seen, big / 1024, n, (many - one) / (n - 1)
  }' >>"$rows"
fi

# The idle rows judge the quiet slices (no process started on the host): the
# agent follows every process event of the host, so a slice in which the host
# started processes measures the host. Too little quiet time gives no verdict.
idle_row() {
  awk -F'\t' -v what="$1" -v n="$containers" -v min_quiet="$min_quiet_seconds" '
    FNR == 1 { file++ }
    $1 == "WINDOW" { window[file] = $2; quiet[file] = $3; pids[file] = $4 }
    $1 == "TOTAL" { wake[file] = $2; cpu[file] = $3; qwake[file] = $4; qcpu[file] = $5 }
    function rate(f, q) { return q ? (quiet[f] > 0 ? qwake[f] / quiet[f] : 0) : wake[f] / window[f] }
    function pct(f, q) { return 100 * (q ? (quiet[f] > 0 ? qcpu[f] / 1e9 / quiet[f] : 0) : cpu[f] / 1e9 / window[f]) }
    function fig(f) {
      if (what == "wakeups") return sprintf("%.2f/s quiet, %.1f/s whole window", rate(f, 1), rate(f, 0))
      return sprintf("%.4f %% quiet, %.3f %% whole window", pct(f, 1), pct(f, 0))
    }
    END {
      # file 1: one container (the reference), file 2: all of them.
      measured = fig(2) sprintf(" (%.0f of %.0f s quiet; %d new host pids)", quiet[2], window[2], pids[2])
      reference = "1 container: " fig(1) sprintf(" (%.0f of %.0f s quiet)", quiet[1], window[1])
      if (what == "wakeups") { target = "<= 5/s"; ok = rate(2, 1) <= 5 }
      else { target = "<= 0.05 %"; ok = pct(2, 1) <= 0.05 }
      verdict = quiet[2] < min_quiet ? "noisy" : (ok ? "ok" : "MISS")
      label = what == "wakeups" ? "agent host wake-ups, idle with %d containers" : "agent host CPU, idle with %d containers"
      printf label "\t%s\t%s\t%s\t%s\n", n, measured, reference, target, verdict
    }' "$work/idle-1" "$work/idle-$containers"
}
min_quiet_seconds=$((idle_seconds / 4))
idle_row wakeups >>"$rows"
idle_row cpu >>"$rows"
fi

# ---- part four: a fork storm ------------------------------------------------------
# fork_storm N: N busybox containers (no network) each start storm_processes
# short processes and one sleep of a second per 50 of them, all at once,
# while the agent watches; bin/AgentForkStormBench divides the agent's CPU
# by the processes started and measures the floor in the same run.
storm_script='i=0; while [ $i -lt '"$storm_processes"' ]; do /bin/true; i=$((i+1)); if [ $((i % 50)) -eq 0 ]; then sleep 1 & fi; done; wait'
fork_storm() {
  local count=$1 out="$work/storm-agent-$1.out" names=() n
  for n in $(seq 1 "$count"); do
    names+=("${stem}-storm$count-$n")
  done
  printf '%s\n' "${names[@]}" | xargs -P 8 -I{} docker run -d --network none --name {} \
    velmora-test/busybox:latest sh -c 'exec sleep 86400' >/dev/null
  "$bin/container-agent" --watch --log-level error >"$out" 2>"$work/storm-agent-$count.err" &
  agent_pid=$!
  # Settled once every storm container has been announced.
  for _ in $(seq 1 60); do
    sleep 0.5
    if [ "$(grep '"event":"container","added":true' "$out" | grep -c "\"name\":\"${stem}-storm$count-" || true)" \
      -ge "$count" ]; then
      break
    fi
  done
  sleep 1
  local floor_pid
  floor_pid=$(docker inspect -f '{{.State.Pid}}' "${names[0]}")
  local started=$((count * (storm_processes + storm_processes / 50)))
  "$bin/AgentForkStormBench" "$agent_pid" "$floor_pid" "$started" 3000 \
    bash -c 'for c in "$@"; do docker exec "$c" sh -c "$0" & done; wait' "$storm_script" "${names[@]}" \
    >"$work/storm-$count"
  if ! kill -0 "$agent_pid" 2>/dev/null; then
    echo "bench: container-agent stopped during the fork storm:" >&2
    cat "$work/storm-agent-$count.err" >&2
    exit 1
  fi
  kill -TERM "$agent_pid" 2>/dev/null || true
  wait "$agent_pid" 2>/dev/null || true
  agent_pid=
  docker rm -f "${names[@]}" >/dev/null 2>&1 || true
}

# storm_rows N: the whole agent against twice the floor, the container
# module's own threads (collection, postponed processes, engine events)
# against half of it.
storm_rows() {
  awk -F'\t' -v n="$1" -v p="$storm_processes" '
    $1 == "FLOOR" { floor = $2 }
    $1 == "TOTAL" { total = $2; wall = $3 }
    $1 == "THREAD" { cpu[$2] = $3 }
    END {
      module = 0
      for (t in cpu) if (t ~ /^(container_|engine_|containerd_)/) { module += cpu[t] }
      reader = cpu["procs_events"]
      rate = wall > 0 ? n * p * 1.02 / (wall / 1000) : 0
      printf "agent CPU per process started, fork storm in %d container(s)\t%.1f us (%.2fx floor)\tfloor %.1f us; %.0f processes/s; reader %.1f us\t<= 2x floor\t%s\n",
        n, total / 1000, (floor > 0 ? total / floor : 0), floor / 1000, rate, reader / 1000, (total <= 2 * floor ? "ok" : "MISS")
      printf "container module threads per process started, fork storm in %d container(s)\t%.1f us (%.2fx floor)\tfloor %.1f us\t<= 0.5x floor\t%s\n",
        n, module / 1000, (floor > 0 ? module / floor : 0), floor / 1000, (module <= 0.5 * floor ? "ok" : "MISS")
    }' "$work/storm-$1"
}

echo "bench: part four (fork storm in 1, then $storm_wide containers)" >&2
fork_storm 1
storm_rows 1 >>"$rows"
fork_storm "$storm_wide"
storm_rows "$storm_wide" >>"$rows"

# ---- the table --------------------------------------------------------------------
load_at_end=$(cut -d' ' -f1-3 /proc/loadavg)
machine_cores=${cores:-$(nproc)}
# Noisy: a 1-minute load average above half the cores, before or after.
noisy=$(awk -v a="${load_at_start%% *}" -v b="${load_at_end%% *}" -v c="$machine_cores" \
  'BEGIN { print (a > c / 2 || b > c / 2) ? 1 : 0 }')
noisy_note=
if [ "$noisy" = 1 ]; then
  noisy_note=": above half the cores, no verdicts"
fi
echo
echo "Machine: $machine_cores cores ($(nproc) available to this run); load average (1, 5, 15 min)" \
  "$load_at_start before the build, $load_at_end at the end$noisy_note"
awk -F'\t' -v noisy="$noisy" '
  { for (i = 1; i <= 5; i++) { cell[NR, i] = $i; if (length($i) > w[i]) w[i] = length($i) } }
  noisy && ($5 == "ok" || $5 == "MISS") { cell[NR, 5] = "noisy" }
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

if [ "$storm_only" != 1 ]; then
echo
echo "Idle wake-ups of the agent's threads with $containers containers, per second (quiet slices / whole window):"
awk -F'\t' '
  $1 == "WINDOW" { window = $2; quiet = $3 }
  $1 == "THREAD" {
    printf "  %-16s %6.2f / %6.2f\n", $3, (quiet > 0 ? $5 / quiet : 0), $4 / window
  }' "$work/idle-$containers"
fi

for n in 1 "$storm_wide"; do
  echo
  echo "Agent CPU per process started by thread, fork storm in $n container(s), microseconds:"
  awk -F'\t' '$1 == "THREAD" && $3 > 0 { printf "  %-16s %8.2f  (%d threads)\n", $2, $3 / 1000, $4 }' "$work/storm-$n"
done
