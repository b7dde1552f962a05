#!/usr/bin/env bash
# Sets up the machine, makes the engines (Docker, Podman, a private containerd)
# available, builds the default preset
# and runs every test. Any failure makes the script fail. Run as root.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

bash scripts/setup.sh
# The three builds take about 5 GiB beside the sources, and the compiler writes
# its temporary files to /tmp: say so plainly before the compiler fails on a
# full disk with a message about its temporary file.
for dir in "$root" "${TMPDIR:-/tmp}"; do
  free_kib=$(df -Pk "$dir" | awk 'NR == 2 { print $4 }')
  if [ "${free_kib:-0}" -lt $((6 * 1024 * 1024)) ]; then
    echo "test: only $((free_kib / 1024)) MiB free on the file system of $dir; the builds need about 5 GiB" >&2
  fi
done
# Docker, the Podman service and the private containerd run while the suite
# does. One that this run starts is stopped at the end, also when a step fails;
# one that already answered (another suite on the same host uses it) is left
# running.
docker_ours=1
podman_ours=1
containerd_ours=1
timeout 10 docker info >/dev/null 2>&1 && docker_ours=0
bash scripts/podman-engine.sh answers && podman_ours=0
bash scripts/containerd-engine.sh answers && containerd_ours=0
stop_engines() {
  if [ "$podman_ours" = 1 ]; then bash scripts/podman-engine.sh stop || true; fi
  if [ "$containerd_ours" = 1 ]; then bash scripts/containerd-engine.sh stop || true; fi
  if [ "$docker_ours" = 1 ]; then bash scripts/docker-engine.sh stop || true; fi
}
trap stop_engines EXIT
bash scripts/docker-engine.sh
bash scripts/podman-engine.sh
bash scripts/containerd-engine.sh start

jobs=$(nproc)
cmake --preset default
cmake --build --preset default -j"$jobs"
# Programs that drive the real engine take turns through a resource lock.
ctest --preset default -j"$jobs"

# The same suite under AddressSanitizer+UBSan (leak checking on) and under
# ThreadSanitizer; any sanitizer report makes its test program fail. Then
# every fuzz target for a short, bounded time. SANITIZERS=0 skips all three.
if [ "${SANITIZERS:-1}" != 0 ]; then
  export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:strict_string_checks=1:detect_stack_use_after_return=1"
  export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
  export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1"
  for preset in asan tsan; do
    echo "==== $preset suite"
    cmake --preset "$preset"
    cmake --build --preset "$preset" -j"$jobs"
    ctest --preset "$preset" -j"$jobs"
  done
  echo "==== fuzz targets"
  FUZZ_SECONDS="${FUZZ_SECONDS:-20}" bash scripts/fuzz.sh
fi
