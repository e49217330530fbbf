"""The listener with a plain blocking iterator."""
from __future__ import annotations

import os
import queue
import subprocess
import threading
import time
from typing import Iterator, Mapping, Sequence

from ._protocol import (End, Event, Microphone, Output, RestartPolicy, arguments, find_executable,
                        parse_mics)


class Listener(Output):
    """Runs vn-speech; iterating gives its events until its output ends.

    A thread reads the output all along, so the listener never waits on a host
    that stopped iterating, and stop() always ends it: "stop", a wait of at most
    `stop_timeout` seconds, then a kill. With `restart`, an end with
    audio-capture starts it again (a Restarting event) and the iteration goes on
    until the last end. As a context manager it stops on exit."""

    def __init__(self, language: str, mic: str = "", options: Sequence[str] = (), *,
                 executable: str | os.PathLike[str] | None = None, stop_timeout: float = 2.0,
                 env: Mapping[str, str] | None = None, restart: RestartPolicy | None = None,
                 final_on_stop: bool = True, speech_events: bool = False) -> None:
        self.stop_timeout = stop_timeout
        self._restart = restart
        self._args = arguments(executable, env, language, mic, options, final_on_stop,
                               speech_events)
        self._env = env
        self._stopping = threading.Event()
        self._failure: OSError | None = None
        self._proc = self._spawn()
        self._events: queue.SimpleQueue[Event | None] = queue.SimpleQueue()
        self._finished = False
        self._reader = threading.Thread(target=self._read, name="vn-speech reader", daemon=True)
        self._reader.start()

    def _spawn(self) -> subprocess.Popen[bytes]:
        # A session of its own: Ctrl-C reaches the host, which then says "stop",
        # rather than killing the listener mid-utterance.
        return subprocess.Popen(self._args, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                stderr=subprocess.DEVNULL, env=self._env, start_new_session=True)

    @property
    def pid(self) -> int:
        return self._proc.pid

    def __iter__(self) -> Iterator[Event]:
        return self

    def __next__(self) -> Event:
        if self._finished:
            raise StopIteration
        event = self._events.get()
        if event is None:
            self._finished = True
            raise StopIteration
        return event

    def wait(self, timeout: float | None = None) -> End:
        """Waits for the end (subprocess.TimeoutExpired after `timeout`); raises
        the OSError of a restart that could not start the executable."""
        # Polled: a blocking wait holds a lock, so a stop() from a signal handler
        # that interrupted it would wait on that lock for ever.
        deadline = None if timeout is None else time.monotonic() + timeout
        while self._reader.is_alive():
            if deadline is not None and time.monotonic() >= deadline:
                raise subprocess.TimeoutExpired(self._args, timeout or 0)
            time.sleep(0.01)
        if self._failure:
            raise self._failure
        assert self._end is not None
        return self._end

    def stop(self, timeout: float | None = None) -> End:
        """Says "stop" and waits for the end; kills after the wait. Unless
        final_on_stop was False, the utterance in progress ends with its Final
        first."""
        self._stopping.set()  # before the process is read: the reader looks again after a restart
        self._tell_stop(self._proc)
        try:
            return self.wait(self.stop_timeout if timeout is None else timeout)
        except subprocess.TimeoutExpired:
            self._proc.kill()
            return self.wait()

    def __enter__(self) -> Listener:
        return self

    def __exit__(self, *_exc: object) -> None:
        self.stop()

    @staticmethod
    def _tell_stop(proc: subprocess.Popen[bytes]) -> None:
        try:
            assert proc.stdin is not None
            proc.stdin.write(b"stop\n")
            proc.stdin.close()
        except (OSError, ValueError):
            pass  # it has ended already, or was told before

    def _read(self) -> None:
        try:
            while True:
                proc = self._proc
                assert proc.stdout is not None
                with proc.stdout:
                    for raw in proc.stdout:
                        if event := self._event(raw):
                            self._events.put(event)
                restarting = self._run_ended(proc.wait(), self._stopping.is_set())
                if restarting is None:
                    return
                self._events.put(restarting)
                if self._stopping.wait(restarting.delay):
                    self._stopped_waiting(restarting)
                    return
                self._proc = self._spawn()
                if self._stopping.is_set():
                    self._tell_stop(self._proc)
        except OSError as err:
            self._failure = err
        finally:
            self._events.put(None)  # whatever happened, the iteration ends


def list_microphones(*, executable: str | os.PathLike[str] | None = None,
                     env: Mapping[str, str] | None = None, timeout: float = 10.0) -> list[Microphone]:
    """The microphones as `vn-speech --list` prints them, the default marked."""
    done = subprocess.run([find_executable(executable, env), "--list"], stdin=subprocess.DEVNULL,
                          stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env,
                          timeout=timeout, check=False)
    mics = parse_mics(done.stdout)
    if mics is None:
        raise RuntimeError(f"vn-speech --list printed no list (exit {done.returncode})")
    return mics
