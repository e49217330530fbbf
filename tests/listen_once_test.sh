#!/usr/bin/env bash
# The macOS workflow's listening step (.ci/listen-once.sh) judged against fake
# listeners, one for each way a run can end, and against the listener itself on
# the simulated machine: whether the step passes, and what the job's summary
# says. The waits are shortened; the cases run side by side.
# Usage: listen_once_test.sh LISTEN_ONCE VN_SPEECH_SIM
set -euo pipefail
step=$(realpath "$1")
sim=$(realpath "$2")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export HOLD=1 START_WAIT=3 STOP_WAIT=2

ok='echo "{\"audio\":\"ok\"}"'
ready='echo "{\"ready\":true}"'
stop='read -r _'
started="$ok; $ready"

# name | pass or fail | what the summary must hold | the listener
cases=(
  "hears|pass|held {\"audio\":\"ok\"} for 1 s after ready: sound heard|$started; $stop; exit 0"
  "hears only zeros|pass|\"silent\"} for 1 s after ready: only silence|$started; echo '{\"audio\":\"silent\"}'; $stop; exit 0"
  "ends on its own after ready|fail|on its own after ready, before stop|$started; exit 0"
  "recogniser error after ready|fail|exited with 2 on its own after ready|$started; sleep 0.3; echo '{\"error\":\"language-not-supported\"}'; exit 2"
  "failed restarts after ready|fail|exited with 4 on its own after ready|$started; echo '{\"audio\":\"lost\"}'; echo '{\"error\":\"audio-capture\"}'; exit 4"
  "refused after ready|fail|exited with 3 on its own after ready|$started; echo '{\"error\":\"not-allowed\"}'; exit 3"
  "exit 2 at stop|fail|exit 2 after ready|$started; $stop; echo '{\"error\":\"language-not-supported\"}'; exit 2"
  "exit 4 at stop|fail|exit 4 after ready|$started; $stop; echo '{\"error\":\"audio-capture\"}'; exit 4"
  "lost after ready|fail|capture was lost|$started; echo '{\"audio\":\"lost\"}'; echo '{\"audio\":\"ok\"}'; $stop; exit 0"
  "no recogniser before ready|pass|not run on this runner: no recogniser|echo '{\"error\":\"language-not-supported\"}'; exit 2"
  "no input before ready|pass|not run on this runner: no capture|echo '{\"error\":\"audio-capture\"}'; exit 4"
  "refused before ready|fail|not allowed before ready|echo '{\"error\":\"not-allowed\"}'; exit 3"
  "exit 2 without its line|fail|exit 2 before ready without|exit 2"
  "exit 0 before ready|fail|exit 0 before ready|$ok; exit 0"
  "never ready|fail|no ready within 3 s|$ok; $stop; exit 0"
  "writes on standard error|fail|standard error|$started; echo oops >&2; $stop; exit 0"
  "killed by a signal|fail|ended by signal 6|$started; $stop; kill -ABRT \$\$"
  "hangs after stop|fail||$started; $stop; exec sleep 30"
)
# The listener itself, on a simulated machine that hears silence.
real=(
  "simulated machine|pass|held {\"audio\":\"ok\"} for 1 s after ready|"
  "simulated machine, no microphone|pass|no capture|--sim-fail=audio-capture"
  "simulated machine, no recogniser|pass|no recogniser|--sim-fail=language-not-supported"
  "simulated machine, refused|fail|not allowed before ready|--sim-fail=not-allowed"
)

run_case() {  # index name listener...
  local dir="$work/$1"
  shift
  mkdir -p "$dir"
  local status=0
  GITHUB_STEP_SUMMARY="$dir/summary" bash "$step" "$dir/logs" "$@" >"$dir/out" 2>&1 || status=$?
  echo "$status" >"$dir/status"
}

pids=()
i=0
for c in "${cases[@]}"; do
  IFS='|' read -r _ _ _ body <<<"$c"
  run_case "$i" bash -c "$body" &
  pids+=($!)
  i=$((i + 1))
done
for c in "${real[@]}"; do
  IFS='|' read -r _ _ _ option <<<"$c"
  args=(en-US "")
  [[ -n "$option" ]] && args+=("$option")
  run_case "$i" "$sim" "${args[@]}" &
  pids+=($!)
  i=$((i + 1))
done
for p in "${pids[@]}"; do wait "$p"; done

failures=0
i=0
for c in "${cases[@]}" "${real[@]}"; do
  IFS='|' read -r name expected said _ <<<"$c"
  dir="$work/$i"
  status=$(cat "$dir/status")
  wrong=""
  if [[ "$expected" == pass && "$status" != 0 ]]; then wrong="failed, should pass"; fi
  if [[ "$expected" == fail && "$status" == 0 ]]; then wrong="passed, should fail"; fi
  if [[ -z "$wrong" && -n "$said" ]] && ! grep -qF -- "$said" "$dir/summary" 2>/dev/null; then
    wrong="its summary lacks: $said"
  fi
  if [[ -n "$wrong" ]]; then
    failures=$((failures + 1))
    echo "FAILED: $name: $wrong"
    echo "--- step's output:"
    cat "$dir/out"
    echo "--- summary:"
    cat "$dir/summary" 2>/dev/null || true
  else
    echo "ok: $name"
  fi
  i=$((i + 1))
done
((failures == 0))
