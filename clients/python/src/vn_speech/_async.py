"""The listener for asyncio."""
from __future__ import annotations

import asyncio
import os
import subprocess
from typing import Awaitable, Callable, Mapping, Sequence

from ._protocol import (End, Event, Microphone, Output, RestartPolicy, arguments, find_executable,
                        parse_mics)


class AsyncListener(Output):
    """Runs vn-speech; `async for` gives its events until its output ends. Made
    by `await AsyncListener.start(...)`; as an async context manager it stops on
    exit. A task reads the output all along, as the blocking Listener's thread
    does, and restarts it as the blocking Listener does."""

    def __init__(self, proc: asyncio.subprocess.Process, stop_timeout: float,
                 spawn: Callable[[], Awaitable[asyncio.subprocess.Process]],
                 restart: RestartPolicy | None) -> None:
        self.stop_timeout = stop_timeout
        self._proc = proc
        self._spawn = spawn
        self._restart = restart
        self._stopping = asyncio.Event()
        self._events: asyncio.Queue[Event | None] = asyncio.Queue()
        self._finished = False
        self._reader = asyncio.create_task(self._read())

    @classmethod
    async def start(cls, language: str, mic: str = "", options: Sequence[str] = (), *,
                    executable: str | os.PathLike[str] | None = None, stop_timeout: float = 2.0,
                    env: Mapping[str, str] | None = None, restart: RestartPolicy | None = None,
                    final_on_stop: bool = True, speech_events: bool = False) -> AsyncListener:
        args = arguments(executable, env, language, mic, options, final_on_stop, speech_events)

        def spawn() -> Awaitable[asyncio.subprocess.Process]:
            return asyncio.create_subprocess_exec(
                *args, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                env=env, start_new_session=True)

        return cls(await spawn(), stop_timeout, spawn, restart)

    @property
    def pid(self) -> int:
        return self._proc.pid

    def __aiter__(self) -> AsyncListener:
        return self

    async def __anext__(self) -> Event:
        if self._finished:
            raise StopAsyncIteration
        event = await self._events.get()
        if event is None:
            self._finished = True
            raise StopAsyncIteration
        return event

    async def wait(self) -> End:
        """Waits for the end; raises the OSError of a restart that could not
        start the executable."""
        await self._reader
        assert self._end is not None
        return self._end

    async def stop(self, timeout: float | None = None) -> End:
        """Says "stop" and waits for the end; kills after the wait. Unless
        final_on_stop was False, the utterance in progress ends with its Final
        first."""
        self._stopping.set()
        self._tell_stop(self._proc)
        try:
            return await asyncio.wait_for(asyncio.shield(self.wait()),
                                          self.stop_timeout if timeout is None else timeout)
        except TimeoutError:
            self._proc.kill()
            return await self.wait()

    async def __aenter__(self) -> AsyncListener:
        return self

    async def __aexit__(self, *_exc: object) -> None:
        await self.stop()

    @staticmethod
    def _tell_stop(proc: asyncio.subprocess.Process) -> None:
        stdin = proc.stdin
        if stdin is not None and not stdin.is_closing():
            try:
                stdin.write(b"stop\n")
                stdin.close()
            except OSError:
                pass  # it has ended already

    async def _read(self) -> None:
        try:
            while True:
                await self._read_run(self._proc)
                restarting = self._run_ended(await self._proc.wait(), self._stopping.is_set())
                if restarting is None:
                    return
                self._events.put_nowait(restarting)
                try:
                    await asyncio.wait_for(self._stopping.wait(), restarting.delay)
                    self._stopped_waiting(restarting)
                    return
                except TimeoutError:
                    pass
                self._proc = await self._spawn()
                if self._stopping.is_set():
                    self._tell_stop(self._proc)
        finally:
            self._events.put_nowait(None)

    async def _read_run(self, proc: asyncio.subprocess.Process) -> None:
        stdout = proc.stdout
        assert stdout is not None
        rest = b""
        while chunk := await stdout.read(65536):
            *lines, rest = (rest + chunk).split(b"\n")
            for raw in lines:
                if event := self._event(raw):
                    self._events.put_nowait(event)
        if rest and (event := self._event(rest)):
            self._events.put_nowait(event)


async def list_microphones_async(*, executable: str | os.PathLike[str] | None = None,
                                 env: Mapping[str, str] | None = None) -> list[Microphone]:
    proc = await asyncio.create_subprocess_exec(
        find_executable(executable, env), "--list", stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
        stderr=subprocess.DEVNULL, env=env)
    out, _ = await proc.communicate()
    mics = parse_mics(out)
    if mics is None:
        raise RuntimeError(f"vn-speech --list printed no list (exit {proc.returncode})")
    return mics
