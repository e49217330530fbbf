#!/usr/bin/env python3
"""A host for vn-speech in Python, on the vn_speech library (clients/python).

Starts vn-speech, prints transcripts as they come, sends "stop" on Ctrl-C and
tells what the exit code means. In a terminal the current utterance is rewritten
in place as it changes and each final gets a line of its own; otherwise every
message is a line.

    examples/host.py [--exe PATH] [LANG [MIC-UID [OPTION...]]]
    examples/host.py [--exe PATH] --list

Options such as --on-device are passed on to vn-speech.
"""
import argparse
import signal
import sys
from pathlib import Path

try:
    import vn_speech
except ImportError:  # run from the source tree, the library not installed
    sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "clients/python/src"))
    import vn_speech

MEANINGS = {
    "stopped": "done (stop, end of input, or the list written)",
    "language-not-supported": "language-not-supported: no recogniser for the language",
    "not-allowed": "not-allowed: a permission was refused",
    "audio-capture": "audio-capture: the microphone could not be captured",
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


def show(event, screen):
    match event:
        case vn_speech.Partial(text):
            return screen.rewrite("  ... " + text)
        case vn_speech.Final(text):
            return screen.line("> " + text)
    screen.end_partial()
    match event:
        case vn_speech.Ready():
            screen.line("listening; Ctrl-C stops")
        case vn_speech.Audio(state):
            screen.line("microphone: " + state)
        case vn_speech.Error(error):
            screen.line("error: " + error)


def main():
    parser = argparse.ArgumentParser(description="Runs vn-speech and prints what it hears.",
                                     allow_abbrev=False)
    parser.add_argument("--exe", help="the vn-speech executable (default: beside the library, or PATH)")
    parser.add_argument("--list", action="store_true", help="list the microphones")
    parser.add_argument("lang", nargs="?", default="es-AR", help="language tag, e.g. en-US")
    parser.add_argument("mic", nargs="?", default="", help="a microphone's uid from --list")
    args, options = parser.parse_known_args()
    sys.stdout.reconfigure(line_buffering=True)
    screen = Screen(sys.stdout)
    try:
        if args.list:
            for mic in vn_speech.list_microphones(executable=args.exe):
                screen.line(f"{'*' if mic.default else ' '} {mic.uid}  {mic.name}")
            return 0
        listener = vn_speech.Listener(args.lang, args.mic, options, executable=args.exe)
    except OSError as e:
        print(f"cannot start vn-speech: {e}", file=sys.stderr)
        return 127

    def stop(_signum, _frame):
        # A second Ctrl-C ends this host; vn-speech then reads end of input and exits too.
        signal.signal(signal.SIGINT, signal.default_int_handler)
        listener.stop()

    signal.signal(signal.SIGINT, stop)
    for event in listener:
        show(event, screen)
    end = listener.wait()
    screen.end_partial()
    meaning = f"killed by {end.signal}" if end.signal else MEANINGS.get(end.reason, "unexpected exit code")
    print(f"vn-speech ended: {meaning} (exit {end.code if end.code is not None else end.signal})")
    return end.code if end.code is not None and end.code < 128 else 1


if __name__ == "__main__":
    sys.exit(main())
