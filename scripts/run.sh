#!/usr/bin/env bash
# Sets up the machine, makes the engine available, builds the default preset
# and runs container-agent --watch against the host's engines (Docker, and
# Podman's service on its default socket when podman is installed). Extra arguments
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
exec "$root/build/default/bin/container-agent" --watch "$@"
