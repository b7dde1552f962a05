#!/usr/bin/env bash
# Makes a Podman service available on Podman's default rootful socket
# /run/podman/podman.sock with the test image velmora-test/busybox:latest in
# its store, or stops the service this script started (`podman-engine.sh stop`);
# `podman-engine.sh answers` exits 0 when a service answers on the socket.
#
# Podman runs here only with a private configuration: no raised open-file
# limit (default_ulimits = []), the cgroupfs manager (no systemd), events in a
# file, CNI networks in a private folder, and its own graph and run roots so
# that nothing of another Podman on the host is touched. The configuration
# lives at fixed paths; every podman command of the tests uses it through
#   CONTAINERS_CONF=/var/lib/velmora-test/podman/containers.conf
#   CONTAINERS_STORAGE_CONF=/var/lib/velmora-test/podman/storage.conf
# (tests/support/PodmanEngine.h sets them for the CLI it runs). A service that
# already answers on the socket is used as it is and never stopped.
# Idempotent; run as root.
set -euo pipefail
scripts=$(cd "$(dirname "$0")" && pwd)

state=/var/lib/velmora-test/podman
run=/run/velmora-test/podman
socket=/run/podman/podman.sock
image=velmora-test/busybox:latest
wait_seconds=30
pidfile=$run/service.pid
log=$run/service.log
work=

export CONTAINERS_CONF=$state/containers.conf
export CONTAINERS_STORAGE_CONF=$state/storage.conf

service_answers() {
  [ -S "$socket" ] && curl -s -m 2 --unix-socket "$socket" http://d/_ping 2>/dev/null | grep -q OK
}

write_config() {
  mkdir -p "$state/root" "$state/cni" "$run/runroot" "$run/tmp" "$(dirname "$socket")"
  cat >"$CONTAINERS_CONF.new" <<CONF
[containers]
default_ulimits = []
[network]
network_backend = "cni"
network_config_dir = "$state/cni"
[engine]
cgroup_manager = "cgroupfs"
events_logger = "file"
events_logfile_path = "$run/events.log"
tmp_dir = "$run/tmp"
CONF
  cat >"$CONTAINERS_STORAGE_CONF.new" <<CONF
[storage]
driver = "overlay"
graphroot = "$state/root"
runroot = "$run/runroot"
CONF
  mv "$CONTAINERS_CONF.new" "$CONTAINERS_CONF"
  mv "$CONTAINERS_STORAGE_CONF.new" "$CONTAINERS_STORAGE_CONF"
}

start_service() {
  if ! command -v podman >/dev/null; then
    echo "podman-engine: podman is not installed (scripts/setup.sh installs it)" >&2
    exit 1
  fi
  if [ "$(id -u)" -ne 0 ]; then
    echo "podman-engine: starting the rootful Podman service needs root" >&2
    exit 1
  fi
  rm -f "$socket"  # a stopped service leaves its socket file behind
  echo "podman-engine: starting podman system service on $socket (log: $log)"
  # setsid: the service outlives this script and the shell that ran it.
  setsid podman system service --time=0 "unix://$socket" >>"$log" 2>&1 </dev/null &
  echo $! >"$pidfile"
  local waited=0
  until service_answers; do
    if [ "$waited" -ge $((wait_seconds * 10)) ]; then
      echo "podman-engine: the service did not answer within ${wait_seconds}s; last lines of $log:" >&2
      tail -n 20 "$log" >&2 || true
      exit 1
    fi
    sleep 0.1
    waited=$((waited + 1))
  done
}

import_image() {
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  bash "$scripts/busybox-rootfs.sh" "$work/rootfs.tar"
  podman import -q -c 'CMD ["/bin/sh"]' "$work/rootfs.tar" "$image" >/dev/null
  echo "podman-engine: imported $image"
}

stop_service() {
  if [ ! -f "$pidfile" ]; then
    echo "podman-engine: no service of this script to stop"
    return 0
  fi
  local pid
  pid=$(cat "$pidfile")
  rm -f "$pidfile"
  # Only the process this script started, and only while it is still podman.
  if [ -n "$pid" ] && grep -qs podman "/proc/$pid/comm"; then
    kill -TERM "$pid" 2>/dev/null || true
    local waited=0
    while kill -0 "$pid" 2>/dev/null && [ "$waited" -lt 100 ]; do
      sleep 0.1
      waited=$((waited + 1))
    done
    kill -KILL "$pid" 2>/dev/null || true
    echo "podman-engine: stopped the service (pid $pid)"
  fi
  rm -f "$socket"
}

case "${1:-start}" in
start)
  write_config
  if service_answers; then
    echo "podman-engine: the service answers on $socket"
  else
    start_service
  fi
  if podman image exists "$image"; then
    echo "podman-engine: $image is present"
  else
    import_image
  fi
  ;;
stop)
  stop_service
  ;;
answers)
  service_answers
  ;;
*)
  echo "usage: podman-engine.sh [start|stop|answers]" >&2
  exit 64
  ;;
esac
