#!/usr/bin/env bash
# Sets up the machine, makes the engine available, builds the default preset
# and runs every test. Any failure makes the script fail. Run as root.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

bash scripts/setup.sh
bash scripts/docker-engine.sh

jobs=$(nproc)
cmake --preset default
cmake --build --preset default -j"$jobs"
# Programs that drive the real engine take turns through a resource lock.
ctest --preset default -j"$jobs"

# ---- sanitizer suites -------------------------------------------------------
# AddressSanitizer+UBSan and ThreadSanitizer runs of the whole suite go here
# (presets "asan" and "tsan").
# -----------------------------------------------------------------------------
