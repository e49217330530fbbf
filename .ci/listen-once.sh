#!/usr/bin/env bash
# Runs a listener as a host does, through pipes, and judges whether it listened.
# Start-up is waited for up to START_WAIT s (120: runner images have taken
# minutes to start audio): its ready line, an error line or its exit. A ready
# listener must still be running HOLD s later (8: past the 6 s after which a
# capture that delivers only zeros turns "silent", so that the state it ends on
# says what was heard), when it is told "stop"; it must then exit within
# STOP_WAIT s (30), with nothing on standard error, never by a signal. Then:
#   0 after "stop", once ready: passes when no {"audio":"lost"} came after ready
#      and the last audio state is "ok" (sound heard) or "silent" (only zeros,
#      as from a runner's null input); the job's summary says which
#   any exit before "stop", once ready: fails, whatever its code (a recogniser
#      error or failed restarts after ready are faults, not a runner's lack)
#   2 or 3 or 4 after ready, at "stop": fails
#   3 before ready: fails (the permissions put on record did not take)
#   2 or 4 before ready, with their error line: not run here (no recogniser for
#      the language, no input device on this runner); the step passes
#   no ready within START_WAIT s: fails
# The summary also says when the engine had started (the first audio state)
# and when the listener was ready, counted from its launch, so that a runner
# slow to start audio is told apart from a fault of ours.
# Usage: listen-once.sh LOGS EXECUTABLE ARGUMENT...
# Runs on the bash of a Mac (3.2) as well.
set -euo pipefail
trap '' PIPE  # a stop written after the exit fails, and ends nothing
start_wait=${START_WAIT:-120}
hold=${HOLD:-8}
stop_wait=${STOP_WAIT:-30}
logs=$1
shift
mkdir -p "$logs"
out="$logs/listen.out" err="$logs/listen.err" in="$logs/listen.in"
summary=${GITHUB_STEP_SUMMARY:-/dev/null}
rm -f "$in"
mkfifo "$in"

now() { perl -MTime::HiRes=time -e 'printf "%.1f\n", time'; }
since() { perl -e 'printf "%.1f\n", $ARGV[1] - $ARGV[0]' "$1" "$(now)"; }

launched=$(now)
: >"$out"  # there to be read before the listener's own redirection has run
"$@" <"$in" >"$out" 2>"$err" &
pid=$!
exec 3>"$in"  # held open: end of input would stop it too

running() { kill -0 "$pid" 2>/dev/null; }
ready() { grep -qxF '{"ready":true}' "$out"; }
engine_at="" ready_at=""
for _ in $(seq $((start_wait * 10))); do
  # Whether it has ended is looked at before its ready line: the lines come in
  # order, so a ready line written before an error or the exit is seen then.
  ended=no
  if grep -q '^{"error":' "$out" || ! running; then ended=yes; fi
  if [[ -z "$engine_at" ]] && grep -q '^{"audio":' "$out"; then engine_at=$(since "$launched"); fi
  if ready; then
    ready_at=$(since "$launched")
    [[ -n "$engine_at" ]] || engine_at=$ready_at
    break
  fi
  if [[ "$ended" == yes ]]; then break; fi
  sleep 0.1
done
if [[ -n "$ready_at" ]]; then
  for _ in $(seq $((hold * 10))); do
    running || break
    sleep 0.1
  done
fi
told=no
if running; then told=yes; fi
echo stop >&3 2>/dev/null || true
for _ in $(seq $((stop_wait * 10))); do
  running || break
  sleep 0.1
done
if running; then
  echo "still running $stop_wait s after stop:" >&2
  cat "$out" >&2
  kill -9 "$pid"
  exit 1
fi
code=0
wait "$pid" || code=$?
exec 3>&-
echo "exit $code" | tee "$logs/listen.code"
cat "$out"

fail() {
  echo "$1" >&2
  echo "Listening failed: $1" >>"$summary"
  exit 1
}
if [[ -s "$err" ]]; then
  echo "wrote on standard error:" >&2
  cat "$err" >&2
  fail "the listener wrote on standard error"
fi
if ((code > 128)); then fail "ended by signal $((code - 128))"; fi
error=$(grep -x '{"error":"[a-z-]*"}' "$out" | tail -n 1 || true)

if [[ -z "$ready_at" ]]; then
  needs() {  # the line an exit code comes with
    [[ "$error" == "$1" ]] || fail "exit $code before ready without $1"
  }
  not_run() {
    echo "Listening not run on this runner: $1 (exit $code before ready)." | tee -a "$summary"
    exit 0
  }
  case "$code" in
    2)
      needs '{"error":"language-not-supported"}'
      not_run "no recogniser for the language"
      ;;
    4)
      needs '{"error":"audio-capture"}'
      not_run "no capture (no usable input device)"
      ;;
    3) fail "not allowed before ready: the permissions put on record did not take" ;;
    *)
      if [[ "$told" == yes ]]; then fail "no ready within $start_wait s (exit $code)"; fi
      fail "exit $code before ready"
      ;;
  esac
fi

timing="the engine started ${engine_at} s after launch, ready at ${ready_at} s"
if [[ "$told" == no ]]; then
  fail "exited with $code on its own after ready, before stop (${error:-no error line}; $timing)"
fi
if ((code != 0)); then fail "exit $code after ready (${error:-no error line}; $timing)"; fi
after=$(sed -n '/^{"ready":true}$/,$p' "$out")
if grep -qxF '{"audio":"lost"}' <<<"$after"; then
  fail "capture was lost within $hold s of ready ($timing)"
fi
last=$(grep -x '{"audio":"[a-z]*"}' "$out" | tail -n 1 || true)
case "$last" in
  '{"audio":"ok"}') heard="sound heard" ;;
  '{"audio":"silent"}') heard="only silence delivered (a null input?)" ;;
  *) fail "no audio state ok or silent at the end: ${last:-none} ($timing)" ;;
esac
echo "Listening held $last for $hold s after ready: $heard; $timing." | tee -a "$summary"
