#!/usr/bin/env bash
# A private containerd for the tests, apart from every other one on the host
# (Docker's own, namespace "moby", is never touched): its own config, socket,
# root, state, ttrpc and debug addresses, the CRI plugin disabled. Once it
# answers, the test image velmora-test/busybox:latest is imported into the
# namespace k8s.io from an archive this script writes from busybox-static in
# `docker save` format (no registry is needed or reached).
#
#   containerd-engine.sh [start]   start it (an instance that answers is kept), import the image
#   containerd-engine.sh stop      end every task it runs, remove its containers, stop it, remove its folders
#   containerd-engine.sh answers   exit 0 when the private containerd answers
#   containerd-engine.sh env       print the socket and state folder as shell assignments
#
# The folders can be moved with CM_CONTAINERD_DIR (state, socket, pid file)
# and CM_CONTAINERD_ROOT (content and snapshots). Run as root.
set -euo pipefail
scripts=$(cd "$(dirname "$0")" && pwd)

run_dir=${CM_CONTAINERD_DIR:-/run/velmora-test/containerd}
root_dir=${CM_CONTAINERD_ROOT:-/var/lib/velmora-test/containerd}
socket=$run_dir/containerd.sock
state_dir=$run_dir/state
pid_file=$run_dir/containerd.pid
log_file=$run_dir/containerd.log
image=docker.io/velmora-test/busybox:latest
image_namespace=k8s.io
wait_seconds=30

ctr_private() {
  timeout 10 ctr -a "$socket" "$@"
}

answers() {
  [ -S "$socket" ] && ctr_private version >/dev/null 2>&1
}

write_config() {
  mkdir -p "$run_dir" "$root_dir" "$state_dir"
  cat >"$run_dir/config.toml" <<EOF
version = 2
root = "$root_dir"
state = "$state_dir"
disabled_plugins = ["io.containerd.grpc.v1.cri"]
[grpc]
  address = "$socket"
[ttrpc]
  address = "$socket.ttrpc"
[debug]
  address = "$run_dir/debug.sock"
  level = "info"
[plugins."io.containerd.internal.v1.opt"]
  path = "$root_dir/opt"
EOF
}

start_engine() {
  if [ "$(id -u)" -ne 0 ]; then
    echo "containerd-engine: starting containerd needs root" >&2
    exit 1
  fi
  write_config
  rm -f "$socket"
  echo "containerd-engine: starting containerd on $socket (log: $log_file)"
  # setsid: the engine outlives this script and the shell that ran it.
  setsid containerd --config "$run_dir/config.toml" >>"$log_file" 2>&1 </dev/null &
  echo $! >"$pid_file"
  local waited=0
  until answers; do
    if [ "$waited" -ge $((wait_seconds * 10)) ]; then
      echo "containerd-engine: containerd did not answer within ${wait_seconds}s; last lines of $log_file:" >&2
      tail -n 20 "$log_file" >&2 || true
      exit 1
    fi
    sleep 0.1
    waited=$((waited + 1))
  done
}

# A `docker save` archive of a one-layer image: the layer is the test image's
# root file system (scripts/busybox-rootfs.sh), the same on every run, and so
# are the digests.
write_image_archive() {
  local work=$1 archive=$1/archive
  mkdir -p "$archive"
  bash "$scripts/busybox-rootfs.sh" "$work/layer.tar"
  local layer_digest
  layer_digest=$(sha256sum "$work/layer.tar" | cut -d' ' -f1)
  mkdir -p "$archive/$layer_digest"
  mv "$work/layer.tar" "$archive/$layer_digest/layer.tar"
  printf '{"architecture":"amd64","os":"linux","config":{"Cmd":["/bin/sh"]},"rootfs":{"type":"layers","diff_ids":["sha256:%s"]},"history":[{"created_by":"scripts/containerd-engine.sh"}]}' \
    "$layer_digest" >"$work/config.json"
  local config_digest
  config_digest=$(sha256sum "$work/config.json" | cut -d' ' -f1)
  mv "$work/config.json" "$archive/$config_digest.json"
  printf '[{"Config":"%s.json","RepoTags":["velmora-test/busybox:latest"],"Layers":["%s/layer.tar"]}]' \
    "$config_digest" "$layer_digest" >"$archive/manifest.json"
  tar -C "$archive" --sort=name --mtime=@0 --owner=0 --group=0 --numeric-owner -cf "$work/image.tar" .
}

import_image() {
  if ctr_private -n "$image_namespace" images check "name==$image" 2>/dev/null | grep -q .; then
    echo "containerd-engine: $image is present"
    return
  fi
  local work
  work=$(mktemp -d)
  write_image_archive "$work"
  ctr_private -n "$image_namespace" images import "$work/image.tar" >/dev/null
  rm -rf "$work"
  echo "containerd-engine: imported $image into namespace $image_namespace"
}

# Ends every task and removes every container of the private instance: they
# belong to the tests, and a task left behind would outlive its engine as a
# running shim.
clear_instance() {
  local ns id
  for ns in $(ctr_private namespaces ls -q 2>/dev/null); do
    for id in $(ctr_private -n "$ns" tasks ls -q 2>/dev/null); do
      ctr_private -n "$ns" tasks kill -s SIGKILL "$id" >/dev/null 2>&1 || true
    done
    for id in $(ctr_private -n "$ns" tasks ls -q 2>/dev/null); do
      local tries=0
      until ctr_private -n "$ns" tasks delete "$id" >/dev/null 2>&1 || [ "$tries" -ge 50 ]; do
        sleep 0.1
        tries=$((tries + 1))
      done
    done
    for id in $(ctr_private -n "$ns" containers ls -q 2>/dev/null); do
      ctr_private -n "$ns" containers delete "$id" >/dev/null 2>&1 || true
    done
  done
}

stop_engine() {
  if answers; then
    clear_instance
  fi
  if [ -f "$pid_file" ]; then
    local pid
    pid=$(cat "$pid_file")
    if [ -n "$pid" ] && [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = containerd ]; then
      kill -TERM "$pid" 2>/dev/null || true
      local waited=0
      while kill -0 "$pid" 2>/dev/null && [ "$waited" -lt 100 ]; do
        sleep 0.1
        waited=$((waited + 1))
      done
      kill -KILL "$pid" 2>/dev/null || true
    fi
    rm -f "$pid_file"
  fi
  # What the snapshotter or a task left mounted under the private folders.
  local mount_point
  for mount_point in $(awk -v a="$state_dir" -v b="$root_dir" 'index($2, a) == 1 || index($2, b) == 1 {print $2}' /proc/mounts | sort -r); do
    umount -l "$mount_point" 2>/dev/null || true
  done
  rm -rf "$run_dir" "$root_dir"
  echo "containerd-engine: stopped"
}

case "${1:-start}" in
start)
  if answers; then
    echo "containerd-engine: containerd answers on $socket"
  else
    start_engine
  fi
  import_image
  ;;
stop)
  stop_engine
  ;;
answers)
  answers
  ;;
env)
  echo "CM_TEST_CONTAINERD_SOCKET=$socket"
  echo "CM_TEST_CONTAINERD_STATE=$state_dir"
  ;;
*)
  echo "usage: $0 [start|stop|answers|env]" >&2
  exit 64
  ;;
esac
