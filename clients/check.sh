#!/usr/bin/env bash
# Builds, tests and packs the host libraries, then installs each package into a
# scratch folder and runs its example there against the simulated listener.
#   clients/check.sh [BUILD-DIR]   (default build/default, with vn-speech and vn-speech-sim built)
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath "${1:-build/default}")
export VN_SPEECH="$build/vn-speech" VN_SPEECH_SIM="$build/tests/vn-speech-sim"
out="$build/clients"
rm -rf "$out"
mkdir -p "$out/bin"
scratch=$(mktemp -d)

# The last line, however the script ends, sums both runners' counts:
#   clients: N passed, N failed, N skipped
# A runner that failed without a failed test to show (it could not build or
# start), or another step that failed, counts as one failure. Failed tests do
# not stop the later steps.
passed=0 failed=0 skipped=0
count() { # RUNNER-EXIT-STATUS PASSED FAILED SKIPPED
  local f=$3
  ((f > 0 || $1 == 0)) || f=1
  passed=$((passed + $2)) failed=$((failed + f)) skipped=$((skipped + $4))
}
nth() { grep -oE "$1" "$2" | tail -n 1 | grep -oE '[0-9]+' || echo 0; }
summary() {
  local status=$?
  ((status == 0 || failed > 0)) || failed=1
  rm -rf "$scratch"
  echo "clients: $passed passed, $failed failed, $skipped skipped"
}
trap summary EXIT
# The examples find the executable on PATH, as an installed host would.
ln -s "$VN_SPEECH_SIM" "$out/bin/vn-speech"

# Runs an example against a talker that never pauses, then Ctrl-C: the words
# said before it must come back as a final (the library's stop keeps the
# sentence in progress), and then "stopped".
run_example() {
  local log="$scratch/example.log"
  PATH="$out/bin:$PATH" setsid "$@" --sim-speaks >"$log" 2>&1 &
  local pid=$!
  sleep 2
  kill -INT -- "-$pid"
  wait "$pid"
  grep -q '^word' "$log" || { echo "example lost the sentence said before Ctrl-C:"; cat "$log"; return 1; }
  tail -n 1 "$log" | grep -q '^stopped' || { echo "example did not stop cleanly:"; cat "$log"; return 1; }
  echo "# example: $(head -n 1 "$log") ... $(tail -n 1 "$log")"
}

# A README's example, the first fenced block in LANG, must be the example file:
# what is run and type-checked here is then what a reader copies.
same_example() { # MARKDOWN LANG EXAMPLE-FILE
  diff -u --label "$3" --label "$1" "$3" <(awk -v fence="\`\`\`$2" \
    '$0 == fence && !n++ { on = 1; next } on && /^```$/ { exit } on' "$1") ||
    { echo "the $2 example in $1 is not $3"; return 1; }
}
echo "# Node: npm ci, type check and build, tests, pack"
log="$scratch/node.log"
status=0
(cd clients/node && npm ci --no-audit --no-fund --loglevel=error && npm test) 2>&1 | tee "$log" || status=$?
count "$status" "$(nth '^# pass [0-9]+' "$log")" \
  $(($(nth '^# fail [0-9]+' "$log") + $(nth '^# cancelled [0-9]+' "$log"))) "$(nth '^# skipped [0-9]+' "$log")"
(cd clients/node && npm pack --pack-destination "$out" --loglevel=error)
mkdir "$scratch/node"
cp clients/node/examples/transcribe.mjs "$scratch/node/"
(cd "$scratch/node" && npm init -y >/dev/null && npm install --no-audit --no-fund --loglevel=error "$out"/vn-speech-*.tgz)
same_example README.md js clients/node/examples/transcribe.mjs
same_example "$scratch/node/node_modules/vn-speech/README.md" js clients/node/examples/transcribe.mjs
# Against the declarations in the tarball, as a host's editor sees them.
types=$PWD/clients/node/node_modules
(cd "$scratch/node" && "$types/.bin/tsc" --strict --noEmit --allowJs --checkJs --target es2022 \
  --module nodenext --moduleResolution nodenext --typeRoots "$types/@types" --types node transcribe.mjs)
run_example node "$scratch/node/transcribe.mjs"

echo "# Python: pinned tools, wheel, type check, tests"
python3 -m venv "$out/venv"
"$out/venv/bin/pip" install --quiet --disable-pip-version-check -r clients/python/requirements-dev.txt
"$out/venv/bin/python" -m build --wheel --outdir "$out" clients/python >/dev/null
"$out/venv/bin/pip" install --quiet --disable-pip-version-check "$out"/vn_speech-*.whl
"$out/venv/bin/python" -m mypy --strict --cache-dir "$out/mypy-cache" clients/python/src/vn_speech
same_example README.md python clients/python/examples/transcribe.py
# Against the installed wheel, as a host's checker sees it.
"$out/venv/bin/python" -m mypy --strict --cache-dir "$out/mypy-cache" clients/python/examples/transcribe.py
log="$scratch/pytest.log"
status=0
(cd clients/python && "$out/venv/bin/python" -m pytest -p no:cacheprovider) 2>&1 | tee "$log" || status=$?
last="$scratch/pytest.last"
grep -E '^=+ .* in [0-9.]+s' "$log" | tail -n 1 >"$last" || true
count "$status" "$(nth '[0-9]+ passed' "$last")" \
  $(($(nth '[0-9]+ failed' "$last") + $(nth '[0-9]+ errors?' "$last"))) "$(nth '[0-9]+ skipped' "$last")"
python3 -m venv "$scratch/python"
"$scratch/python/bin/pip" install --quiet --disable-pip-version-check "$out"/vn_speech-*.whl
run_example "$scratch/python/bin/python" clients/python/examples/transcribe.py
((failed == 0))
