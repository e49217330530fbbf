"""The listener's lines as events, and its exit code as an end."""
from __future__ import annotations

import json
import math
import os
import shutil
import signal
from dataclasses import dataclass, replace
from pathlib import Path
from typing import Literal, Mapping, Sequence

AudioState = Literal["ok", "silent", "lost"]
SpeechState = Literal["started", "ended"]


@dataclass(frozen=True)
class Ready:
    pass


@dataclass(frozen=True)
class Audio:
    state: AudioState


@dataclass(frozen=True)
class Speech:
    """With speech_events: the user's voice began ("started", before that
    utterance's first Partial) or stopped ("ended", before its Final)."""

    state: SpeechState


@dataclass(frozen=True)
class Partial:
    text: str


@dataclass(frozen=True)
class Final:
    text: str


@dataclass(frozen=True)
class Language:
    language: str


@dataclass(frozen=True)
class Mic:
    uid: str
    name: str


@dataclass(frozen=True)
class Error:
    """The listener's error line (`error` is its reason, e.g. "audio-capture"), or
    a line that is not one of its messages (`error` is "invalid-line")."""

    error: str
    line: str


@dataclass(frozen=True)
class Restarting:
    """The listener ended with audio-capture (`end`) and starts again after
    `delay` seconds; `attempt` counts from 1."""

    attempt: int
    delay: float
    end: End


Event = Ready | Audio | Speech | Partial | Final | Language | Mic | Error | Restarting

EndReason = Literal["stopped", "language-not-supported", "not-allowed", "audio-capture", "signal",
                    "unknown"]

_REASONS: dict[int, EndReason] = {
    0: "stopped",
    2: "language-not-supported",
    3: "not-allowed",
    4: "audio-capture",
}


@dataclass(frozen=True)
class End:
    """How the listener ended: `code` is None when a signal ended it, or when
    stop() came while a restart waited."""

    code: int | None
    signal: str | None
    reason: EndReason
    error: str | None = None  # the last error line's reason, when there was one
    error_line: str | None = None


@dataclass(frozen=True)
class RestartPolicy:
    """Starts the listener again with the same arguments after it ends with
    audio-capture: at most `attempts` times, each `delay` seconds after the end."""

    attempts: int
    delay: float = 1.0

    def __post_init__(self) -> None:
        whole = isinstance(self.attempts, int) and not isinstance(self.attempts, bool)
        if not whole or self.attempts < 0:
            raise ValueError("RestartPolicy.attempts: a whole number from 0")
        if not math.isfinite(self.delay) or self.delay < 0:
            raise ValueError("RestartPolicy.delay: a number of seconds from 0")


@dataclass(frozen=True)
class Microphone:
    uid: str
    name: str
    default: bool


def end_of(returncode: int, last_error: Error | None) -> End:
    error = last_error.error if last_error else None
    line = last_error.line if last_error else None
    if returncode >= 0:
        return End(returncode, None, _REASONS.get(returncode, "unknown"), error, line)
    try:
        name = signal.Signals(-returncode).name
    except ValueError:
        name = str(-returncode)
    return End(None, name, "signal", error, line)


def parse_line(line: str) -> Event | None:
    """One line as an event; None for a message of no known kind (unknown keys
    are ignored)."""
    invalid = Error("invalid-line", line)
    try:
        msg = json.loads(line)
    except (ValueError, RecursionError):  # RecursionError: nested too deep
        return invalid
    if not isinstance(msg, dict):
        return invalid
    if "text" in msg:
        text = msg["text"]
        if not isinstance(text, str):
            return invalid
        return Final(text) if msg.get("final") is True else Partial(text)
    if "ready" in msg:
        return Ready()
    if "speech" in msg:
        state = msg["speech"]
        return Speech(state) if state in ("started", "ended") else invalid
    if "audio" in msg:
        state = msg["audio"]
        return Audio(state) if state in ("ok", "silent", "lost") else invalid
    if "error" in msg:
        return Error(msg["error"], line) if isinstance(msg["error"], str) else invalid
    if "language" in msg:
        lang = msg["language"]
        return Language(lang) if isinstance(lang, str) else invalid
    if "mic" in msg:
        mic = msg["mic"]
        if not isinstance(mic, dict) or not isinstance(mic.get("uid"), str):
            return invalid
        name = mic.get("name")
        return Mic(mic["uid"], name if isinstance(name, str) else "")
    return None


def decode(raw: bytes) -> str:
    """A line as read, without its line ending; bytes that are not UTF-8 make it
    an invalid line rather than an exception."""
    return raw.rstrip(b"\n").removesuffix(b"\r").decode("utf-8", errors="replace")


def parse_mics(out: bytes) -> list[Microphone] | None:
    for raw in out.splitlines():
        try:
            msg = json.loads(raw)
        except ValueError:
            continue
        if isinstance(msg, dict) and isinstance(msg.get("mics"), list):
            return [Microphone(str(m.get("uid", "")), str(m.get("name", "")), m.get("default") is True)
                    for m in msg["mics"] if isinstance(m, dict)]
    return None


def find_executable(explicit: str | os.PathLike[str] | None = None,
                    env: Mapping[str, str] | None = None) -> str:
    """The path given, else "vn-speech" beside this package, else on the PATH
    of `env` (of this process by default)."""
    if explicit:
        return os.fspath(explicit)
    beside = Path(__file__).resolve().parent / "vn-speech"
    if os.access(beside, os.X_OK):
        return str(beside)
    found = shutil.which("vn-speech", path=(env or os.environ).get("PATH"))
    if found is None:
        raise FileNotFoundError("vn-speech: not beside the package nor on PATH")
    return found


def arguments(executable: str | os.PathLike[str] | None, env: Mapping[str, str] | None,
              language: str, mic: str, options: Sequence[str], final_on_stop: bool = True,
              speech_events: bool = False) -> list[str]:
    """The command line; a listener that does not know an option ignores it."""
    args = [find_executable(executable, env), language, mic, *options]
    if final_on_stop and "--final-on-stop" not in args:
        args.append("--final-on-stop")
    if speech_events and "--speech-events" not in args:
        args.append("--speech-events")
    return args


class Output:
    """What both listeners keep of the output: the events parsed from its lines,
    the last error line, and the end once seen; and whether an end is restarted."""

    _end: End | None = None
    _last_error: Error | None = None
    _restart: RestartPolicy | None = None
    _attempt = 0

    @property
    def end(self) -> End | None:
        """How it ended, once wait() or stop() has seen it end."""
        return self._end

    def _event(self, raw: bytes) -> Event | None:
        event = parse_line(decode(raw))
        if isinstance(event, Error) and event.error != "invalid-line":
            self._last_error = event
        return event

    def _run_ended(self, returncode: int, stopping: bool) -> Restarting | None:
        """The end of one run: a Restarting when the policy starts it again,
        else None with the end kept as the listener's."""
        end = end_of(returncode, self._last_error)
        self._last_error = None
        policy = self._restart
        if (policy is None or stopping or end.reason != "audio-capture"
                or self._attempt >= policy.attempts):
            self._end = end
            return None
        self._attempt += 1
        return Restarting(self._attempt, policy.delay, end)

    def _stopped_waiting(self, restarting: Restarting) -> None:
        self._end = replace(restarting.end, code=None, signal=None, reason="stopped")
