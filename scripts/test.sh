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
ctest --preset asan  # the preset sets the sanitizers' options

cmake --preset tsan
cmake --build --preset tsan
ctest --preset tsan  # halts at the first report; tests/tsan.supp says what it ignores and why

bash scripts/fuzz.sh "${VN_FUZZ_SECONDS:-60}"
