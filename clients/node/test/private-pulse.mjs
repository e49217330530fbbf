// A PulseAudio server of the test's own (its own runtime folder, nothing shared)
// with two microphones, each a remap of a null sink's monitor that recordings are
// played into: "mic_builtin" (built in, the default) and "mic_usb".
import { execFileSync, spawn, spawnSync } from "node:child_process";
import { existsSync, mkdtempSync, openSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";

export const goForward = "/usr/share/pocketsphinx/test/data/goforward.raw"; // "go forward ten meters"

const mics = {
  mic_builtin: ["feed_builtin", "device.description='Built-in Microphone' device.class=sound device.bus=pci device.form_factor=internal"],
  mic_usb: ["feed_usb", "device.description='USB Microphone' device.class=sound device.bus=usb"],
};
const remap = (mic) => `source_name=${mic} master=${mics[mic][0]}.monitor source_properties="${mics[mic][1]}"`;

export function unavailable() {
  for (const tool of ["pulseaudio", "pactl", "parec", "paplay"]) {
    if (spawnSync("sh", ["-c", `command -v ${tool}`]).status !== 0) return `${tool} is not installed`;
  }
  return existsSync(goForward) ? "" : "pocketsphinx-testdata is not installed";
}

export class PrivatePulse {
  constructor() {
    this.dir = mkdtempSync(join(tmpdir(), "vn-speech-pulse-"));
    const { PULSE_SERVER, PIPEWIRE_REMOTE, ...env } = process.env;
    Object.assign(env, {
      XDG_RUNTIME_DIR: this.dir,
      PULSE_RUNTIME_PATH: this.dir,
      PULSE_STATE_PATH: this.dir,
      HOME: `${this.dir}/home`,
      XDG_CONFIG_HOME: `${this.dir}/config`,
      XDG_STATE_HOME: `${this.dir}/state`,
    });
    this.env = env;
    const script = [`load-module module-native-protocol-unix auth-anonymous=1 socket=${this.dir}/native`];
    for (const [mic, [feed]] of Object.entries(mics)) {
      script.push(`load-module module-null-sink sink_name=${feed}`, `load-module module-remap-source ${remap(mic)}`);
    }
    script.push("set-default-source mic_builtin");
    writeFileSync(`${this.dir}/server.pa`, script.join("\n") + "\n");
    this.log = openSync(`${this.dir}/pulseaudio.log`, "a");
    this.children = [];
    this.spawn(["pulseaudio", "-n", "-F", `${this.dir}/server.pa`, "--daemonize=no", "--exit-idle-time=-1",
      "--use-pid-file=no", "--disable-shm=yes", "--log-target=stderr", "--log-level=error"]);
    env.PULSE_SERVER = `unix:${this.dir}/native`;
  }

  // Until the server answers; then the feeds recorded with low latency (or a new
  // client gets its first audio almost 2 s late) and each remap read once to its
  // first byte (its first recording starts late once).
  async ready() {
    const deadline = Date.now() + 20000;
    while (this.pactl("info") !== 0) {
      if (Date.now() > deadline) throw new Error("the private PulseAudio did not start");
      await new Promise((resolve) => setTimeout(resolve, 100));
    }
    for (const [feed] of Object.values(mics)) this.spawn(["parec", "--latency-msec=10", "-d", `${feed}.monitor`, "--raw"]);
    for (const mic of Object.keys(mics)) this.run("sh", ["-c", `parec --latency-msec=20 --raw -d ${mic} | head -c 1`]);
    return this;
  }

  spawn(argv) {
    this.children.push(spawn(argv[0], argv.slice(1), { env: this.env, stdio: ["ignore", "ignore", this.log] }));
  }

  run(command, args) {
    return execFileSync(command, args, { env: this.env, stdio: ["ignore", "pipe", this.log], timeout: 30000, encoding: "utf8" });
  }

  pactl(...args) {
    return spawnSync("pactl", args, { env: this.env, stdio: ["ignore", "ignore", this.log] }).status;
  }

  // Plays a 16 kHz mono recording into the microphone, without waiting for its end.
  play(mic, raw = goForward) {
    this.spawn(["paplay", "--raw", "--rate=16000", "--channels=1", "--format=s16le", "-d", mics[mic][0], raw]);
  }

  // Unloads the microphone's module, as pulling it out would.
  unplug(mic) {
    const line = this.run("pactl", ["list", "short", "modules"]).split("\n").find((l) => l.includes(`source_name=${mic} `));
    this.run("pactl", ["unload-module", line.split("\t")[0]]);
  }

  plug(mic) {
    this.run("pactl", ["load-module", "module-remap-source", remap(mic)]);
  }

  close() {
    for (const child of this.children.reverse()) child.kill("SIGKILL");
    rmSync(this.dir, { recursive: true, force: true });
  }
}
