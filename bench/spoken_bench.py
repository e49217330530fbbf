#!/usr/bin/env python3
"""Word error rate, timing and memory of the listener through a virtual
microphone: starts a private PulseAudio with one (as scripts/demo.sh does),
plays recordings into it and times the listener's lines.

  spoken_bench.py LISTENER [--voices=es-419,es,es-419+f3] [--english=en-x-moonshine,en-US]

Spanish: the sentences of scripts/demo-es.txt, read by espeak-ng in each voice,
to the listener with no language (es-AR). English: the LibriVox readings and the
tests' sentence of pocketsphinx-testdata, to the listener with each English tag
(en-x-moonshine is Moonshine, en-US Parakeet). Words compare by the one rule
(scripts/demo_listen.py). Per run: the word error rate, the medians of speech
onset -> first partial and speech end -> last final (the ends found in the
recording itself; the time counts from when paplay is started, so paplay's own
start and the server's latency are in it), and the listener's peak resident
memory (VmHWM).
"""
import array
import os
import queue
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import wave
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "scripts"))
import demo_listen as demo  # noqa: E402

DATA = Path("/usr/share/pocketsphinx/test/data")
QUIET_S, LONGEST_S = 1.5, 10.0


def samples(recording):
    """The recording's 16-bit mono samples and their rate."""
    if recording.endswith(".raw"):
        return array.array("h", Path(recording).read_bytes()), 16000
    with wave.open(recording) as w:
        data = array.array("h", w.readframes(w.getnframes()))
        return data[::w.getnchannels()], w.getframerate()


def speech_span(recording):
    """Seconds from the start to the first and past the last 10 ms over -40 dBFS."""
    data, rate = samples(recording)
    frame = rate // 100
    loud = [i for i in range(0, len(data) - frame, frame)
            if max(abs(s) for s in data[i:i + frame]) > 32768 * 0.01]
    return loud[0] / rate, (loud[-1] + frame) / rate


def start_server(folder):
    mic = ("source_name=demo_mic master=feed.monitor source_properties=\"device.description="
           "'Demo Microphone' device.class=sound device.bus=pci device.form_factor=internal\"")
    (folder / "server.pa").write_text(
        f"load-module module-native-protocol-unix auth-anonymous=1 socket={folder}/native\n"
        "load-module module-null-sink sink_name=feed sink_properties=device.description=feed\n"
        f"load-module module-remap-source {mic}\nset-default-source demo_mic\n")
    env = dict(os.environ, XDG_RUNTIME_DIR=str(folder), PULSE_RUNTIME_PATH=str(folder),
               PULSE_STATE_PATH=str(folder), HOME=str(folder))
    server = subprocess.Popen(["pulseaudio", "-n", "-F", str(folder / "server.pa"),
                               "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no",
                               "--log-target=stderr", "--log-level=error"], env=env,
                              stderr=subprocess.DEVNULL)
    os.environ["PULSE_SERVER"] = f"unix:{folder}/native"
    for _ in range(100):
        if subprocess.run(["pactl", "info"], capture_output=True).returncode == 0:
            break
        time.sleep(0.1)
    reader = subprocess.Popen(["parec", "--latency-msec=10", "-d", "feed.monitor",
                               "--file-format=raw", "/dev/null"], stderr=subprocess.DEVNULL)
    # The first stream on a fresh remapped source hears its first audio late.
    first = subprocess.Popen(["parec", "--latency-msec=20", "--raw", "-d", "demo_mic"],
                             stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    first.stdout.read(1)
    first.kill()
    first.wait()
    return [reader, server]


def peak_memory_kib(pid):
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmHWM:"):
            return int(line.split()[1])
    return 0


def run(command, recordings, references):
    """One listener over the recordings: its numbers."""
    language = demo.language_of(command)
    process = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                               encoding="utf-8", errors="replace")
    lines = queue.Queue()

    def read():
        for line in process.stdout:
            lines.put((time.monotonic(), line))
        lines.put((time.monotonic(), None))

    threading.Thread(target=read, daemon=True).start()
    while True:
        _, line = lines.get(timeout=60)
        if line is None:
            raise SystemExit(f"{command} ended before it was ready")
        if '"ready"' in line:
            break
    errors = total = 0
    onsets, ends, misses = [], [], 0
    for recording in recordings:
        begin, end = speech_span(recording)
        finals, first_partial, last_final, pending = [], None, None, False
        started = time.monotonic()
        player = subprocess.Popen(demo.play_command("feed", recording))
        played, last = None, started
        while True:
            now = time.monotonic()
            if played is None and player.poll() is not None:
                played = now
            if played is not None and ((now - max(last, played) >= QUIET_S and not pending)
                                       or now - played >= LONGEST_S):
                break
            try:
                at, line = lines.get(timeout=0.1)
            except queue.Empty:
                continue
            if line is None:
                raise SystemExit(f"{command} ended")
            last = at
            message = demo.json.loads(line)
            if isinstance(message.get("text"), str):
                if message.get("final"):
                    finals.append(message["text"])
                    last_final, pending = at, False
                else:
                    pending = True
                    first_partial = first_partial or at
        player.wait()
        said = demo.words(references[recording], language)
        wrong = demo.edit_distance(said, demo.words(" ".join(finals), language))
        errors, total = errors + wrong, total + len(said)
        if first_partial:
            onsets.append(first_partial - started - begin)
        if last_final:
            ends.append(last_final - started - end)
        else:
            misses += 1
        print(f"  {Path(recording).name}: {wrong} of {len(said)} wrong: {' '.join(finals)}",
              flush=True)
    memory = peak_memory_kib(process.pid)
    process.stdin.write("stop\n")
    process.stdin.close()
    process.wait(timeout=10)
    return {"wer": 100 * errors / total, "errors": errors, "words": total,
            "onset_ms": 1000 * statistics.median(onsets) if onsets else None,
            "end_ms": 1000 * statistics.median(ends) if ends else None,
            "no_final": misses, "vmhwm_mib": memory / 1024}


def main(argv):
    listener = argv[1]
    options = dict(a[2:].split("=", 1) for a in argv[2:] if a.startswith("--") and "=" in a)
    voices = [v for v in options.get("voices", "es-419,es,es-419+f3").split(",") if v]
    english = [t for t in options.get("english", "en-x-moonshine,en-US").split(",") if t]
    sentences = [s for s in (ROOT / "scripts/demo-es.txt").read_text().splitlines() if s]
    with tempfile.TemporaryDirectory(prefix="vn-bench-") as name:
        folder = Path(name)
        started = start_server(folder)
        try:
            results = []
            for voice in voices:
                recordings, references = [], {}
                for n, sentence in enumerate(sentences, 1):
                    path = str(folder / f"{n:02d}-{voice}.wav")
                    subprocess.run(["espeak-ng", "-v", voice, "-w", path, sentence], check=True)
                    recordings.append(path)
                    references[path] = sentence
                print(f"# es-AR (no language), espeak-ng {voice}", flush=True)
                results.append((f"es-AR, {voice}", run([listener], recordings, references)))
            readings = [str(DATA / "goforward.raw")] + sorted(
                str(p) for p in (DATA / "librivox").glob("*.wav"))
            references = {r: demo.reference(r) for r in readings}
            for tag in english:
                print(f"# {tag}, LibriVox", flush=True)
                results.append((f"{tag}, LibriVox", run([listener, tag], readings, references)))
        finally:
            for process in started:
                process.kill()
                process.wait()
    print("| Run | WER | words | onset -> first partial | end -> final | no final | VmHWM |")
    print("|---|---|---|---|---|---|---|")
    for what, r in results:
        onset = f"{r['onset_ms']:.0f} ms" if r["onset_ms"] is not None else "-"
        end = f"{r['end_ms']:.0f} ms" if r["end_ms"] is not None else "-"
        print(f"| {what} | {r['wer']:.1f} % | {r['errors']} of {r['words']} | {onset} | {end} "
              f"| {r['no_final']} | {r['vmhwm_mib']:.0f} MiB |")


if __name__ == "__main__":
    main(sys.argv)
