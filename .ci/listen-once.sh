#!/usr/bin/env bash
# Runs a listener as a host does, through pipes, and judges whether it listened.
# Once start-up is over (its "ready" or error line, or 30 s), a ready listener is
# left for HOLD seconds, then told "stop"; it must exit within 30 s, with nothing
# on standard error, never by a signal, never hung. Then by its exit:
#   0  passes only after {"ready":true}, with no {"audio":"lost"} after it and
#      the last audio state "ok" or "silent": audio held for HOLD seconds (a
#      capture that delivers nothing is lost within 2 s)
#   3  fails: the permissions put on record before did not take
#   2, 4 with their error line: not run here (no recogniser for the language, no
#      input device on this runner), said in the job's summary; the step passes
# Usage: listen-once.sh LOGS EXECUTABLE ARGUMENT...
set -euo pipefail
trap '' PIPE  # a stop written after the exit fails, and ends nothing
hold=${HOLD:-5}
logs=$1
shift
mkdir -p "$logs"
out="$logs/listen.out" err="$logs/listen.err" in="$logs/listen.in"
summary=${GITHUB_STEP_SUMMARY:-/dev/null}
rm -f "$in"
mkfifo "$in"
"$@" <"$in" >"$out" 2>"$err" &
pid=$!
exec 3>"$in"  # held open: end of input would stop it too

running() { kill -0 "$pid" 2>/dev/null; }
over() { grep -q '{"ready":true}\|{"error":' "$out" || ! running; }
for _ in $(seq 300); do
  over && break
  sleep 0.1
done
if grep -q '{"ready":true}' "$out"; then
  for _ in $(seq $((hold * 10))); do
    running || break
    sleep 0.1
  done
fi
echo stop >&3 2>/dev/null || true
for _ in $(seq 300); do
  running || break
  sleep 0.1
done
if running; then
  echo "still running 30 s after stop:" >&2
  cat "$out" >&2
  kill -9 "$pid"
  exit 1
fi
code=0
wait "$pid" || code=$?
exec 3>&-
echo "exit $code" | tee "$logs/listen.code"
cat "$out"

if [[ -s "$err" ]]; then
  echo "wrote on standard error:" >&2
  cat "$err" >&2
  exit 1
fi
needs() {  # the line an exit code comes with
  grep -qxF "$1" "$out" || { echo "exit $code without $1" >&2; exit 1; }
}
not_run() {
  echo "Listening not run on this runner: $1 (exit $code)." | tee -a "$summary"
  exit 0
}
case "$code" in
  0)
    needs '{"ready":true}'
    after=$(sed -n '/^{"ready":true}$/,$p' "$out")
    if grep -qxF '{"audio":"lost"}' <<<"$after"; then
      echo "capture was lost within $hold s of ready" >&2
      exit 1
    fi
    last=$(grep -x '{"audio":"[a-z]*"}' "$out" | tail -n 1)
    if [[ "$last" != '{"audio":"ok"}' && "$last" != '{"audio":"silent"}' ]]; then
      echo "no audio state ok or silent at the end: ${last:-none}" >&2
      exit 1
    fi
    echo "Listening held $last for $hold s after ready." | tee -a "$summary"
    ;;
  2)
    needs '{"error":"language-not-supported"}'
    not_run "no recogniser for the language"
    ;;
  3)
    needs '{"error":"not-allowed"}'
    echo "not allowed: the permissions put on record did not take" >&2
    exit 1
    ;;
  4)
    needs '{"error":"audio-capture"}'
    not_run "no capture (no usable input device)"
    ;;
  *)
    echo "ended with $code (above 128: signal $((code - 128)))" >&2
    exit 1
    ;;
esac
