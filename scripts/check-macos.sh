#!/usr/bin/env bash
# Compiles and links the whole macOS program (the core, platform/macos/ and its
# entry point) into Mach-O executables for arm64 and x86_64, with Debian's clang
# and lld, against the declarations and link stubs in tools/macos-check/. Nothing
# is run: there is no Mac here. A misspelled selector, a wrong argument type, an
# unguarded call of something newer than macOS 10.15 or a framework missing from
# the link fails it, and so does a load command outside the system's folders
# (scripts/check-load-commands.sh): a copy linked with Homebrew's utf8proc must
# fail that check, or the check itself is broken.
set -euo pipefail
cd "$(dirname "$0")/.."

# The linker would take this machine's library folders as well.
unset LIBRARY_PATH
check=tools/macos-check
work=build/macos-check
llvm=/usr/lib/llvm-14
started=$(date +%s%N)

exported() {  # the names that these ELF libraries export, as Mach-O spells them
  echo "  - targets: [ x86_64-macos, arm64-macos ]"
  echo "    symbols: ["
  nm -D --defined-only "$@" | awk 'NF == 3 { sub(/@.*/, "", $3); print "_" $3 }' | sort -u |
    grep -vxF -f "$work/own" | sed "s/.*/      '&',/" | sed '$ s/,$//'
  echo "    ]"
}

# The sysroot: our declarations and stubs, plus a stub of libc++ that lists what
# Debian's own libc++ and libc++abi export (the same sources as the Mac's), and
# Debian's C library in the system library's stub.
rm -rf "$work"
mkdir -p "$work"
cp -a "$check/sdk" "$work/sdk"
system="$work/sdk/usr/lib/libSystem.B.tbd"
grep -o '\b_[_A-Za-z0-9]*\|dyld_stub_binder' "$check/sdk/usr/lib/libSystem.B.tbd" | sort -u >"$work/own"
{
  grep -vx '\.\.\.' "$check/sdk/usr/lib/libSystem.B.tbd"
  exported "$(clang-14 -print-file-name=libc.so.6)" "$(clang-14 -print-file-name=libm.so.6)"
  echo "..."
} >"$system"
{
  echo "--- !tapi-tbd"
  echo "tbd-version: 4"
  echo "targets: [ x86_64-macos, arm64-macos ]"
  echo "install-name: '/usr/lib/libc++.1.dylib'"
  echo "exports:"
  exported "$llvm/lib/libc++.so.1" "$llvm/lib/libc++abi.so.1"
  echo "..."
} >"$work/sdk/usr/lib/libc++.1.tbd"
ln -s libc++.1.tbd "$work/sdk/usr/lib/libc++.tbd"
sdk=$(realpath "$work/sdk")

# The frameworks are the build's own list, so a framework left out there fails here.
read -r -a frameworks <<<"$(sed -n 's/^ *set(VN_MACOS_FRAMEWORKS \(.*\))$/\1/p' CMakeLists.txt)"
((${#frameworks[@]})) || { echo "no VN_MACOS_FRAMEWORKS in CMakeLists.txt" >&2; exit 1; }

# The version the build gives the core, when the project names one.
version=$(sed -n 's/^project(vn-speech VERSION \([^ )]*\).*/\1/p' CMakeLists.txt)

core=(platform/platform.cpp host/*.cpp devices/*.cpp listener/*.cpp)
backend=(platform/macos/*.mm)

build() {  # arch
  local arch=$1 out="$work/$1" target="$1-apple-macos10.15"
  mkdir -p "$out"
  # Debian's libc++ over Debian's C headers, with the glue an Apple target wants.
  local cxx=(clang++-14 -target "$target" -isysroot "$sdk" -stdlib=libc++ -std=c++20 -O0
    -U__nonnull -D_GNU_SOURCE -idirafter "$check/glue" -idirafter /usr/include
    -idirafter /usr/include/x86_64-linux-gnu -I. -DVN_VERSION="\"${version:-0}\""
    -Wall -Wextra -Wpedantic -Werror -Werror=unguarded-availability-new)
  local objects=() src obj
  for src in "${core[@]}"; do
    obj="$out/$(echo "$src" | tr / _).o"
    "${cxx[@]}" -c "$src" -o "$obj"
    objects+=("$obj")
  done
  for src in "${backend[@]}"; do
    obj="$out/$(echo "$src" | tr / _).o"
    "${cxx[@]}" -x objective-c++ -fobjc-arc -c "$src" -o "$obj"
    objects+=("$obj")
  done
  clang-14 -target "$target" -isysroot "$sdk" -c "$check/available.c" -o "$out/available.o"
  local link=(-lobjc)
  local f
  for f in "${frameworks[@]}"; do link+=(-framework "$f"); done
  local ld=(clang++-14 -target "$target" -isysroot "$sdk" -stdlib=libc++ -fuse-ld=lld
    -mlinker-version=711 "${objects[@]}" "$out/available.o" "${link[@]}"
    -Wl,-sectcreate,__TEXT,__info_plist,host/Info.plist)
  "${ld[@]}" -o "$out/vn-speech"
  "${ld[@]}" -L"$sdk/opt/homebrew/opt/utf8proc/lib" -lutf8proc -o "$out/vn-speech-homebrew"
  # A 64-bit Mach-O file starts with 0xfeedfacf, little-endian on both.
  [[ "$(od -An -tx1 -N4 "$out/vn-speech" | tr -d ' ')" == cffaedfe ]] ||
    { echo "not a Mach-O file: $out/vn-speech" >&2; exit 1; }
}

build arm64 &
arm=$!
build x86_64 &
intel=$!
wait "$arm"
wait "$intel"
bash scripts/check-load-commands.sh "$work/arm64/vn-speech" "$work/x86_64/vn-speech"
if bash scripts/check-load-commands.sh "$work/arm64/vn-speech-homebrew" >"$work/homebrew.log" 2>&1; then
  echo "the load-command check let Homebrew's utf8proc through:" >&2
  cat "$work/homebrew.log" >&2
  exit 1
fi
elapsed=$((($(date +%s%N) - started) / 100000000))
echo "macOS check: compiled and linked for arm64 and x86_64 in $((elapsed / 10)).$((elapsed % 10)) s"
