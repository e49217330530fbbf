#!/usr/bin/env bash
# Installs what is needed, checks the GitHub workflows against their schema and
# the macOS build, builds, and runs every test: the whole suite (the soaks
# included), the suite again under AddressSanitizer with UndefinedBehaviorSanitizer
# (all but the soaks and the Python and Rust code, which it cannot see into), the
# tests that cross threads under ThreadSanitizer, each fuzz target for a bounded
# time, the Debian package (scripts/check-package.sh) and the host libraries'
# tests (clients/check.sh).
#
#   scripts/test.sh           everything: about 18 minutes on 2 cores, 5 on 15
#   scripts/test.sh --quick   the plain build's unit, process and model tests: a
#                             developer's loop, a couple of minutes with the build
#
# ctest runs each build's tests side by side, as many as the machine's cores
# allow (tests/CMakeLists.txt says what each test takes). What needs no test
# slot runs beside them at the lowest priority: the macOS check, the sanitizer
# and fuzzer builds, the package and the host libraries. A line says what each
# step is before it starts, one says when a step beside the tests ends, and while
# a step runs long a line says so every 30 s. The closing line counts every test
# run: "N passed, N failed, N skipped"; a check that is not a test counts as one
# failed test when it fails.
set -euo pipefail
cd "$(dirname "$0")/.."
quick=0
[[ ${1:-} == --quick ]] && quick=1
started=$SECONDS
clock() { printf '%dm%02ds' $(((SECONDS - started) / 60)) $(((SECONDS - started) % 60)); }
step() { printf '\n== [%s] %s\n' "$(clock)" "$*"; }

# Runs a command with a line every 30 s while it is quiet, so no stretch of the
# run is silent for long; its own status.
heartbeat() {
  local what=$1
  shift
  (while sleep 30; do printf '   ... %s still running [%s]\n' "$what" "$(clock)"; done) &
  local beat=$!
  local status=0
  "$@" || status=$?
  kill "$beat" 2>/dev/null || true
  wait "$beat" 2>/dev/null || true
  return "$status"
}

# The logs stay in the build tree: nothing a test does to the temporary folder
# can take them away mid-run.
logs=build/test-logs
rm -rf "$logs"
mkdir -p "$logs"

# A step beside the tests: at the lowest priority, its output in its log, shown
# when it is collected (`collect NAME`); a step that failed counts as a failure.
declare -A beside=()
start_beside() {
  local name=$1
  shift
  nice -n 19 "$@" >"$logs/$name.out" 2>&1 &
  beside[$name]=$!
}
check_failures=0
collect() {  # NAME [uncounted: its failures are counted in its own closing line]
  local name=$1 status=0
  wait "${beside[$name]}" || status=$?
  step "$name: $( ((status == 0)) && echo done || echo "FAILED (exit $status)")"
  cat "$logs/$name.out"
  ((status == 0)) || [[ ${2:-} == uncounted ]] || check_failures=$((check_failures + 1))
}

build() {  # configure and build one preset
  cmake --preset "$1" >/dev/null
  cmake --build --preset "$1"
}
# One ctest run, logged for the closing count; a failure is counted, not fatal.
tests() {
  local preset=$1 name=$2
  shift 2
  heartbeat "$name" ctest --preset "$preset" "$@" 2>&1 | tee "$logs/$preset-$name.log" || true
}

step "installing the Debian packages"
bash scripts/install-deps.sh
if ((quick == 0)); then
  step "beside the build: the workflows and the macOS build (cross-compiled, nothing run)"
  # shellcheck disable=SC2016
  start_beside workflows bash -c 'for w in .github/workflows/*.yml; do action-validator "$w"; done'
  start_beside "the macOS check" bash scripts/check-macos.sh
fi
step "building the default preset"
heartbeat "the default build" build default

if ((quick)); then
  step "default: the unit, process and model tests"
  tests default quick -L 'unit|process|model'
else
  # The sanitizers' and fuzzers' builds go on beside the plain tests.
  rm -f build/asan/sanitizer.* build/tsan/sanitizer.*
  step "beside the tests: building the asan, tsan and fuzz presets"
  start_beside "the sanitizer and fuzzer builds" bash -c \
    'for p in asan tsan fuzz; do echo "# $p"; cmake --preset $p >/dev/null && cmake --build --preset $p || exit; done'
  step "default: every test, the soaks included (a minute of speech and faults per soak and server)"
  tests default all

  # Both read the plain build; they run beside the AddressSanitizer's tests.
  step "beside the tests: the Debian package and the host libraries (Node.js and Python)"
  start_beside "the package check" bash scripts/check-package.sh
  start_beside "the host libraries" bash clients/check.sh build/default
  collect "the sanitizer and fuzzer builds"

  # The listener points standard error at /dev/null, so the sanitizers write their
  # reports to files (log_path in the test presets); shown here, and at the end.
  # The plain run's timings order the sanitizers' runs: the longest tests first.
  for p in asan tsan; do
    mkdir -p build/$p/Testing/Temporary
    cp build/default/Testing/Temporary/CTestCostData.txt build/$p/Testing/Temporary/ 2>/dev/null || true
  done
  step "AddressSanitizer and UBSan: every test but the soaks and the Python and Rust ones"
  tests asan all
  # Halts at the first report; tests/tsan.supp says what it ignores and why.
  step "ThreadSanitizer: the tests where threads cross"
  tests tsan threads
  collect "the package check"
  collect "the host libraries" uncounted
  step "fuzzing each target for ${VN_FUZZ_SECONDS:-60} s"
  heartbeat "the fuzzers" bash scripts/fuzz.sh "${VN_FUZZ_SECONDS:-60}" ||
    check_failures=$((check_failures + 1))
  collect workflows
  collect "the macOS check"
fi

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
if ((quick == 0)); then
  # The host libraries close with "clients: N passed, N failed, N skipped".
  line=$(grep -E '^clients: [0-9]+ passed, [0-9]+ failed, [0-9]+ skipped$' \
    "$logs/the host libraries.out" | tail -n 1 || true)
  if [[ $line =~ ([0-9]+)\ passed,\ ([0-9]+)\ failed,\ ([0-9]+)\ skipped ]]; then
    total=$((total + BASH_REMATCH[1] + BASH_REMATCH[2] + BASH_REMATCH[3]))
    failed=$((failed + BASH_REMATCH[2])) skipped=$((skipped + BASH_REMATCH[3]))
  else
    failed=$((failed + 1)) total=$((total + 1))
  fi
  failed=$((failed + check_failures)) total=$((total + check_failures))
  # A report fails the run even where the test that caused it passed: before the
  # reports went to files, its empty standard error would have caught it.
  for report in build/asan/sanitizer.* build/tsan/sanitizer.*; do
    [[ -f $report ]] || continue
    step "sanitizer report $report"
    head -n 60 "$report"
    failed=$((failed + 1)) total=$((total + 1))
  done
fi
step "done"
echo "$((total - failed - skipped)) passed, $failed failed, $skipped skipped"
((failed == 0))
