#!/usr/bin/env bash
# Runs a listener as a host does, through pipes, and judges how it ends. It is
# told "stop" once start-up is over (its first "ready" or error line) or after
# 30 s; it must then exit within 30 s, with nothing on standard error, as one of:
#   0 after {"ready":true}                 started, and stopped when told
#   2 after {"error":"language-not-supported"}
#   3 after {"error":"not-allowed"}
#   4 after {"error":"audio-capture"}
# Never a signal, never 0 without "ready" (told "stop" while start-up still
# waited, on a permission prompt, say), never a hang.
# Usage: listen-once.sh LOGS EXECUTABLE ARGUMENT...
set -euo pipefail
trap '' PIPE  # a stop written after the exit fails, and ends nothing
logs=$1
shift
mkdir -p "$logs"
out="$logs/listen.out" err="$logs/listen.err" in="$logs/listen.in"
rm -f "$in"
mkfifo "$in"
"$@" <"$in" >"$out" 2>"$err" &
pid=$!
exec 3>"$in"  # held open: end of input would stop it too

over() { grep -q '{"ready":true}\|{"error":' "$out" || ! kill -0 "$pid" 2>/dev/null; }
for _ in $(seq 300); do
  over && break
  sleep 0.1
done
echo stop >&3 2>/dev/null || true
for _ in $(seq 300); do
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
if kill -0 "$pid" 2>/dev/null; then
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

expected=
case "$code" in
  0) expected='{"ready":true}' ;;
  2) expected='{"error":"language-not-supported"}' ;;
  3) expected='{"error":"not-allowed"}' ;;
  4) expected='{"error":"audio-capture"}' ;;
  *) echo "ended with $code (above 128: signal $((code - 128)))" >&2; exit 1 ;;
esac
if ! grep -qxF "$expected" "$out"; then
  echo "exit $code without $expected" >&2
  exit 1
fi
if [[ -s "$err" ]]; then
  echo "wrote on standard error:" >&2
  cat "$err" >&2
  exit 1
fi
