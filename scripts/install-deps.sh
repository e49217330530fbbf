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

# The AEC3 echo canceller is Rust: its crates need Rust 1.85 or newer (edition
# 2024), which Debian 12 does not have (its rustc is 1.63). Fetched once here at
# the versions Cargo.lock pins; the build then runs cargo offline.
rust_needed=1.85
cargo_bin=$(command -v cargo || true)
[[ -n "$cargo_bin" ]] || for c in "${CARGO_HOME:-$HOME/.cargo}/bin/cargo" /root/.cargo/bin/cargo; do
  [[ -x "$c" ]] && { cargo_bin=$c; break; }
done
rust_version=$([[ -n "$cargo_bin" ]] && "$(dirname "$cargo_bin")/rustc" --version 2>/dev/null | awk '{print $2}' || true)
if [[ -z "$rust_version" ]] || ! printf '%s\n%s\n' "$rust_needed" "$rust_version" | sort -C -V; then
  cat >&2 <<MESSAGE
# No Rust toolchain $rust_needed or newer found (found: ${rust_version:-none}).
# Debian 12's own rustc (1.63) is too old for the AEC3 echo canceller. Install
# the stable toolchain with rustup, then run this script again:
#   curl --proto '=https' --tlsv1.2 -sSf https://sh.rustup.rs | sh -s -- -y --profile minimal
#   . "\$HOME/.cargo/env"
MESSAGE
  exit 1
fi
echo "# Fetching the AEC3 canceller's crates (Rust $rust_version)"
"$cargo_bin" fetch --locked --manifest-path "$(dirname "$0")/../platform/linux/echo/aec3/Cargo.toml"
