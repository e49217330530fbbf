#!/usr/bin/env bash
# The main job, for a newcomer: installs and builds, starts a private sound server
# with a virtual built-in microphone, plays the test recordings into it and runs
# vn-speech on it, so its JSON lines arrive live; then stops all it started.
set -euo pipefail
cd "$(dirname "$0")/.."
start=$SECONDS
bash scripts/install-deps.sh
echo "# Configuring the build (CMake, Ninja)"
cmake --preset default >/dev/null
echo "# Building vn-speech"
cmake --build --preset default --target vn-speech
echo "# Ready after $((SECONDS - start)) s; starting a private sound server with a demo microphone"

dir=$(mktemp -d /tmp/vn-demo-XXXXXX)
pids=()
cleanup() {
  exec 3>&- 2>/dev/null || true
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill "${pids[i]}" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$dir"
}
trap cleanup EXIT

cat >"$dir/server.pa" <<PA
load-module module-native-protocol-unix auth-anonymous=1 socket=$dir/native
load-module module-null-sink sink_name=feed sink_properties=device.description=feed
load-module module-remap-source source_name=demo_mic master=feed.monitor source_properties="device.description='Demo Microphone' device.class=sound device.bus=pci device.form_factor=internal"
set-default-source demo_mic
PA
PULSE_RUNTIME_PATH="$dir" PULSE_STATE_PATH="$dir" HOME="$dir" pulseaudio -n -F "$dir/server.pa" \
  --daemonize=no --exit-idle-time=-1 --use-pid-file=no --log-target=stderr --log-level=error \
  2>/dev/null &
pids+=($!)
export PULSE_SERVER="unix:$dir/native"
for _ in $(seq 100); do pactl info >/dev/null 2>&1 && break; sleep 0.1; done
# Without a low-latency reader on the monitor, a new client hears its first audio late.
parec --latency-msec=10 -d feed.monitor --file-format=raw /dev/null 2>/dev/null &
pids+=($!)

echo "# vn-speech --list"
./build/default/vn-speech --list
echo "# vn-speech en-US, while the recordings play into the demo microphone"
mkfifo "$dir/control"
./build/default/vn-speech en-US <"$dir/control" &
listener=$!
exec 3>"$dir/control"
sleep 2
data=/usr/share/pocketsphinx/test/data
paplay --raw --rate=16000 --channels=1 --format=s16le -d feed "$data/goforward.raw"
sleep 2
for wav in "$data"/librivox/*.wav; do
  paplay -d feed "$wav"
  sleep 2
done
echo stop >&3
wait "$listener" && echo "# vn-speech exited with 0" || echo "# vn-speech exited with $?"
