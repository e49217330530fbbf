"""The library against the real listener on a private PulseAudio server."""
import pytest

from conftest import REAL
from private_pulse import PrivatePulse, unavailable
from vn_speech import Audio, Final, Listener, Ready, list_microphones


@pytest.fixture(scope="module")
def pulse():
    if why := unavailable():
        pytest.skip(why)
    server = PrivatePulse()
    yield server
    server.close()


def heard_go_forward(text: str) -> bool:
    # As said: the recogniser writes "Go forward 10 meters."
    plain = "".join(c for c in text.lower() if c.isalnum() or c.isspace())
    words = ["ten" if w == "10" else w for w in plain.split()]
    return sum(w in words for w in ("go", "forward", "ten", "meters")) >= 3 and len(words) <= 5


# The lighter English model, by its own tag: en-US is the multilingual model's.
LIGHT_ENGLISH = "en-x-moonshine"


def next_final(listener: Listener) -> Final:
    for event in listener:
        if isinstance(event, Final):
            return event
    raise AssertionError(f"no final before the end: {listener.wait()}")


def test_the_microphones_are_listed(pulse):
    mics = {m.uid: m for m in list_microphones(executable=REAL, env=pulse.env)}
    assert mics["mic_builtin"].name == "Built-in Microphone" and mics["mic_builtin"].default
    assert mics["mic_usb"].name == "USB Microphone" and not mics["mic_usb"].default


def test_a_sentence_is_transcribed_and_the_microphone_unplugged_and_back(pulse):
    with Listener(LIGHT_ENGLISH, "mic_usb", executable=REAL, env=pulse.env) as listener:
        assert [next(listener), next(listener)] == [Audio("ok"), Ready()]
        pulse.play("mic_usb")
        assert heard_go_forward(next_final(listener).text)
        pulse.unplug("mic_usb")
        assert [next(listener), next(listener)] == [Audio("lost"), Audio("ok")]
        pulse.plug("mic_usb")
        assert [next(listener), next(listener)] == [Audio("lost"), Audio("ok")]
        pulse.play("mic_usb")
        assert heard_go_forward(next_final(listener).text)
    assert listener.end is not None and listener.end.reason == "stopped"
