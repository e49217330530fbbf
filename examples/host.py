#!/usr/bin/env python3
"""A host for vn-speech in Python, with the standard library only.

Starts vn-speech, reads its lines as JSON, prints transcripts as they come,
sends "stop" on Ctrl-C and tells what the exit code means.

    examples/host.py [--exe PATH] [LANG [MIC-UID]]
    examples/host.py [--exe PATH] --list
"""
import argparse
import json
import signal
import subprocess
import sys

EXIT_MEANINGS = {
    0: "done (stop, end of input, or the list written)",
    2: "language-not-supported: no recogniser for the language",
    3: "not-allowed: a permission was refused",
    4: "audio-capture: the microphone could not be captured",
}


def show(msg):
    """Prints one of vn-speech's messages; keys are looked up by name."""
    if "text" in msg:
        print(("> " if msg.get("final") else "  ... ") + msg["text"])
    elif "ready" in msg:
        print("listening; Ctrl-C stops")
    elif "audio" in msg:
        print("microphone: " + msg["audio"])
    elif "error" in msg:
        print("error: " + msg["error"])
    elif "mics" in msg:
        for mic in msg["mics"]:
            mark = "*" if mic.get("default") else " "
            print(f"{mark} {mic['uid']}  {mic['name']}")


def main():
    parser = argparse.ArgumentParser(description="Runs vn-speech and prints what it hears.")
    parser.add_argument("--exe", default="vn-speech", help="the vn-speech executable (default: from PATH)")
    parser.add_argument("--list", action="store_true", help="list the microphones")
    parser.add_argument("lang", nargs="?", help="language tag, e.g. en-US")
    parser.add_argument("mic", nargs="?", help="a microphone's uid from --list")
    args = parser.parse_args()
    sys.stdout.reconfigure(line_buffering=True)

    argv = [args.exe] + (["--list"] if args.list else [a for a in (args.lang, args.mic) if a])
    try:
        # A session of its own: Ctrl-C interrupts the terminal's foreground
        # group, and vn-speech should hear "stop" from us rather than die of it.
        child = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                 encoding="utf-8", start_new_session=True)
    except OSError as e:
        print(f"cannot start {args.exe}: {e.strerror}", file=sys.stderr)
        return 127

    def stop(_signum, _frame):
        # A second Ctrl-C ends this host; vn-speech then reads end of input and exits too.
        signal.signal(signal.SIGINT, signal.default_int_handler)
        try:
            child.stdin.write("stop\n")
            child.stdin.flush()
        except (BrokenPipeError, ValueError):
            pass  # it has already ended

    signal.signal(signal.SIGINT, stop)
    for line in child.stdout:
        try:
            msg = json.loads(line)
        except json.JSONDecodeError:
            continue  # not a message: skip it rather than stop listening
        if isinstance(msg, dict):
            show(msg)
    code = child.wait()

    if code < 0:
        meaning = f"killed by signal {-code}"
    else:
        meaning = EXIT_MEANINGS.get(code, "unexpected exit code")
    print(f"vn-speech ended: {meaning} (exit {code})")
    return code if 0 <= code < 128 else 1


if __name__ == "__main__":
    sys.exit(main())
