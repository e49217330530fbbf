#!/usr/bin/env bash
# Installs what is needed, builds, and runs every test: the whole suite, the suite
# again under AddressSanitizer with UndefinedBehaviorSanitizer, the tests that cross
# threads under ThreadSanitizer, and each fuzz target for a bounded time.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh

cmake --preset default
cmake --build --preset default
ctest --preset default

cmake --preset asan
cmake --build --preset asan
ASAN_OPTIONS="detect_leaks=1:abort_on_error=1" UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
  ctest --preset asan

cmake --preset tsan
cmake --build --preset tsan
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" ctest --preset tsan

bash scripts/fuzz.sh "${VN_FUZZ_SECONDS:-60}"
