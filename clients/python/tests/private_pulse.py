"""A PulseAudio server of the test's own (its own runtime folder, nothing shared)
with two microphones, each a remap of a null sink's monitor that recordings are
played into: "mic_builtin" (built in, the default) and "mic_usb"."""
from __future__ import annotations

import os
import shutil
import subprocess
import tempfile
import time

GO_FORWARD = "/usr/share/pocketsphinx/test/data/goforward.raw"  # "go forward ten meters"

MICS = {
    "mic_builtin": ("feed_builtin", "device.description='Built-in Microphone' device.class=sound "
                    "device.bus=pci device.form_factor=internal"),
    "mic_usb": ("feed_usb", "device.description='USB Microphone' device.class=sound device.bus=usb"),
}


def unavailable() -> str:
    for tool in ("pulseaudio", "pactl", "parec", "paplay"):
        if shutil.which(tool) is None:
            return f"{tool} is not installed"
    if not os.path.exists(GO_FORWARD):
        return "pocketsphinx-testdata is not installed"
    return ""


class PrivatePulse:
    def __init__(self) -> None:
        self.dir = tempfile.mkdtemp(prefix="vn-speech-pulse-")
        self.env = {k: v for k, v in os.environ.items() if k not in ("PULSE_SERVER", "PIPEWIRE_REMOTE")}
        for key, sub in [("XDG_RUNTIME_DIR", ""), ("PULSE_RUNTIME_PATH", ""), ("PULSE_STATE_PATH", ""),
                         ("HOME", "/home"), ("XDG_CONFIG_HOME", "/config"), ("XDG_STATE_HOME", "/state")]:
            self.env[key] = self.dir + sub
        script = [f"load-module module-native-protocol-unix auth-anonymous=1 socket={self.dir}/native"]
        for mic, (feed, _) in MICS.items():
            script.append(f"load-module module-null-sink sink_name={feed}")
            script.append("load-module module-remap-source " + self._remap(mic))
        script.append("set-default-source mic_builtin")
        with open(f"{self.dir}/server.pa", "w") as f:
            f.write("\n".join(script) + "\n")
        self._log = open(f"{self.dir}/pulseaudio.log", "w")
        self._children: list[subprocess.Popen] = []
        self._server = self._spawn(["pulseaudio", "-n", "-F", f"{self.dir}/server.pa", "--daemonize=no",
                                    "--exit-idle-time=-1", "--use-pid-file=no", "--disable-shm=yes",
                                    "--log-target=stderr", "--log-level=error"])
        self.env["PULSE_SERVER"] = f"unix:{self.dir}/native"
        deadline = time.monotonic() + 20
        while self.pactl("info") != 0:
            if time.monotonic() > deadline:
                self.close()
                raise RuntimeError("the private PulseAudio did not start")
            time.sleep(0.1)
        # A new client gets its first audio almost 2 s late unless something already
        # records each feed with low latency; and the first recording of a remap
        # starts late once, so each is read until its first byte here.
        for feed, _ in MICS.values():
            self._spawn(["parec", "--latency-msec=10", "-d", f"{feed}.monitor", "--raw"])
        for mic in MICS:
            subprocess.run(f"parec --latency-msec=20 --raw -d {mic} | head -c 1", shell=True,
                           env=self.env, stdout=subprocess.DEVNULL, stderr=self._log, timeout=20)

    @staticmethod
    def _remap(mic: str) -> str:
        feed, props = MICS[mic]
        return f'source_name={mic} master={feed}.monitor source_properties="{props}"'

    def _spawn(self, argv: list[str]) -> subprocess.Popen:
        child = subprocess.Popen(argv, env=self.env, stdin=subprocess.DEVNULL,
                                 stdout=subprocess.DEVNULL, stderr=self._log)
        self._children.append(child)
        return child

    def pactl(self, *args: str) -> int:
        return subprocess.run(["pactl", *args], env=self.env, stdin=subprocess.DEVNULL,
                              stdout=subprocess.DEVNULL, stderr=self._log).returncode

    def play(self, mic: str, raw: str = GO_FORWARD) -> None:
        """Plays a 16 kHz mono recording into the microphone; returns when it ends."""
        subprocess.run(["paplay", "--raw", "--rate=16000", "--channels=1", "--format=s16le",
                        "-d", MICS[mic][0], raw], env=self.env, stderr=self._log, check=True,
                       timeout=30)

    def unplug(self, mic: str) -> None:
        """Unloads the microphone's module, as pulling it out would."""
        out = subprocess.run(["pactl", "list", "short", "modules"], env=self.env, text=True,
                             stdout=subprocess.PIPE, stderr=self._log).stdout
        for line in out.splitlines():
            if f"source_name={mic} " in line:
                subprocess.run(["pactl", "unload-module", line.split("\t")[0]], env=self.env,
                               stderr=self._log, check=True)
                return
        raise LookupError(mic)

    def plug(self, mic: str) -> None:
        subprocess.run(["pactl", "load-module", "module-remap-source", self._remap(mic)],
                       env=self.env, stdout=subprocess.DEVNULL, stderr=self._log, check=True)

    def close(self) -> None:
        for child in reversed(self._children):
            child.kill()
            child.wait()
        self._log.close()
        shutil.rmtree(self.dir, ignore_errors=True)
