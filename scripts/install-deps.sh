#!/usr/bin/env bash
# Installs the Debian packages the project builds, tests and runs with.
# Idempotent; run as root on Debian 12.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config clang clang-format
  libclang-rt-14-dev
  nlohmann-json3-dev libasio-dev libgtest-dev libgmock-dev libbenchmark-dev
  libpulse-dev pulseaudio pulseaudio-utils
  pipewire pipewire-bin pipewire-pulse wireplumber dbus-daemon dbus-session-bus-common
  libpocketsphinx-dev libsphinxbase-dev pocketsphinx-en-us pocketsphinx-testdata
  libspeexdsp-dev libutf8proc-dev
  file groff-base python3
  clang-14 lld-14 libc++-14-dev libc++abi-14-dev
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  export DEBIAN_FRONTEND=noninteractive
  echo "# Installing ${#missing[@]} Debian packages (a few minutes the first time): ${missing[*]}"
  apt-get update -qq
  apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
