#!/usr/bin/env bash
# Builds the libFuzzer targets and runs them side by side for the given seconds
# (default 60), each from its seed corpus in fuzz/corpus. New inputs go to a
# scratch folder. Fails if either target found a crash.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz --target control_input_fuzz emit_fuzz  # the rest is built and tested elsewhere
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
pids=()
for target in control_input emit; do
  mkdir -p "$scratch/$target"
  ./build/fuzz/fuzz/${target}_fuzz -max_total_time="$seconds" -print_final_stats=1 \
    "$scratch/$target" "fuzz/corpus/$target" >"$scratch/$target.log" 2>&1 &
  pids+=($!)
done
status=0
for i in 0 1; do
  wait "${pids[$i]}" || status=1
done
for target in control_input emit; do
  echo "fuzzed $target for ${seconds}s"
  tail -n "$(((status == 0) ? 12 : 60))" "$scratch/$target.log" || true
done
exit "$status"
