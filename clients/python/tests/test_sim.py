"""The library against the listener on the simulated machine, blocking and asyncio."""
import asyncio
import json
import os
import signal
import subprocess
import sys
import time

import pytest

from conftest import SIM
from vn_speech import (AsyncListener, Audio, End, Error, Final, Listener, Microphone, Partial, Ready,
                       Speech, list_microphones, list_microphones_async)

STOPPED = End(0, None, "stopped")
FAILURES = [("not-allowed", 3), ("language-not-supported", 2), ("audio-capture", 4)]


def test_talk_comes_as_partials_and_finals_and_stop_ends_it():
    with Listener("en-US", options=["--sim-sentences"], executable=SIM) as listener:
        assert next(listener) == Audio("ok")
        assert next(listener) == Ready()
        seen = []
        for event in listener:
            seen.append(event)
            if isinstance(event, Final):
                break
        assert isinstance(seen[0], Partial) and seen[-1].text.startswith("word ")
        assert listener.stop() == STOPPED
    assert listener.end == STOPPED


@pytest.mark.parametrize("final_on_stop", [True, False])
def test_stop_keeps_the_sentence_in_progress_unless_told_not_to(final_on_stop):
    # The simulated talker never pauses: only the end of its audio makes its words
    # final. Ctrl-C in the example is such a stop.
    listener = Listener("en-US", options=["--sim-speaks"], executable=SIM,
                        final_on_stop=final_on_stop)
    events = []
    for event in listener:
        events.append(event)
        if isinstance(event, Partial):
            break
    assert listener.stop() == STOPPED
    events += list(listener)
    partials = [e for e in events if isinstance(e, Partial)]
    finals = [e for e in events if isinstance(e, Final)]
    assert finals == ([Final(partials[-1].text)] if final_on_stop else [])
    if final_on_stop:
        assert events[-1] == finals[0]


def test_speech_events_come_around_each_utterances_text():
    with Listener("en-US", options=["--sim-sentences"], executable=SIM,
                  speech_events=True) as listener:
        events = []
        for event in listener:
            events.append(event)
            if sum(isinstance(e, Final) for e in events) == 3:
                break
    speaking = False
    for event in events:
        if isinstance(event, Speech):
            assert event.state == ("ended" if speaking else "started")
            speaking = event.state == "started"
        assert not isinstance(event, Partial) or speaking
        assert not isinstance(event, Final) or not speaking
    assert sum(isinstance(e, Speech) for e in events) == 6


@pytest.mark.parametrize("fail, code", FAILURES)
def test_each_way_start_up_fails_ends_with_its_reason_and_error_line(fail, code):
    line = json.dumps({"error": fail}, separators=(",", ":"))
    listener = Listener("en-US", options=[f"--sim-fail={fail}"], executable=SIM)
    assert list(listener) == [Error(fail, line)]
    assert listener.wait(timeout=10) == End(code, None, fail, fail, line)


def test_a_signal_is_the_ends_reason():
    listener = Listener("en-US", executable=SIM)
    assert [next(listener), next(listener)] == [Audio("ok"), Ready()]
    os.kill(listener.pid, signal.SIGTERM)
    assert listener.wait(timeout=10) == End(None, "SIGTERM", "signal")


def test_stop_ends_a_listener_whose_events_nobody_reads():
    # Talk fills a pipe in well under the pause: only the reader keeps it moving.
    listener = Listener("en-US", options=["--sim-speaks"], executable=SIM)
    time.sleep(1)
    begun = time.monotonic()
    assert listener.stop() == STOPPED
    assert time.monotonic() - begun < 1.5


def test_microphones_are_listed_and_the_executable_found_on_path(tmp_path):
    mics = [Microphone("sim-builtin", "Micrófono integrado", True)]
    assert list_microphones(executable=SIM) == mics
    os.symlink(SIM, tmp_path / "vn-speech")
    assert list_microphones(env={**os.environ, "PATH": str(tmp_path)}) == mics


def test_asyncio_talk_failure_and_list():
    async def main():
        async with await AsyncListener.start("en-US", options=["--sim-sentences"],
                                             executable=SIM) as listener:
            events = []
            async for event in listener:
                events.append(event)
                if isinstance(event, Final):
                    break
            assert events[:2] == [Audio("ok"), Ready()]
            assert await listener.stop() == STOPPED
        failed = await AsyncListener.start("en-US", options=["--sim-fail=not-allowed"],
                                           executable=SIM)
        assert [e async for e in failed] == [Error("not-allowed", '{"error":"not-allowed"}')]
        assert (await failed.wait()).reason == "not-allowed"
        talking = await AsyncListener.start("en-US", options=["--sim-speaks"], executable=SIM)
        await asyncio.sleep(0.5)  # nobody reads
        assert await talking.stop() == STOPPED
        assert (await list_microphones_async(executable=SIM))[0].uid == "sim-builtin"

    asyncio.run(main())


def test_a_host_that_dies_leaves_no_listener_behind():
    # The listener is in a session of its own, so nothing but end of input ends it.
    host = subprocess.Popen(
        [sys.executable, "-c", "import sys, time, vn_speech\n"
         f"listener = vn_speech.Listener('en-US', executable={SIM!r})\n"
         "print(listener.pid, flush=True)\ntime.sleep(60)"],
        stdout=subprocess.PIPE, text=True)
    pid = int(host.stdout.readline())
    host.kill()
    host.wait()
    deadline = time.monotonic() + 5
    while alive(pid):
        assert time.monotonic() < deadline, "the listener outlived its host"
        time.sleep(0.05)


def alive(pid: int) -> bool:
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"  # a zombie has ended
    except FileNotFoundError:
        return False


def test_ctrl_c_while_the_host_waits_stops_the_listener():
    # The handler's stop() interrupts the host's own wait() for the end.
    host = subprocess.Popen(
        [sys.executable, "-c", "import signal, vn_speech\n"
         f"listener = vn_speech.Listener('en-US', executable={SIM!r})\n"
         "signal.signal(signal.SIGINT, lambda *_: listener.stop())\n"
         "next(listener); next(listener); print('ready', flush=True)\n"
         "print(listener.wait().reason)"],
        stdout=subprocess.PIPE, text=True)
    assert host.stdout.readline() == "ready\n"
    time.sleep(0.2)  # into wait()
    host.send_signal(signal.SIGINT)
    assert host.communicate(timeout=10)[0] == "stopped\n"
