#!/usr/bin/env bash
# Builds the libFuzzer targets and runs each for the given seconds (default 60),
# starting from the seed corpus in fuzz/corpus. New inputs go to a scratch folder.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz --target control_input_fuzz emit_fuzz  # the rest is built and tested elsewhere
for target in control_input emit; do
  scratch=$(mktemp -d)
  echo "fuzzing $target for ${seconds}s"
  ./build/fuzz/fuzz/${target}_fuzz -max_total_time="$seconds" -print_final_stats=1 \
    "$scratch" "fuzz/corpus/$target" 2>&1 | tail -n 12
  rm -rf "$scratch"
done
