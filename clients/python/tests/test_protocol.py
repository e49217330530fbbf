"""The lines as the listener may write them, parsed and through a stand-in."""
import json
import os
import shutil
import subprocess
import sys
import time
from pathlib import Path

import pytest

import vn_speech
from conftest import SIM
from vn_speech import (Audio, End, Error, Final, Language, Listener, Mic, Partial, Ready, Speech,
                       parse_line)


@pytest.mark.parametrize("line, event", [
    ('{"ready":true}', Ready()),
    ('{"audio":"lost"}', Audio("lost")),
    ('{"speech":"started"}', Speech("started")),
    ('{"at":1,"speech":"ended"}', Speech("ended")),
    ('{"final":false,"text":"go"}', Partial("go")),
    ('{"text":"go forward","final":true,"confidence":0.5}', Final("go forward")),
    ('{"language":"en-US"}', Language("en-US")),
    ('{"mic":{"name":"USB","uid":"mic_usb","x":1}}', Mic("mic_usb", "USB")),
    ('{"error":"not-allowed"}', Error("not-allowed", '{"error":"not-allowed"}')),
    ('{"volume":3}', None),
])
def test_each_kind_of_line_keys_in_any_order_unknown_keys_ignored(line, event):
    assert parse_line(line) == event


@pytest.mark.parametrize("line", [
    "hello", '{"text":', "[1,2]", "null", '{"audio":"loud"}', '{"speech":1}', '{"text":3}', '{"mic":"x"}',
    pytest.param("[" * 100000 + "]" * 100000, id="nested-too-deep")])
def test_a_line_that_is_not_a_message_is_an_error_event(line):
    assert parse_line(line) == Error("invalid-line", line)


def test_lines_cut_between_writes_are_put_together(fake):
    chunks = ['{"audio":"o', 'k"}\n{"ready":tr', 'ue}\nnot json\n{"text":"h\u00e9',
              'llo","final":true}\r\n\udcff\n', '{"error":"audio-capture"}']
    listener = Listener("en-US", **fake(FAKE_CHUNKS=json.dumps(chunks), FAKE_EXIT="4"))
    assert list(listener) == [
        Audio("ok"), Ready(), Error("invalid-line", "not json"), Final("h\u00e9llo"),
        Error("invalid-line", "\ufffd"),  # not UTF-8
        Error("audio-capture", '{"error":"audio-capture"}')]
    assert listener.wait() == End(4, None, "audio-capture", "audio-capture",
                                  '{"error":"audio-capture"}')


def test_stop_kills_a_listener_that_does_not_end_within_the_wait(fake):
    listener = Listener("en-US", **fake(FAKE_CHUNKS='["{\\"ready\\":true}\\n"]', FAKE_WAIT="forever"))
    assert next(listener) == Ready()
    begun = time.monotonic()
    assert listener.stop(timeout=0.3) == End(None, "SIGKILL", "signal")
    assert time.monotonic() - begun < 2
    assert list(listener) == []


def test_the_executable_beside_the_package_comes_before_path(tmp_path):
    package = Path(vn_speech.__file__).parent
    copy = tmp_path / "vn_speech"
    shutil.copytree(package, copy, ignore=shutil.ignore_patterns("__pycache__"))
    (copy / "vn-speech").symlink_to(SIM)
    found = subprocess.run(
        [sys.executable, "-c", "import vn_speech; print(vn_speech.find_executable())"],
        cwd=tmp_path, env={**os.environ, "PATH": "/nonexistent"}, text=True,
        stdout=subprocess.PIPE, check=True).stdout
    assert found == f"{copy / 'vn-speech'}\n"
    assert vn_speech.find_executable("/x/vn-speech") == "/x/vn-speech"


def test_an_executable_that_cannot_be_started_raises():
    with pytest.raises(FileNotFoundError):
        Listener("en-US", executable="/nonexistent/vn-speech")
