#!/usr/bin/env bash
# Sets up the machine, makes the engine available, builds the default preset
# and runs container-agent --watch against the host's engines (Docker, Podman's
# service on its default socket when podman is installed, containerd). Extra arguments
# go to container-agent (for instance --log-level debug or --duration 60).
# Run as root: the kernel's process-events connector and the engine's socket
# need it.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

bash scripts/setup.sh >&2
bash scripts/docker-engine.sh >&2
if command -v podman >/dev/null; then
  # The service keeps running after the agent, as Docker's does; a failure
  # leaves the agent watching Docker alone.
  bash scripts/podman-engine.sh >&2 || echo "run.sh: no Podman service; watching Docker alone" >&2
fi
cmake --preset default >&2
cmake --build --preset default -j"$(nproc)" --target container-agent >&2

# containerd: the agent watches /run/containerd/containerd.sock by itself.
# When nothing answers there but the private containerd of the tests
# (scripts/containerd-engine.sh) does, its socket is named in a --config
# file, unless the arguments bring a --config of their own.
config_args=()
ctr_answers() {
  command -v ctr >/dev/null && timeout 5 ctr -a "$1" version >/dev/null 2>&1
}
own_config=no
for arg in "$@"; do
  case "$arg" in --config|--config=*) own_config=yes ;; esac
done
eval "$(bash scripts/containerd-engine.sh env)"
if [ "$own_config" = no ] && ! ctr_answers /run/containerd/containerd.sock &&
   ctr_answers "$CM_TEST_CONTAINERD_SOCKET"; then
  config="$root/build/default/run-containerd.properties"
  echo "container_module.containerd_socket = $CM_TEST_CONTAINERD_SOCKET" >"$config"
  echo "run.sh: watching the tests' containerd on $CM_TEST_CONTAINERD_SOCKET ($config)" >&2
  config_args=(--config "$config")
fi
exec "$root/build/default/bin/container-agent" --watch "${config_args[@]}" "$@"
