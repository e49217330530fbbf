#!/usr/bin/env python3
"""Prints, one shell line each, the compile commands that CMake listed for a
build (compile_commands.json): as listed, or ("preprocess") writing each file's
preprocessed text beside its object instead. With --only, the files whose path
ends so; with --moved OLD NEW, every path under OLD taken from under NEW."""
import argparse
import json
import os
import re
import shlex

parser = argparse.ArgumentParser()
parser.add_argument("database")
parser.add_argument("mode", choices=["compile", "preprocess"])
parser.add_argument("--only")
parser.add_argument("--moved", nargs=2, metavar=("OLD", "NEW"))
args = parser.parse_args()

with open(args.database, encoding="utf-8") as f:
    entries = json.load(f)
for entry in entries:
    if args.only and not entry["file"].endswith(args.only):
        continue
    directory, command = entry["directory"], entry["command"]
    if args.moved:
        old, new = args.moved
        directory = directory.replace(old, new)
        command = command.replace(old, new)
    output = re.search(r" -o (\S+) -c ", command)
    if not output:
        raise SystemExit(f"no '-o FILE -c' in: {command}")
    if args.mode == "preprocess":
        command = command.replace(output.group(0), f" -E -o {output.group(1)}.ii ")
    folder = os.path.join(directory, os.path.dirname(output.group(1)))
    print(f"mkdir -p {shlex.quote(folder)} && cd {shlex.quote(directory)} && {command}")
