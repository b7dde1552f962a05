#!/usr/bin/env bash
# Runs the test suite several times in a row, each time from a fresh clone of
# this repository's HEAD, on a host that is doing other work: a test that
# fails only on a busy machine, or only beside other containers, shows here.
# Stops at the first failing round. Run as root from the top of a clone:
#
#   bash scripts/suite-under-load.sh                     # five rounds, parallel build beside them
#   ROUNDS=2 bash scripts/suite-under-load.sh
#   FOREIGN=1 ROUNDS=2 bash scripts/suite-under-load.sh  # the build and foreign containers
#   LOAD=0 FOREIGN=1 bash scripts/suite-under-load.sh    # foreign containers alone
#
# Two kinds of other work, each on its own switch:
#   LOAD=1 (default)  a parallel release build of another clone, again and
#                     again, on every core.
#   FOREIGN=1         other containers on the same engine while the suite
#                     runs (FOREIGN_CONTAINERS in all, default 40): one that
#                     forks processes without pause, four loops that each
#                     create, stop and remove a container again and again, a
#                     few that have exited and stay, and long-lived sleepers
#                     for the rest. They carry the name prefix
#                     cmforeign-<pid>- and the label velmora.foreign=<pid> of
#                     this script and are removed when it ends, also on
#                     failure or interruption; should the script be killed
#                     outright, a watcher of its own removes them (and the
#                     loops stop by themselves). Before and after every round
#                     the test image's id and tags are compared and the
#                     sleepers must still run: a suite that tags, removes or
#                     changes what it did not create fails the round.
#
# Each round runs scripts/test.sh with SANITIZERS=0 (the normal build's
# suite; the sanitizer suites run in CI). Logs stay in the work folder it
# prints; the clones and their builds (several GiB each) are removed when the
# script ends, so repeated runs do not fill the disk.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
rounds=${ROUNDS:-5}
load=${LOAD:-1}
foreign=${FOREIGN:-0}
foreign_total=${FOREIGN_CONTAINERS:-40}
image=velmora-test/busybox:latest
work=$(mktemp -d /tmp/suite-under-load.XXXXXX)
load_pid=
self=$$
foreign_prefix="cmforeign-$self-"
foreign_label="velmora.foreign=$self"
foreign_pids=()
foreign_churn_loops=4
foreign_exited=3
foreign_sleepers=()

stop_load() {
  if [ -n "$load_pid" ] && kill -0 "$load_pid" 2>/dev/null; then
    kill -TERM -- "-$load_pid" 2>/dev/null || kill -TERM "$load_pid" 2>/dev/null || true
    wait "$load_pid" 2>/dev/null || true
  fi
  load_pid=
}

# Every container of this script's label, whatever state it is in.
remove_foreign_containers() {
  local ids
  ids=$(docker ps -aq --filter "label=$foreign_label" 2>/dev/null || true)
  if [ -n "$ids" ]; then
    # shellcheck disable=SC2086
    docker rm -f $ids >/dev/null 2>&1 || true
  fi
}

stop_foreign() {
  local pid
  for pid in "${foreign_pids[@]}"; do
    kill -TERM -- "-$pid" 2>/dev/null || kill -TERM "$pid" 2>/dev/null || true
  done
  for pid in "${foreign_pids[@]}"; do
    wait "$pid" 2>/dev/null || true
  done
  foreign_pids=()
  if [ "$foreign" = 1 ]; then
    remove_foreign_containers
  fi
}

cleanup() {
  stop_load
  stop_foreign
  rm -rf "$work/load" "$work/clone"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

foreign_run() {
  docker run -d --label "$foreign_label" --name "$@" >/dev/null
}

start_foreign() {
  local sleepers=$((foreign_total - 1 - foreign_churn_loops - foreign_exited))
  [ "$sleepers" -ge 0 ] || sleepers=0
  echo "suite-under-load: foreign containers: 1 forking, $foreign_churn_loops churning, $foreign_exited exited, $sleepers sleeping (label $foreign_label)"
  foreign_run "${foreign_prefix}fork" "$image" sh -c 'while true; do /bin/true; done'
  local i
  for i in $(seq 1 "$foreign_exited"); do
    foreign_run "${foreign_prefix}exited-$i" "$image" true
  done
  for i in $(seq 1 "$sleepers"); do
    foreign_run "${foreign_prefix}sleep-$i" "$image" sleep 86400
    foreign_sleepers+=("${foreign_prefix}sleep-$i")
  done
  # Each loop stops by itself once this script has gone.
  for i in $(seq 1 "$foreign_churn_loops"); do
    setsid bash -c "
      n=0
      while kill -0 $self 2>/dev/null; do
        n=\$((n + 1)); name='${foreign_prefix}churn-$i-'\$n
        docker run -d --label '$foreign_label' --name \"\$name\" '$image' sleep 600 >/dev/null 2>&1 || true
        sleep 1
        docker stop -t 1 \"\$name\" >/dev/null 2>&1 || true
        sleep 0.5
        docker rm -f \"\$name\" >/dev/null 2>&1 || true
      done" </dev/null >/dev/null 2>&1 &
    foreign_pids+=("$!")
  done
  # The net should the script be killed outright: once it has gone, every
  # container of its label goes too.
  setsid bash -c "
    while kill -0 $self 2>/dev/null; do sleep 2; done
    sleep 3
    ids=\$(docker ps -aq --filter 'label=$foreign_label' 2>/dev/null)
    [ -z \"\$ids\" ] || docker rm -f \$ids >/dev/null 2>&1" </dev/null >/dev/null 2>&1 &
}

# What a suite must leave as it found it: the test image and the sleepers.
shared_state() {
  docker image inspect --format '{{.Id}} {{json .RepoTags}}' "$image"
  if [ "${#foreign_sleepers[@]}" -gt 0 ]; then
    docker inspect --format '{{.Name}} {{.State.Running}} {{.Config.Image}} {{.Image}}' "${foreign_sleepers[@]}"
  fi
}

echo "suite-under-load: work folder $work (LOAD=$load FOREIGN=$foreign)"
if [ "$foreign" = 1 ]; then
  bash "$root/scripts/docker-engine.sh" >/dev/null
  start_foreign
fi
if [ "$load" = 1 ]; then
  git clone -q "$root" "$work/load"
  (cd "$work/load" && cmake --preset release >/dev/null)
  # The load: the release build from scratch, again and again, on every core.
  setsid bash -c "cd '$work/load' && while true; do cmake --build --preset release -j$(nproc) --clean-first >/dev/null 2>&1 || true; done" &
  load_pid=$!
fi

for round in $(seq 1 "$rounds"); do
  rm -rf "$work/clone"
  git clone -q "$root" "$work/clone"
  before=
  if [ "$foreign" = 1 ]; then
    before=$(shared_state)
  fi
  start=$(date +%s)
  if (cd "$work/clone" && SANITIZERS=0 bash scripts/test.sh) >"$work/round-$round.log" 2>&1; then
    echo "suite-under-load: round $round passed in $(($(date +%s) - start)) s (load average $(cut -d' ' -f1-3 /proc/loadavg))"
  else
    echo "suite-under-load: round $round FAILED; log: $work/round-$round.log" >&2
    grep -E '\*\*\*Failed|Failure|FAILED' "$work/round-$round.log" | head -20 >&2 || true
    exit 1
  fi
  if [ "$foreign" = 1 ]; then
    after=$(shared_state 2>&1 || true)
    if [ "$after" != "$before" ]; then
      echo "suite-under-load: round $round changed what it did not create:" >&2
      diff <(echo "$before") <(echo "$after") >&2 || true
      exit 1
    fi
  fi
done
echo "suite-under-load: $rounds rounds passed"
