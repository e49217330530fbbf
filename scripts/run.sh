#!/usr/bin/env bash
# Installs what is needed, builds and starts vn-speech with the given arguments.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake --preset default >/dev/null
cmake --build --preset default --target vn-speech >/dev/null
exec ./build/default/vn-speech "$@"
