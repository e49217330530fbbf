"""Runs examples/host.py as a person would: against the simulated machine it
starts listening and, on Ctrl-C, stops vn-speech and ends cleanly, also in a
terminal, where partials rewrite one line and the sentence being said is kept; against the real executable with no
sound server it reports "audio-capture" and exit 4."""
import os
import pty
import re
import signal
import subprocess
import sys

host, simulated, real = sys.argv[1:4]


def run_host(exe, env=None):
    # In a process group of its own, like a job in a terminal.
    return subprocess.Popen([sys.executable, host, "--exe", exe, "en-US"],
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, encoding="utf-8", env=env,
                            process_group=0)


def check(what, ok):
    if not ok:
        sys.exit(f"FAILED: {what}")


# Ctrl-C goes to the whole foreground group, as a terminal sends it.
p = run_host(simulated)
seen = []
for line in p.stdout:
    seen.append(line.rstrip("\n"))
    if line.startswith("listening"):
        break
check(f"started listening: {seen}", seen == ["microphone: ok", "listening; Ctrl-C stops"])
os.killpg(p.pid, signal.SIGINT)
rest = p.stdout.read().splitlines()
check("host ends with 0", p.wait(timeout=20) == 0)
check(f"vn-speech stopped with 0: {rest}",
      rest[-1:] == ["vn-speech ended: done (stop, end of input, or the list written) (exit 0)"])
check("nothing on standard error", p.stderr.read() == "")

# In a terminal, with the simulated machine hearing talk: each partial rewrites
# the line (carriage return, clear to its end), and the end gets a line of its own.
terminal, side = pty.openpty()
p = subprocess.Popen([sys.executable, host, "--exe", simulated, "en-US", "", "--sim-speaks"],
                     stdin=subprocess.DEVNULL, stdout=side, stderr=subprocess.PIPE,
                     process_group=0)
os.close(side)
shown = b""


def read_terminal():
    try:
        return os.read(terminal, 4096)
    except OSError:  # the terminal's other side closed
        return b""


while shown.count(b"  ... word") < 5:
    chunk = read_terminal()
    check(f"partials shown: {shown!r}", chunk != b"")
    shown += chunk
os.killpg(p.pid, signal.SIGINT)
while chunk := read_terminal():
    shown += chunk
os.close(terminal)
check("host ends with 0 in a terminal", p.wait(timeout=20) == 0)
text = shown.decode()
start = text.index("listening; Ctrl-C stops\r\n") + len("listening; Ctrl-C stops\r\n")
end = text.index("vn-speech ended: done")
partials = text[start:end]
# Ctrl-C keeps the sentence being said: the last partial's words come back as
# the final, on the line the partials rewrote.
kept = re.fullmatch(r"(?:\r\x1b\[K  \.\.\. word \d+)*\r\x1b\[K  \.\.\. (word \d+)"
                    r"\r\x1b\[K> (word \d+)\r\n", partials)
check(f"partials on one line, then the sentence kept on Ctrl-C: {partials!r}",
      kept is not None and kept.group(1) == kept.group(2))
check("nothing on standard error in a terminal", p.stderr.read() == b"")

env = dict(os.environ, PULSE_SERVER="unix:/nonexistent/vn-speech-test")
p = run_host(real, env)
out = p.stdout.read().splitlines()
check("host passes on exit 4", p.wait(timeout=20) == 4)
check(f"audio-capture explained: {out}", out == [
    "error: audio-capture",
    "vn-speech ended: audio-capture: the microphone could not be captured (exit 4)"])
check("nothing on standard error", p.stderr.read() == "")
print("example host: stopped on Ctrl-C with exit 0, in a terminal too; exit 4 explained")
