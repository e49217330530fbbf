"""Starting the listener again after an audio-capture end, blocking and asyncio."""
import asyncio
import time

import pytest

from conftest import SIM
from vn_speech import AsyncListener, End, Error, Listener, Partial, RestartPolicy, Restarting

LINE = '{"error":"audio-capture"}'
FAILED = Error("audio-capture", LINE)
ENDED = End(4, None, "audio-capture", "audio-capture", LINE)
FAILING = {"options": ["--sim-fail=audio-capture"], "executable": SIM}


def test_audio_capture_starts_it_again_up_to_the_bound_and_only_that_end_ends_it():
    begun = time.monotonic()
    listener = Listener("en-US", restart=RestartPolicy(2, delay=0.1), **FAILING)
    assert list(listener) == [FAILED, Restarting(1, 0.1, ENDED), FAILED, Restarting(2, 0.1, ENDED),
                              FAILED]
    assert listener.wait(timeout=10) == ENDED
    assert time.monotonic() - begun >= 0.2, "the delays were kept"
    # Another failure is not restarted.
    other = Listener("en-US", options=["--sim-fail=not-allowed"], executable=SIM,
                     restart=RestartPolicy(2))
    assert len(list(other)) == 1 and other.wait(timeout=10).reason == "not-allowed"
    for attempts, delay in [(-1, 1.0), (1.5, 1.0), (True, 1.0), (1, float("nan")), (1, -1.0)]:
        with pytest.raises(ValueError):
            RestartPolicy(attempts, delay)  # type: ignore[arg-type]


def test_a_later_start_that_succeeds_runs_with_the_same_arguments_until_stop(tmp_path):
    flaky = tmp_path / "vn-speech"
    flaky.write_text(f"""#!/bin/sh
echo "$*" >> '{tmp_path}/starts'
[ "$(wc -l < '{tmp_path}/starts')" -gt 2 ] && exec '{SIM}' "$@"
echo '{LINE}'
exit 4
""")
    flaky.chmod(0o755)
    with Listener("en-US", "sim-builtin", ["--sim-speaks"], executable=flaky,
                  restart=RestartPolicy(3, delay=0.01)) as listener:
        attempts = []
        for event in listener:
            if isinstance(event, Restarting):
                attempts.append(event.attempt)
            if isinstance(event, Partial):
                break
        assert listener.stop().reason == "stopped"
    assert attempts == [1, 2]
    assert (tmp_path / "starts").read_text().splitlines() == ["en-US sim-builtin --sim-speaks --final-on-stop"] * 3


def test_stop_while_a_restart_waits_ends_it_at_once_as_stopped():
    stopped = End(None, None, "stopped", "audio-capture", LINE)
    listener = Listener("en-US", restart=RestartPolicy(5, delay=60), **FAILING)
    assert [next(listener), next(listener)] == [FAILED, Restarting(1, 60, ENDED)]
    assert listener.stop(timeout=5) == stopped
    assert list(listener) == []

    async def main():
        failing = await AsyncListener.start("en-US", restart=RestartPolicy(1, delay=0), **FAILING)
        assert [e async for e in failing] == [FAILED, Restarting(1, 0, ENDED), FAILED]
        assert await failing.wait() == ENDED
        waiting = await AsyncListener.start("en-US", restart=RestartPolicy(5, delay=60), **FAILING)
        assert [await anext(waiting), await anext(waiting)] == [FAILED, Restarting(1, 60, ENDED)]
        assert await waiting.stop(timeout=5) == stopped

    asyncio.run(asyncio.wait_for(main(), 10))
