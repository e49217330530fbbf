#!/usr/bin/env bash
# Builds the Debian package and shows that it installs and runs: its dependencies
# resolve on this machine (apt-get --simulate), and, unpacked into a scratch root
# and installed under a scratch prefix, vn-speech lists microphones and loads its
# recogniser (its module, the engine's libraries and the model's manifest) when it
# starts listening. Also checks the manual page with groff.
# Expects the default preset built (scripts/test.sh does that first).
set -euo pipefail
cd "$(dirname "$0")/.."

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
fail() {
  echo "check-package: $*" >&2
  exit 1
}

cmake --build --preset default >/dev/null

# The page's title line names the version that --version prints, and no
# placeholder is left unfilled anywhere in it.
version=$(build/default/vn-speech --version)
version=${version#vn-speech }
[[ -n $version && $version != *" "* ]] || fail "no version from vn-speech --version"
check_man_version() {  # the page's text, where it is from
  local placeholder
  placeholder=$(grep -oE '@[A-Za-z_]+@' <<<"$1" | head -1) || true
  [[ -z $placeholder ]] || fail "$2: $placeholder left unfilled"
  grep -qE "^\.TH .*\"vn-speech $version\"" <<<"$1" ||
    fail "$2: title line without version $version: $(grep -m1 '^\.TH' <<<"$1")"
}
check_man_version "$(cat build/default/vn-speech.1)" "manual page"

# Any warning fails, rendering problems included.
warnings=$(groff -ww -man -z build/default/vn-speech.1 2>&1)
[[ -z $warnings ]] || fail "manual page: $warnings"

rm -rf build/package
cpack --config build/default/CPackConfig.cmake -B build/package >"$scratch/cpack.log" 2>&1 ||
  fail "cpack: $(cat "$scratch/cpack.log")"
deb=$(ls build/package/vn-speech_*.deb)
depends=$(dpkg-deb -f "$deb" Depends)
for needed in libpulse0 libspeexdsp1 libssl3; do
  [[ $depends == *"$needed"* ]] || fail "$needed missing from Depends: $depends"
done
# AEC1 is only the benchmarks' comparison: the package must not need its library.
[[ $depends != *webrtc* ]] || fail "the package depends on WebRTC's audio processing: $depends"
dpkg-deb -c "$deb" | grep 'usr/share/doc/vn-speech/licences/rust-crates.txt$' >/dev/null ||
  fail "the Rust crates' licences are not in the package"
apt-get install --simulate "./$deb" >"$scratch/apt.log" 2>&1 || fail "apt-get: $(cat "$scratch/apt.log")"

# No sound server, so the listing is empty and listening ends at capture, which
# comes after the recogniser has loaded: without its module the exit would be 2.
export PULSE_SERVER=unix:/nonexistent/vn-speech-check
check_installed() {  # the executable's path
  local exe=$1 out code
  out=$("$exe" --version) || fail "$exe --version: exit $?"
  [[ $out == "vn-speech $(dpkg-deb -f "$deb" Version)" ]] || fail "$exe --version: $out"
  out=$("$exe" --list 2>&1) || fail "$exe --list: exit $?"
  [[ $out == '{"mics":[]}' ]] || fail "$exe --list: $out"
  mkfifo "$scratch/input"
  exec 3<>"$scratch/input"  # held open: end of input would stop it first
  code=0
  out=$(timeout 20 "$exe" en-US <&3 2>&1) || code=$?
  exec 3>&-
  rm "$scratch/input"
  [[ $out == '{"error":"audio-capture"}' && $code == 4 ]] || fail "$exe en-US: exit $code, $out"
}

dpkg -x "$deb" "$scratch/root"
for file in usr/lib/vn-speech/vn-speech-listen.so usr/lib/vn-speech/libsherpa-onnx-c-api.so \
  usr/lib/vn-speech/libonnxruntime.so usr/share/vn-speech/models/en-x-moonshine/manifest \
  usr/share/vn-speech/models/en-x-moonshine/LICENSE \
  usr/share/vn-speech/models/en-x-moonshine/LICENSE.silero-vad \
  usr/share/vn-speech/models/parakeet-tdt-0.6b-v3/manifest \
  usr/share/vn-speech/models/parakeet-tdt-0.6b-v3/LICENSE \
  usr/share/doc/vn-speech/licences/parakeet-tdt-0.6b-v3.txt \
  usr/share/doc/vn-speech/licences/sherpa-onnx.txt \
  usr/share/doc/vn-speech/licences/onnxruntime.txt; do
  [[ -f $scratch/root/$file ]] || fail "$file missing from the package"
done
# A folder named en-US would take English from the multilingual model.
[[ ! -e $scratch/root/usr/share/vn-speech/models/en-US ]] || fail "the package has models/en-US"
check_installed "$scratch/root/usr/bin/vn-speech"
warnings=$(zcat "$scratch/root/usr/share/man/man1/vn-speech.1.gz" | groff -ww -man -z 2>&1)
[[ -z $warnings ]] || fail "installed manual page: $warnings"
check_man_version "$(zcat "$scratch/root/usr/share/man/man1/vn-speech.1.gz")" "packaged manual page"

cmake --install build/default --prefix "$scratch/prefix" >/dev/null
check_installed "$scratch/prefix/bin/vn-speech"
check_man_version "$(zcat "$scratch/prefix/share/man/man1/vn-speech.1.gz")" "installed manual page"

echo "package: $(basename "$deb") resolves, runs from /usr/bin and from any prefix; manual page clean"
