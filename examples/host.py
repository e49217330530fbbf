#!/usr/bin/env python3
"""A host for vn-speech in Python, with the standard library only.

Starts vn-speech, reads its lines as JSON, prints transcripts as they come,
sends "stop" on Ctrl-C and tells what the exit code means. In a terminal the
current utterance is rewritten in place as it changes and each final gets a
line of its own; otherwise every message is a line.

    examples/host.py [--exe PATH] [LANG [MIC-UID [OPTION...]]]
    examples/host.py [--exe PATH] --list

Options such as --on-device are passed on to vn-speech.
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


class Screen:
    """Where messages are printed: in a terminal a partial rewrites the current
    line (carriage return, then clear to its end) and anything else ends it."""

    def __init__(self, out):
        self.out = out
        self.terminal = out.isatty()
        self.partial = False  # a partial is on the current line, unended

    def line(self, text):
        if self.partial:
            self.out.write("\r\x1b[K")
            self.partial = False
        print(text, file=self.out)

    def rewrite(self, text):
        if not self.terminal:
            return self.line(text)
        self.out.write("\r\x1b[K" + text)
        self.out.flush()
        self.partial = True

    def end_partial(self):
        """Keeps the partial on screen and moves to a new line."""
        if self.partial:
            print(file=self.out)
            self.partial = False


def show(msg, screen):
    """Prints one of vn-speech's messages; keys are looked up by name."""
    if "text" in msg:
        if msg.get("final"):
            screen.line("> " + msg["text"])
        else:
            screen.rewrite("  ... " + msg["text"])
        return
    screen.end_partial()
    if "ready" in msg:
        screen.line("listening; Ctrl-C stops")
    elif "audio" in msg:
        screen.line("microphone: " + msg["audio"])
    elif "error" in msg:
        screen.line("error: " + msg["error"])
    elif "mics" in msg:
        for mic in msg["mics"]:
            mark = "*" if mic.get("default") else " "
            screen.line(f"{mark} {mic['uid']}  {mic['name']}")


def main():
    parser = argparse.ArgumentParser(description="Runs vn-speech and prints what it hears.",
                                     allow_abbrev=False)
    parser.add_argument("--exe", default="vn-speech", help="the vn-speech executable (default: from PATH)")
    parser.add_argument("--list", action="store_true", help="list the microphones")
    parser.add_argument("lang", nargs="?", help="language tag, e.g. en-US")
    parser.add_argument("mic", nargs="?", help="a microphone's uid from --list")
    args, options = parser.parse_known_args()
    sys.stdout.reconfigure(line_buffering=True)
    screen = Screen(sys.stdout)

    if args.list:
        argv = [args.exe, "--list"]
    elif options:  # options come third: the language and microphone go before them
        argv = [args.exe, args.lang or "es-AR", args.mic or ""] + options
    else:
        argv = [args.exe] + [a for a in (args.lang, args.mic) if a]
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
            show(msg, screen)
    code = child.wait()
    screen.end_partial()

    if code < 0:
        meaning = f"killed by signal {-code}"
    else:
        meaning = EXIT_MEANINGS.get(code, "unexpected exit code")
    print(f"vn-speech ended: {meaning} (exit {code})")
    return code if 0 <= code < 128 else 1


if __name__ == "__main__":
    sys.exit(main())
