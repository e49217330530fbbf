import os
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[3]
SIM = os.environ.get("VN_SPEECH_SIM", str(ROOT / "build/default/tests/vn-speech-sim"))
REAL = os.environ.get("VN_SPEECH", str(ROOT / "build/default/vn-speech"))
FAKE = Path(__file__).with_name("fake_listener.py")


@pytest.fixture
def fake():
    """The stand-in listener, told what to write through its environment."""

    def with_env(**vars: str) -> dict:
        return {"executable": FAKE, "env": {**os.environ, **vars}}

    return with_env
