#!/usr/bin/env bash
# Installs what is needed, checks the GitHub workflows against their schema, builds,
# and runs every test: the whole suite, the suite again under AddressSanitizer with
# UndefinedBehaviorSanitizer, the tests that cross threads under ThreadSanitizer,
# each fuzz target for a bounded time, and the Debian package
# (scripts/check-package.sh), and the host libraries' tests (clients/check.sh). The soaks run once, in the plain build: they judge
# memory and transcripts over time, which no sanitizer adds to.
#
# About 50 minutes on a busy 2-core machine. A line says what each step is
# before it starts, and while one test runs long a line says so every 30 s.
# The closing line counts every test run: "N passed, N failed, N skipped".
set -euo pipefail
cd "$(dirname "$0")/.."
started=$SECONDS
step() { printf '\n== [%dm%02ds] %s\n' $(((SECONDS - started) / 60)) $(((SECONDS - started) % 60)) "$*"; }

# Runs a command with a line every 30 s while it is quiet, so no stretch of the
# run is silent for long; its own status.
heartbeat() {
  local what=$1
  shift
  (while sleep 30; do printf '   ... %s still running [%dm%02ds]\n' "$what" \
    $(((SECONDS - started) / 60)) $(((SECONDS - started) % 60)); done) &
  local beat=$!
  local status=0
  "$@" || status=$?
  kill "$beat" 2>/dev/null || true
  wait "$beat" 2>/dev/null || true
  return "$status"
}

step "installing the Debian packages"
bash scripts/install-deps.sh
step "checking the workflows"
for workflow in .github/workflows/*.yml; do  # a broken workflow fails here, not on the Mac
  action-validator "$workflow"
done
step "checking the macOS build (cross-compiled, nothing run)"
heartbeat "the macOS check" bash scripts/check-macos.sh

logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT
build() {  # configure and build one preset
  step "building the $1 preset"
  cmake --preset "$1" >/dev/null
  heartbeat "the $1 build" cmake --build --preset "$1"
}
# One ctest run, logged for the closing count; a failure is counted, not fatal.
tests() {
  local preset=$1 name=$2
  shift 2
  heartbeat "$name" ctest --preset "$preset" "$@" 2>&1 | tee "$logs/$preset-$name.log" || true
}

build default
step "default: every test but the echo tests and the soaks"
tests default main -E 'Soak|EchoCancel'
step "default: the echo tests, a few minutes"
tests default echo -R 'EchoCancel' -E 'Soak'
step "default: the soaks, about 5 minutes (a minute of speech and faults per test and server)"
tests default soaks -R 'Soak'
step "the Debian package"
heartbeat "the package check" bash scripts/check-package.sh  # resolves and runs unpacked; the manual page is clean
# The host libraries: node's and pytest's tests, the tarball and the wheel, each
# installed into a scratch folder and its example run against the simulated listener.
step "the host libraries (Node.js and Python), about 2 minutes"
heartbeat "the host libraries" bash clients/check.sh build/default 2>&1 | tee "$logs/clients.out" || true

# The listener points standard error at /dev/null, so the sanitizers write their
# reports to files (log_path in the test presets); shown here, and at the end.
rm -f build/asan/sanitizer.* build/tsan/sanitizer.*
build asan
step "AddressSanitizer and UBSan: every test but the soaks, the echo tests last"
tests asan main -E 'Soak|EchoCancel'
step "AddressSanitizer and UBSan: the echo tests, a few minutes"
tests asan echo -R 'EchoCancel' -E 'Soak'

build tsan
# Halts at the first report; tests/tsan.supp says what it ignores and why.
step "ThreadSanitizer: the threaded and sound-server tests but the soaks, the echo tests last"
tests tsan main -E 'Soak|EchoCancel'
step "ThreadSanitizer: the echo tests, a few minutes"
tests tsan echo -R 'EchoCancel' -E 'Soak'

step "fuzzing each target for ${VN_FUZZ_SECONDS:-60} s"
heartbeat "the fuzzers" bash scripts/fuzz.sh "${VN_FUZZ_SECONDS:-60}"

# One closing line for every run. ctest counts a skipped test among those that
# did not fail, so it is taken out of the passed ones.
total=0 failed=0 skipped=0
for log in "$logs"/*.log; do
  line=$(grep -E 'tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" | tail -n 1 || true)
  if [[ -z $line ]]; then  # a run that ended without its count failed
    failed=$((failed + 1)) total=$((total + 1))
    continue
  fi
  failed=$((failed + $(sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\1/' <<<"$line")))
  total=$((total + $(sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\2/' <<<"$line")))
  skipped=$((skipped + $(grep -cE '\(Skipped\)' "$log" || true)))
done
# The host libraries close with "clients: N passed, N failed, N skipped".
line=$(grep -E '^clients: [0-9]+ passed, [0-9]+ failed, [0-9]+ skipped$' "$logs/clients.out" | tail -n 1 || true)
if [[ $line =~ ([0-9]+)\ passed,\ ([0-9]+)\ failed,\ ([0-9]+)\ skipped ]]; then
  total=$((total + BASH_REMATCH[1] + BASH_REMATCH[2] + BASH_REMATCH[3]))
  failed=$((failed + BASH_REMATCH[2])) skipped=$((skipped + BASH_REMATCH[3]))
else
  failed=$((failed + 1)) total=$((total + 1))
fi
# A report fails the run even where the test that caused it passed: before the
# reports went to files, its empty standard error would have caught it.
for report in build/asan/sanitizer.* build/tsan/sanitizer.*; do
  [[ -f $report ]] || continue
  step "sanitizer report $report"
  head -n 60 "$report"
  failed=$((failed + 1)) total=$((total + 1))
done
step "done"
echo "$((total - failed - skipped)) passed, $failed failed, $skipped skipped"
((failed == 0))
