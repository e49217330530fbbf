"""Runs the vn-speech listener as a child process: its lines as events, its exit
code as an end with its reason, and a stop that never hangs."""
from ._async import AsyncListener, list_microphones_async
from ._protocol import (Audio, End, EndReason, Error, Event, Final, Language, Mic, Microphone,
                        Partial, Ready, RestartPolicy, Restarting, Speech, SpeechState, find_executable,
                        parse_line)
from ._sync import Listener, list_microphones

__all__ = [
    "AsyncListener", "Audio", "End", "EndReason", "Error", "Event", "Final", "Language", "Listener",
    "Mic", "Microphone", "Partial", "Ready", "RestartPolicy", "Restarting", "Speech",
    "SpeechState", "find_executable",
    "list_microphones", "list_microphones_async", "parse_line",
]
__version__ = "0.1.0"
