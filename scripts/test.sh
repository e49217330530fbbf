#!/usr/bin/env bash
# Installs what is needed, checks the GitHub workflows against their schema, builds,
# and runs every test: the whole suite, the suite again under AddressSanitizer with
# UndefinedBehaviorSanitizer, the tests that cross threads under ThreadSanitizer,
# each fuzz target for a bounded time, and the Debian package
# (scripts/check-package.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
for workflow in .github/workflows/*.yml; do  # a broken workflow fails here, not on the Mac
  action-validator "$workflow"
done
bash scripts/check-macos.sh

logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT
suite() {  # configure, build and test one preset; the presets set the sanitizers' options
  cmake --preset "$1"
  cmake --build --preset "$1"
  ctest --preset "$1" 2>&1 | tee "$logs/$1.log"
}

suite default
bash scripts/check-package.sh  # the .deb resolves and runs when unpacked; the manual page is clean

# The host libraries: node's and pytest's tests, the tarball and the wheel, each
# installed into a scratch folder and its example run against the simulated listener.
bash clients/check.sh build/default

suite asan
suite tsan  # halts at the first report; tests/tsan.supp says what it ignores and why
bash scripts/fuzz.sh "${VN_FUZZ_SECONDS:-60}"

# One closing line for all three runs.
total=0 failed=0
for log in "$logs"/*.log; do
  line=$(grep -E 'tests passed, [0-9]+ tests failed out of [0-9]+' "$log" | tail -n 1)
  failed=$((failed + $(sed -E 's/.* ([0-9]+) tests failed out of ([0-9]+).*/\1/' <<<"$line")))
  total=$((total + $(sed -E 's/.* ([0-9]+) tests failed out of ([0-9]+).*/\2/' <<<"$line")))
done
echo "$((total - failed)) passed, $failed failed"
