#!/usr/bin/env bash
# The main job, for a newcomer: installs and builds, starts a private sound server
# with a virtual built-in microphone, plays the test recordings into it and runs
# vn-speech on it, so its JSON lines arrive live (scripts/demo_listen.py: each
# recording's reference above its finals, the word error rate at the end); then
# the same in Spanish, with no language given (es-AR), for sentences espeak-ng
# reads (scripts/demo-es.txt, its voices in turn); then stops all it started.
# PulseAudio's daemon by default; VN_DEMO_SERVER=pipewire runs PipeWire with
# WirePlumber and its PulseAudio server instead, on a session bus of their own.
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
  exec 2>/dev/null  # no job notices for the servers killed below
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill "${pids[i]}" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$dir"
}
trap cleanup EXIT

feed='sink_name=feed sink_properties=device.description=feed'
mic="source_name=demo_mic master=feed.monitor source_properties=\"device.description='Demo Microphone' device.class=sound device.bus=pci device.form_factor=internal\""
# The server's own folders, nothing of the machine's.
server_env=(XDG_RUNTIME_DIR="$dir" PIPEWIRE_RUNTIME_DIR="$dir" PULSE_RUNTIME_PATH="$dir"
  PULSE_STATE_PATH="$dir" HOME="$dir" XDG_CONFIG_HOME="$dir/config" XDG_STATE_HOME="$dir/state"
  DBUS_SESSION_BUS_ADDRESS="unix:path=$dir/bus")
if [[ ${VN_DEMO_SERVER:-pulseaudio} == pipewire ]]; then
  # WirePlumber without the machine's own devices.
  mkdir -p "$dir/config/wireplumber/main.lua.d" "$dir/config/wireplumber/bluetooth.lua.d"
  printf 'alsa_monitor.enabled = false\nv4l2_monitor.enabled = false\nlibcamera_monitor.enabled = false\n' \
    >"$dir/config/wireplumber/main.lua.d/51-private.lua"
  echo 'bluez_monitor.enabled = false' >"$dir/config/wireplumber/bluetooth.lua.d/51-private.lua"
  env "${server_env[@]}" dbus-daemon --session --nofork --nopidfile --address="unix:path=$dir/bus" \
    >/dev/null 2>&1 &
  pids+=($!)
  for _ in $(seq 100); do [[ -S $dir/bus ]] && break; sleep 0.05; done
  for daemon in pipewire wireplumber pipewire-pulse; do
    env -u PIPEWIRE_REMOTE -u PULSE_SERVER "${server_env[@]}" "$daemon" >/dev/null 2>&1 &
    pids+=($!)
    [[ $daemon == pipewire ]] && for _ in $(seq 100); do [[ -S $dir/pipewire-0 ]] && break; sleep 0.05; done
  done
  export PULSE_SERVER="unix:$dir/native"  # PULSE_RUNTIME_PATH's, as for PulseAudio
  for _ in $(seq 100); do pactl info >/dev/null 2>&1 && break; sleep 0.1; done
  # The arguments as one word, quotes and all, as a server script has them.
  pactl load-module module-null-sink "$feed" >/dev/null
  pactl load-module module-remap-source "$mic" >/dev/null
  pactl set-default-source demo_mic
else
  cat >"$dir/server.pa" <<PA
load-module module-native-protocol-unix auth-anonymous=1 socket=$dir/native
load-module module-null-sink $feed
load-module module-remap-source $mic
set-default-source demo_mic
PA
  env "${server_env[@]}" pulseaudio -n -F "$dir/server.pa" --daemonize=no --exit-idle-time=-1 \
    --use-pid-file=no --log-target=stderr --log-level=error 2>/dev/null &
  pids+=($!)
  export PULSE_SERVER="unix:$dir/native"
  for _ in $(seq 100); do pactl info >/dev/null 2>&1 && break; sleep 0.1; done
fi
# Without a low-latency reader on the monitor, a new client hears its first audio late.
parec --latency-msec=10 -d feed.monitor --file-format=raw /dev/null 2>/dev/null &
pids+=($!)
# The first stream ever to record a fresh remapped microphone gets its first audio
# almost 2 s late, which the listener would report as lost; one short recording
# until its first byte takes that delay, as the tests do.
parec --latency-msec=20 --raw -d demo_mic 2>/dev/null | head -c 1 >/dev/null || true  # parec ends by SIGPIPE

echo "# vn-speech --list"
./build/default/vn-speech --list
echo "# vn-speech en-US, while the recordings play into the demo microphone"
data=/usr/share/pocketsphinx/test/data
python3 scripts/demo_listen.py feed ./build/default/vn-speech en-US -- \
  "$data/goforward.raw" "$data"/librivox/*.wav
echo "# vn-speech with no language (es-AR), while espeak-ng reads Spanish sentences into it"
spoken=$dir/es
mkdir -p "$spoken"
voices=(es-419 es es-419+f3)
n=0
while IFS= read -r sentence; do
  [[ -n $sentence ]] || continue
  voice=${voices[n % ${#voices[@]}]}
  n=$((n + 1))
  name=$(printf '%02d-%s' "$n" "$voice")
  espeak-ng -v "$voice" -w "$spoken/$name.wav" "$sentence"
  printf '<s> %s </s> (%s)\n' "$sentence" "$name" >>"$spoken/transcription"
done <scripts/demo-es.txt
python3 scripts/demo_listen.py feed ./build/default/vn-speech -- "$spoken"/*.wav
echo "# Done after $((SECONDS - start)) s"
