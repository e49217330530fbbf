#!/usr/bin/env bash
# Compiles, for arm64 and x86_64, every source file that the `macos` preset
# builds, tests included, as CMake lists them when it configures for a Mac, and
# links the macOS program (the core, platform/macos/ and its entry point) into
# Mach-O executables, with Debian's clang and lld, against the declarations and
# link stubs in tools/macos-check/. Nothing is run: there is no Mac here. The
# compiler sees a Mac's platform macros (__APPLE__, not __linux__ or _GNU_SOURCE),
# so a Linux-only call anywhere, a misspelled selector, a wrong argument type, an
# unguarded call of something newer than macOS 10.15 or a framework missing from
# the link fails it; so does a path under /proc that survives the Mac's
# preprocessing, and a load command outside the system's folders
# (scripts/check-load-commands.sh), and an executable whose embedded property
# list is missing or lacks a key (.ci/embedded-plist.py). Each has its control:
# a copy of the tree with F_SETPIPE_SZ, or a /proc read, used unguarded in a
# test, a copy linked with Homebrew's utf8proc, and a copy whose property list
# section is renamed, must fail, or the check itself is broken.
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

# The macos preset's own settings, for a configuration as on a Mac.
mapfile -t preset < <(python3 -c '
import json, sys
for p in json.load(open(sys.argv[1]))["configurePresets"]:
    if p["name"] == "macos":
        for key, value in p.get("cacheVariables", {}).items():
            print(f"-D{key}={value}")
' CMakePresets.json)
((${#preset[@]})) || { echo "no macos preset in CMakePresets.json" >&2; exit 1; }
glue=$(realpath "$check/glue")
gtest=$(dirname "$(find /usr/lib -path '*/cmake/GTest/GTestConfig.cmake' -print -quit)")

configure() {  # arch: CMake configures the tree for a Mac, as the macos preset does
  local arch=$1 out="$work/$1"
  mkdir -p "$out"
  # Debian's libc++ over Debian's C headers, with the glue an Apple target wants.
  # A Mac's C library has POSIX's and BSD's interfaces, not GNU's: Debian's
  # headers show those with _DEFAULT_SOURCE and _XOPEN_SOURCE, never _GNU_SOURCE.
  local flags="-stdlib=libc++ -U__nonnull -D_DEFAULT_SOURCE -D_XOPEN_SOURCE=700 -idirafter $glue"
  flags+=" -idirafter /usr/include -idirafter /usr/include/x86_64-linux-gnu"
  flags+=" -Werror=unguarded-availability-new"
  {
    echo "set(CMAKE_SYSTEM_NAME Darwin)"
    echo "set(CMAKE_SYSTEM_PROCESSOR $arch)"
    echo "set(CMAKE_OSX_SYSROOT $sdk)"
    echo "set(CMAKE_OSX_ARCHITECTURES $arch)"
    echo "set(CMAKE_INSTALL_NAME_TOOL /bin/true)"
    echo "set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)"
    local lang
    for lang in CXX OBJCXX; do
      echo "set(CMAKE_${lang}_COMPILER /usr/bin/clang++-14)"
      echo "set(CMAKE_${lang}_COMPILER_TARGET $arch-apple-macos10.15)"
      echo "set(CMAKE_${lang}_FLAGS_INIT \"$flags\")"
      # Optimisation changes none of clang's diagnostics, only the time they take.
      echo "set(CMAKE_${lang}_FLAGS_RELWITHDEBINFO -DNDEBUG CACHE STRING \"\")"
    done
  } >"$out/toolchain.cmake"
  cmake -S . -B "$out/build" -G "Unix Makefiles" --toolchain "$(realpath "$out/toolchain.cmake")" \
    "${preset[@]}" -DGTest_DIR="$gtest" >"$out/configure.log" 2>&1 ||
    { cat "$out/configure.log" >&2; return 1; }
}

run() {  # log: runs each line of standard input as a command, two at a time
  if ! xargs -d '\n' -P 2 -n 1 bash -c >"$1" 2>&1; then
    grep -E 'error' "$1" >&2 || cat "$1" >&2
    return 1
  fi
}

build() {  # arch
  local arch=$1 out="$work/$1" target="$1-apple-macos10.15"
  python3 "$check/commands.py" "$out/build/compile_commands.json" compile | run "$out/compile.log" ||
    { echo "macOS check: the macos preset does not compile for $arch" >&2; return 1; }
  # The program's own objects, as the preset compiled them.
  local objects=()
  mapfile -t objects < <(find "$out/build/CMakeFiles"/{vn_core,vn_platform_macos_loop,vn_platform_macos,vn-speech}.dir \
    -name '*.o' | sort)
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
    { echo "not a Mach-O file: $out/vn-speech" >&2; return 1; }
}

# Paths under /proc left in a file after a Mac's preprocessing: Linux-only reads
# not guarded for the Mac. Prints the files; fails when there are any.
proc_reads() {  # compile_commands.json, log, options of commands.py
  local listed=$1 log=$2
  shift 2
  python3 "$check/commands.py" "$listed" preprocess "$@" | run "$log" || return 2
  ! find "$(dirname "$listed")" -name '*.ii' -exec grep -l '"/proc/' {} +
}

configure arm64
configure x86_64
build arm64 &
arm=$!
build x86_64 &
intel=$!
wait "$arm"
wait "$intel"
if ! proc_reads "$work/arm64/build/compile_commands.json" "$work/preprocess.log" >"$work/proc.log"; then
  echo "read under /proc where a Mac has none:" >&2
  cat "$work/proc.log" >&2
  exit 1
fi
bash scripts/check-load-commands.sh "$work/arm64/vn-speech" "$work/x86_64/vn-speech"
if bash scripts/check-load-commands.sh "$work/arm64/vn-speech-homebrew" >"$work/homebrew.log" 2>&1; then
  echo "the load-command check let Homebrew's utf8proc through:" >&2
  cat "$work/homebrew.log" >&2
  exit 1
fi

# The property list that the program needs when it is its own responsible
# process, read back from both executables as the workflow reads it on a Mac;
# its control, a copy whose section is renamed, must fail.
for arch in arm64 x86_64; do
  python3 .ci/embedded-plist.py "$work/$arch/vn-speech" "$work/$arch/plist" >"$work/$arch/plist.log" ||
    { cat "$work/$arch/plist.log" >&2; exit 1; }
done
LC_ALL=C sed 's/__info_plist/__info_plisx/g' "$work/arm64/vn-speech" >"$work/no-plist"
if python3 .ci/embedded-plist.py "$work/no-plist" "$work/no-plist.out" >"$work/no-plist.log" 2>&1; then
  echo "the embedded property list check let a file without one through" >&2
  exit 1
fi

# The controls: a copy of the tests with a Linux-only call unguarded must fail.
copy="$work/copy"
mkdir -p "$copy"
cp -a tests "$copy/tests"
printf '\nint linuxOnlyPipeSize(int fd) { return fcntl(fd, F_SETPIPE_SZ, 4096); }\n' \
  >>"$copy/tests/child_process.cpp"
printf '\nstatic std::ifstream linuxOnlyStatus("/proc/self/status");\n' >>"$copy/tests/support.cpp"
sed -i '1i #include <fstream>' "$copy/tests/support.cpp"
moved=(--moved "$PWD/tests/" "$(realpath "$copy")/tests/")
listed="$work/arm64/build/compile_commands.json"
if python3 "$check/commands.py" "$listed" compile --only tests/child_process.cpp "${moved[@]}" |
  run "$work/control-pipe.log" 2>/dev/null || ! grep -q "F_SETPIPE_SZ" "$work/control-pipe.log"; then
  echo "the check let F_SETPIPE_SZ through in a test:" >&2
  cat "$work/control-pipe.log" >&2
  exit 1
fi
status=0
proc_reads "$listed" "$work/control-proc.log" --only tests/support.cpp "${moved[@]}" \
  >"$work/control-proc.found" || status=$?
if ((status != 1)); then
  echo "the check let a read under /proc through in a test:" >&2
  cat "$work/control-proc.log" >&2
  exit 1
fi

elapsed=$((($(date +%s%N) - started) / 100000000))
echo "macOS check: compiled every source of the macos preset, linked the program for arm64" \
  "and x86_64 in $((elapsed / 10)).$((elapsed % 10)) s"
