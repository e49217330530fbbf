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
  libspeexdsp-dev libutf8proc-dev libwebrtc-audio-processing-dev
  file groff-base python3 python3-venv
  clang-14 lld-14 libc++-14-dev libc++abi-14-dev
)
# The workflow checker runs on node: Debian's, unless a node with npm is there.
command -v npm >/dev/null || packages+=(nodejs npm)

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

# The schema checker for the GitHub workflows, from npm, at a fixed version.
validator=0.6.0
installed=$(npm ls -g --depth=0 --parseable --long @action-validator/cli 2>/dev/null || true)
if [[ "$installed" != *"@action-validator/cli@$validator"* ]]; then
  echo "# Installing the workflow checker @action-validator/cli@$validator from npm"
  npm install -g --no-audit --no-fund --loglevel=error "@action-validator/cli@$validator"
fi
