#!/usr/bin/env bash
# Makes a Docker engine available on /var/run/docker.sock and the test image
# velmora-test/busybox:latest present in it. An engine that already answers is
# used as it is (never restarted); otherwise Debian's dockerd is started in the
# background. The image is built locally from busybox-static with
# `docker import`, since no registry is reachable. Idempotent; run as root.
set -euo pipefail
scripts=$(cd "$(dirname "$0")" && pwd)

image=velmora-test/busybox:latest
wait_seconds=60
work=

# A hung engine must not hang the script: each probe has its own bound.
engine_answers() {
  timeout 10 docker info >/dev/null 2>&1
}

start_engine() {
  local log=/var/log/dockerd-ci.log
  if ! touch "$log" 2>/dev/null; then
    log=/tmp/dockerd-ci.log
  fi
  if [ "$(id -u)" -ne 0 ]; then
    echo "docker-engine: no engine answers and starting dockerd needs root" >&2
    exit 1
  fi
  echo "docker-engine: starting dockerd (log: $log)"
  # setsid: the engine outlives this script and the shell that ran it.
  setsid dockerd >>"$log" 2>&1 </dev/null &
  local waited=0
  until engine_answers; do
    if [ "$waited" -ge "$wait_seconds" ]; then
      echo "docker-engine: dockerd did not answer within ${wait_seconds}s; last lines of $log:" >&2
      tail -n 20 "$log" >&2 || true
      exit 1
    fi
    sleep 1
    waited=$((waited + 1))
  done
}

build_image() {
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  bash "$scripts/busybox-rootfs.sh" "$work/rootfs.tar"
  docker import -c 'CMD ["/bin/sh"]' "$work/rootfs.tar" "$image" >/dev/null
  echo "docker-engine: built $image"
}

# stop: ends the dockerd this script started (its pid file), waiting for it
# to go; an engine it did not start is the caller's to leave alone.
if [ "${1:-}" = stop ]; then
  pid=$(cat /var/run/docker.pid 2>/dev/null || true)
  if [ -n "$pid" ] && kill -TERM "$pid" 2>/dev/null; then
    for _ in $(seq 1 30); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 1
    done
    echo "docker-engine: dockerd stopped"
  fi
  exit 0
fi

if engine_answers; then
  echo "docker-engine: the engine answers on /var/run/docker.sock"
else
  start_engine
fi

if docker image inspect "$image" >/dev/null 2>&1; then
  echo "docker-engine: $image is present"
else
  build_image
fi
