#!/usr/bin/env bash
# Installs what is needed, checks the GitHub workflows against their schema, builds,
# and runs every test: the whole suite, the suite again under AddressSanitizer with
# UndefinedBehaviorSanitizer, the tests that cross threads under ThreadSanitizer,
# each fuzz target for a bounded time, and the Debian package
# (scripts/check-package.sh), and the host libraries' tests (clients/check.sh). The soaks run once, in the plain build: they judge
# memory and transcripts over time, which no sanitizer adds to.
#
# About 55 minutes on a 2-core machine. The sound-server tests mostly wait on
# audio played in real time, so the builds that only need the processor (the
# macOS check, the sanitizer and fuzz builds) run beside the plain build's tests
# at the lowest priority; never beside the soaks, the echo tests or a sanitizer's.
# A line says what each step is before it starts, and while one test runs long a
# line says so every 30 s.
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

logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT
build() {  # configure and build one preset
  step "building the $1 preset"
  cmake --preset "$1" >/dev/null
  heartbeat "the $1 build" cmake --build --preset "$1"
}
# A job beside the tests at the lowest priority, its output kept in build/ for `join`.
beside() {
  local name=$1
  shift
  mkdir -p build
  nice -n 19 "$@" >"build/beside-$name.log" 2>&1 &
  eval "beside_$name=$!"
}
# Waits for a job started by `beside` and shows its output; the run stops if it failed.
join() {
  local name=$1 pid
  pid=$(eval "echo \$beside_$name")
  step "waiting for $name (started beside the tests)"
  local status=0
  heartbeat "$name" wait "$pid" || status=$?
  cat "build/beside-$name.log" || true
  ((status == 0)) || { echo "$name failed" >&2; exit 1; }
}
# Configures and builds each preset: `build` for a job beside the tests.
builds() {
  local preset
  for preset in "$@"; do
    echo "== building the $preset preset"
    cmake --preset "$preset" >/dev/null
    cmake --build --preset "$preset"
  done
}
# One ctest run, logged for the closing count; a failure is counted, not fatal.
tests() {
  local preset=$1 name=$2
  shift 2
  heartbeat "$name" ctest --preset "$preset" "$@" 2>&1 | tee "$logs/$preset-$name.log" || true
}

build default
step "beside the tests: the macOS check (cross-compiled, nothing run), then the asan, tsan and fuzz builds"
beside builds bash -c "$(declare -f builds); bash scripts/check-macos.sh && builds asan tsan &&
  cmake --preset fuzz >/dev/null && cmake --build --preset fuzz --target control_input_fuzz emit_fuzz"
step "default: every test but the echo tests and the soaks"
tests default main -E 'Soak|EchoCancel'
step "the Debian package"
heartbeat "the package check" bash scripts/check-package.sh  # resolves and runs unpacked; the manual page is clean
# The host libraries: node's and pytest's tests, the tarball and the wheel, each
# installed into a scratch folder and its example run against the simulated listener.
step "the host libraries (Node.js and Python), about 2 minutes"
heartbeat "the host libraries" bash clients/check.sh build/default 2>&1 | tee "$logs/clients.out" || true

# The listener points standard error at /dev/null, so the sanitizers write their
# reports to files (log_path in the test presets); shown here, and at the end.
rm -f build/asan/sanitizer.* build/tsan/sanitizer.*
join builds
# The soaks judge memory over time, which a decoder kept behind by a build
# changes, and the echo tests how well the canceller keeps up with the server's
# timing: they run with nothing beside them.
step "default: the soaks, about 5 minutes (a minute of speech and faults per test and server)"
tests default soaks -R 'Soak'
step "default: the echo tests, a few minutes"
tests default echo -R 'EchoCancel' -E 'Soak'
step "AddressSanitizer and UBSan: every test but the soaks, the echo tests last"
tests asan main -E 'Soak|EchoCancel'
step "AddressSanitizer and UBSan: the echo tests, a few minutes"
tests asan echo -R 'EchoCancel' -E 'Soak'

# Halts at the first report; tests/tsan.supp says what it ignores and why.
step "ThreadSanitizer: the threaded and sound-server tests but the soaks, the echo tests last"
tests tsan main -E 'Soak|EchoCancel'
step "ThreadSanitizer: the echo tests, a few minutes"
tests tsan echo -R 'EchoCancel' -E 'Soak'

step "fuzzing both targets at once for ${VN_FUZZ_SECONDS:-60} s"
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
