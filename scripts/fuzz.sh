#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (ASan+UBSan) and runs each one for
# FUZZ_SECONDS seconds (default 20) on a corpus seeded from fuzz/corpus/ and
# the golden fixtures. A crash fails the script. Longer runs:
#   FUZZ_SECONDS=3600 bash scripts/fuzz.sh            # every target for an hour
#   FUZZ_SECONDS=600 bash scripts/fuzz.sh CgroupFuzz  # one target
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${FUZZ_SECONDS:-20}
build=$root/build/fuzz
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  targets=(PortRulesFuzz InspectDocumentFuzz ImageStepFuzz CgroupFuzz PathInContainerFuzz DockerResponseFuzz)
fi

CC=clang CXX=clang++ cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCM_SANITIZER=fuzzer -DCM_BUILD_FUZZERS=ON -DCM_BUILD_TESTS=OFF -DCM_BUILD_BENCHMARKS=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" --target "${targets[@]}"

summary=()
for target in "${targets[@]}"; do
  corpus=$build/corpus/$target
  mkdir -p "$corpus"
  cp -n "$root/fuzz/corpus/$target/"* "$corpus/" 2>/dev/null || true
  case $target in
    InspectDocumentFuzz|PortRulesFuzz)
      # Whole inspect documents and their network sections from the fixtures.
      for f in "$root"/tests/fixtures/docker/*.json; do
        [ -e "$f" ] && cp -n "$f" "$corpus/" ;
      done ;;
  esac
  log=$build/$target.log
  echo "== $target: ${seconds}s"
  if ! ASAN_OPTIONS=detect_leaks=1 "$build/bin/$target" -max_total_time="$seconds" -max_len=65536 \
       -timeout=10 -rss_limit_mb=4096 -print_final_stats=1 "$corpus" >"$log" 2>&1; then
    tail -n 60 "$log"
    echo "fuzz target $target failed; see $log"
    exit 1
  fi
  runs=$(grep -Eo 'Done [0-9]+ runs' "$log" | grep -Eo '[0-9]+' || echo "?")
  summary+=("$target: $runs runs in ${seconds}s")
done
printf '%s\n' "${summary[@]}"
