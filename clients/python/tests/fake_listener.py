#!/usr/bin/env python3
"""Stands in for vn-speech where the real one never goes: writes FAKE_CHUNKS (a
JSON array of strings, each on its own after a short pause), then ends with
FAKE_EXIT, at once or, with FAKE_WAIT set, on "stop" (never, if it is "forever")."""
import json
import os
import sys
import time

for chunk in json.loads(os.environ.get("FAKE_CHUNKS", "[]")):
    sys.stdout.buffer.write(chunk.encode("utf-8", "surrogateescape"))
    sys.stdout.flush()
    time.sleep(0.02)
wait = os.environ.get("FAKE_WAIT", "")
if wait == "forever":
    while True:
        time.sleep(1)
if wait:
    for line in sys.stdin:
        if line == "stop\n":
            break
sys.exit(int(os.environ.get("FAKE_EXIT", "0")))
