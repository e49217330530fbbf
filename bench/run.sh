#!/usr/bin/env bash
# Runs every benchmark and prints one markdown table, also written to
# bench/results.md (not committed). Usage: bench/run.sh [idle-seconds, default 60]
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
# pocketsphinx, the recogniser before, to compare with; espeak-ng and flite, other voices.
dpkg-query -W -f='${Status}' pocketsphinx espeak-ng flite 2>/dev/null | grep -c "ok installed" | grep -q 3 ||
  { apt-get update -qq && apt-get install -y -qq --no-install-recommends pocketsphinx libpocketsphinx-dev libsphinxbase-dev pocketsphinx-en-us espeak-ng flite; }
cmake --preset bench >/dev/null
cmake --build --preset bench
results=bench/results.md
{
  echo "# vn-speech benchmarks"
  echo
  echo "Machine: $(uname -n), $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | xargs)."
  echo "Date: $(date -u '+%Y-%m-%d %H:%M UTC'). Medians of repeated runs."
  echo
  ./build/bench/bench/listener_bench --benchmark_repetitions=9 \
    --benchmark_report_aggregates_only=true --benchmark_min_time=0.2 2>/dev/null |
    sed -n '/^| What/,$p'
  echo
  ./build/bench/bench/vad_offline "${VN_DEPS_DIR:-/var/cache/vn-speech}/models/en-x-moonshine/silero_vad.onnx"
  echo
  ./build/bench/bench/process_bench "${1:-60}"
} | tee "$results"
