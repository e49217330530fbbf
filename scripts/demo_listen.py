#!/usr/bin/env python3
"""Plays recordings into a sound server's sink while vn-speech listens, and shows
each recording's reference transcript above the finals that came back; at the
end, the run's word error rate.

  demo_listen.py SINK LISTENER [ARG...] -- RECORDING...

Words compare in the listener's language: its first argument, es-AR without one.

Partials are one line rewritten in place on a terminal, and only counted when
standard output is not one. Exits with the listener's exit status.
"""
import json
import queue
import re
import shutil
import subprocess
import sys
import threading
import time
import unicodedata
from pathlib import Path

# A recording's last utterance ends at a pause and its final needs one more pass:
# its lines are awaited until the listener has been quiet this long after it played,
QUIET_S = 1.5
# and no longer than this after it played; a later final shows under the next one.
LONGEST_S = 10.0

# The package has no transcript for this one; it is the tests' sentence.
SAID = {"goforward": "go forward ten meters"}

# The one rule every word error rate of the project applies to both sides
# (tests/words.h is the same in C++; tests/words_cases.tsv holds both to it).
ONES = {
    "en": ("zero one two three four five six seven eight nine ten eleven twelve thirteen "
           "fourteen fifteen sixteen seventeen eighteen nineteen").split(),
    "es": ("cero un dos tres cuatro cinco seis siete ocho nueve diez once doce trece catorce "
           "quince dieciseis diecisiete dieciocho diecinueve veinte veintiun veintidos "
           "veintitres veinticuatro veinticinco veintiseis veintisiete veintiocho "
           "veintinueve").split(),
}
TENS = {
    "en": "_ _ twenty thirty forty fifty sixty seventy eighty ninety".split(),
    "es": "_ _ veinte treinta cuarenta cincuenta sesenta setenta ochenta noventa".split(),
}
HUNDREDS_ES = ("_ ciento doscientos trescientos cuatrocientos quinientos seiscientos "
               "setecientos ochocientos novecientos").split()
# Abbreviations as said, and words that are one for the comparison: Spanish
# "uno", "una" and "un" are one number, as are "doscientas" and "doscientos".
SAME = {
    "en": {"mr": "mister", "mrs": "missus", "dr": "doctor", "metres": "meters",
           "%": "percent"},
    "es": {"sr": "senor", "sra": "senora", "srta": "senorita", "dr": "doctor",
           "dra": "doctora", "ud": "usted", "uds": "ustedes", "km": "kilometros",
           "%": "por ciento", "uno": "un", "una": "un", "veintiuno": "veintiun",
           "veintiuna": "veintiun", **{h[:-2] + "as": h for h in HUNDREDS_ES[2:]}},
}
GROUPED = {"en": re.compile(r"\d{1,3}(?:,\d{3})+"), "es": re.compile(r"\d{1,3}(?:\.\d{3})+")}


def number_words(n, language):
    """A whole number as said in English or Spanish (up to 999 999 999 999)."""
    ones, tens = ONES[language], TENS[language]
    if n < len(ones):
        return [ones[n]]
    if n < 100:
        if language == "es":
            return [tens[n // 10]] + (["y", ones[n % 10]] if n % 10 else [])
        return [tens[n // 10]] + ([ones[n % 10]] if n % 10 else [])
    if n < 1000:
        rest = number_words(n % 100, language) if n % 100 else []
        if language == "es":
            return (["cien"] if n == 100 else [HUNDREDS_ES[n // 100]]) + rest
        return [ones[n // 100], "hundred"] + rest
    for size, en, es_one, es_many in ((10**9, "billion", "mil millones", "mil millones"),
                                      (10**6, "million", "un millon", "millones"),
                                      (1000, "thousand", "mil", "mil")):
        if n >= size:
            high, low = divmod(n, size)
            rest = number_words(low, language) if low else []
            if language == "en":
                return number_words(high, language) + [en] + rest
            if high == 1:
                return es_one.split() + rest
            return number_words(high, language) + es_many.split() + rest
    raise AssertionError(n)


def fold(text):
    """Lower case without accents: "Dirección" is "direccion", "ñ" is "n"; a
    final sigma is a sigma."""
    text = unicodedata.normalize("NFKD", text.lower())
    return "".join(c for c in text if not unicodedata.combining(c)).replace("\u03c2", "\u03c3")


def words(text, language="en"):
    """The words of a transcript as said, to compare with a reference, in the
    utterance's language ("en", "es" or a tag such as "es-AR"): lower case,
    accents folded, no punctuation but apostrophes within a word, a hyphen or
    dash between two words a space, the abbreviations spelt out ("Mr." is
    "mister", "Sra." is "senora") and numbers written in digits said in words
    ("2,500" is "two thousand five hundred", "2.500" in Spanish "dos mil
    quinientos"); punctuation between digits otherwise separates two numbers
    ("10:30" is "ten thirty"). Numbers stay digits in other languages, and
    decimals are not read as such ("2.5" is "two five")."""
    language = language.lower().split("-")[0]
    same = SAME.get(language, {})
    plain = fold(text).replace("\u2019", "'").replace("%", " % ")
    plain = re.sub(r"[-\u2010-\u2015]", " ", plain)
    said = []
    for token in plain.split():
        bare = re.sub(r"^[^\w%]+|[^\w%]+$", "", token)
        grouped = GROUPED.get(language)
        if grouped and grouped.fullmatch(bare):
            token = re.sub(r"\D", "", bare)
        token = re.sub(r"(?<=\d)[^\w\s']+(?=\d)", " ", token)
        token = re.sub(r"[^\w\s'%]", "", token).replace("_", "")
        for word in token.split():
            word = word.strip("'")
            word = same.get(word, word)
            if word.isascii() and word.isdigit() and len(word) <= 12 and language in ONES:
                said += [same.get(w, w) for w in number_words(int(word), language)]
            elif word and word != "%":
                said += word.split()
    return said


def edit_distance(reference, heard):
    """Words substituted, left out and added to turn the reference into what was heard."""
    previous = list(range(len(heard) + 1))
    for i, ref in enumerate(reference, 1):
        current = [i]
        for j, word in enumerate(heard, 1):
            current.append(min(previous[j] + 1, current[j - 1] + 1,
                               previous[j - 1] + (ref != word)))
        previous = current
    return previous[-1]


def reference(recording):
    """What a recording says, from the `transcription` file beside it
    ("<s> words </s> (name)" a line), or None."""
    path = Path(recording)
    if path.stem in SAID:
        return SAID[path.stem]
    try:
        lines = (path.parent / "transcription").read_text().splitlines()
    except OSError:
        return None
    for line in lines:
        match = re.fullmatch(r"\s*(?:<s>)?(.*?)(?:</s>)?\s*\((\S+)\)\s*", line)
        if match and match.group(2) == path.stem:
            return match.group(1).strip()
    return None


def language_of(command):
    """The language a listener started with these arguments listens in."""
    return command[1] if len(command) > 1 and command[1] and not command[1].startswith("--") \
        else "es-AR"


def play_command(sink, recording):
    if recording.endswith(".raw"):  # the package's raw files: 16 kHz mono
        return ["paplay", "--raw", "--rate=16000", "--channels=1", "--format=s16le",
                "-d", sink, recording]
    return ["paplay", "-d", sink, recording]


class Screen:
    """Lines as they come; partials rewrite one line on a terminal."""

    def __init__(self, out):
        self.out = out
        self.tty = out.isatty()
        self.partial_shown = False

    def line(self, text):
        if self.partial_shown:
            self.out.write("\r\033[K")
            self.partial_shown = False
        self.out.write(text + "\n")
        self.out.flush()

    def partial(self, text):
        if not self.tty:
            return
        # Cut to the width: a line that wraps cannot be rewritten with \r.
        width = shutil.get_terminal_size().columns - 1
        self.out.write("\r" + text[:width] + "\033[K")
        self.out.flush()
        self.partial_shown = True


class Listener:
    """The listener's lines, read on a thread of their own, shown and tallied."""

    def __init__(self, command, screen):
        self.language = language_of(command)
        self.process = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        encoding="utf-8", errors="replace")
        self.screen = screen
        self.lines = queue.Queue()
        self.ended = False
        self.ready = False
        self.last_line = time.monotonic()
        self.finals, self.partials, self.pending = [], 0, False
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.process.stdout:
            self.lines.put(line.rstrip("\n"))
        self.lines.put(None)

    def take(self, timeout):
        """Shows the next line, if one comes within `timeout` seconds."""
        try:
            line = self.lines.get(timeout=timeout)
        except queue.Empty:
            return
        if line is None:
            self.ended = True
            return
        self.last_line = time.monotonic()
        try:
            message = json.loads(line)
        except ValueError:
            message = None
        if isinstance(message, dict) and isinstance(message.get("text"), str):
            if message.get("final") is True:
                self.finals.append(message["text"])
                self.pending = False
                self.screen.line("  " + line)
            else:
                self.partials += 1
                self.pending = True
                self.screen.partial("  " + line)
            return
        self.ready = self.ready or message == {"ready": True}
        self.screen.line("  " + line)

    def stop(self):
        try:
            self.process.stdin.write("stop\n")
            self.process.stdin.close()
        except OSError:  # it has gone already
            pass
        deadline = time.monotonic() + 5
        while not self.ended and time.monotonic() < deadline:
            self.take(0.1)
        try:
            return self.process.wait(timeout=max(0.1, deadline - time.monotonic()))
        except subprocess.TimeoutExpired:
            self.process.kill()
            return self.process.wait()


def listen_to(listener, sink, recording):
    """Plays one recording and waits for what it brings; the words it got wrong."""
    said = reference(recording)
    listener.screen.line(f"# {Path(recording).name}")
    listener.screen.line(f"  said: {said if said is not None else '(no reference)'}")
    listener.finals, listener.partials = [], 0
    player = subprocess.Popen(play_command(sink, recording))
    played = None
    try:
        while not listener.ended:
            now = time.monotonic()
            if played is None and player.poll() is not None:
                played = now
            if played is not None:
                quiet = now - max(listener.last_line, played)
                if (quiet >= QUIET_S and not listener.pending) or now - played >= LONGEST_S:
                    break
            listener.take(0.1)
    finally:
        if player.poll() is None:
            player.kill()
        player.wait()
    partials = f"{listener.partials} partial{'' if listener.partials == 1 else 's'}"
    if said is None:
        listener.screen.line(f"  {partials}")
        return 0, 0
    reference_words = words(said, listener.language)
    errors = edit_distance(reference_words, words(" ".join(listener.finals), listener.language))
    listener.screen.line(f"  {errors} of {len(reference_words)} words wrong; {partials}")
    return errors, len(reference_words)


def main(argv):
    if len(argv) < 4 or "--" not in argv:
        print(__doc__.strip())
        return 2
    split = argv.index("--")
    sink, command, recordings = argv[1], argv[2:split], argv[split + 1:]
    listener = Listener(command, Screen(sys.stdout))
    errors = total = 0
    try:
        deadline = time.monotonic() + 30
        while not listener.ready and not listener.ended and time.monotonic() < deadline:
            listener.take(0.1)
        for recording in recordings if listener.ready else []:
            if listener.ended:
                break
            wrong, count = listen_to(listener, sink, recording)
            errors, total = errors + wrong, total + count
        code = listener.stop()
    except KeyboardInterrupt:
        listener.process.kill()
        listener.process.wait()
        return 130
    listener.screen.line(f"# vn-speech exited with {code}")
    if total:
        listener.screen.line(f"# word error rate: {100 * errors / total:.1f} % "
                             f"({errors} of {total} words, {len(recordings)} recordings)")
    return code if code >= 0 else 128 - code


if __name__ == "__main__":
    sys.exit(main(sys.argv))
