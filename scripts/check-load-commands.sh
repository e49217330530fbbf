#!/usr/bin/env bash
# Lists what each Mach-O file named loads (libraries, the dynamic linker, run
# paths), every architecture of it, and fails when any of it lies outside the
# system's own folders, /usr/lib/ and /System/Library/: a tool that a host app
# ships inside its bundle runs on Macs that have nothing else installed. Runs on
# Linux with LLVM's objdump and on a Mac with otool.
set -euo pipefail
if command -v llvm-objdump-14 >/dev/null; then
  list=(llvm-objdump-14 --macho --private-headers --arch=all)
elif command -v otool >/dev/null; then
  list=(otool -arch all -l)
else
  echo "neither llvm-objdump-14 nor otool is installed" >&2
  exit 1
fi

status=0
for file in "$@"; do
  loads=$("${list[@]}" "$file" | awk '
    $1 == "cmd" { cmd = $2 }
    $1 == "name" || $1 == "path" {
      p = $0
      sub(/^[ \t]*(name|path) /, "", p)
      sub(/ \(offset [0-9]+\)$/, "", p)
      print cmd, p
    }' | sort -u)
  if [[ -z "$loads" ]]; then
    echo "$file: no load commands read" >&2
    status=1
    continue
  fi
  echo "$file loads:"
  while read -r cmd path; do
    case "$path" in
      /usr/lib/* | /System/Library/*) echo "  $cmd $path" ;;
      *)
        echo "  $cmd $path: outside /usr/lib/ and /System/Library/" >&2
        status=1
        ;;
    esac
  done <<<"$loads"
done
exit "$status"
