// The library against the real listener on a private PulseAudio server.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { listMicrophones, start } from "../dist/index.js";
import { PrivatePulse, unavailable } from "./private-pulse.mjs";
import { real, until } from "./support.mjs";

const why = unavailable();
let pulse;
before(async () => {
  if (!why) pulse = await new PrivatePulse().ready();
});
after(() => pulse?.close());

// The lighter English model, by its own tag: en-US is the multilingual model's.
const lightEnglish = "en-x-moonshine";

// As said: the recogniser writes "Go forward 10 meters."
const heardGoForward = (text) => {
  const words = text
    .toLowerCase()
    .replace(/[^a-z0-9\s]/g, "")
    .split(/\s+/)
    .map((w) => (w === "10" ? "ten" : w));
  return ["go", "forward", "ten", "meters"].filter((w) => words.includes(w)).length >= 3 && words.length <= 5;
};

test("the microphones are listed", { skip: why || false }, async () => {
  const mics = await listMicrophones({ executable: real, env: pulse.env });
  assert.deepEqual(mics.find((m) => m.uid === "mic_builtin"), { uid: "mic_builtin", name: "Built-in Microphone", default: true });
  assert.deepEqual(mics.find((m) => m.uid === "mic_usb"), { uid: "mic_usb", name: "USB Microphone", default: false });
});

test("a sentence is transcribed, and the microphone unplugged and back", { skip: why || false, timeout: 60000 }, async (t) => {
  const listener = start({ language: lightEnglish, mic: "mic_usb", executable: real, env: pulse.env });
  t.after(() => listener.stop());
  const events = listener[Symbol.asyncIterator]();
  const next = async () => (await events.next()).value;
  assert.deepEqual([await next(), await next()], [{ type: "audio", state: "ok" }, { type: "ready" }]);
  pulse.play("mic_usb");
  assert.ok(heardGoForward((await until(events, (e) => e.type === "final")).text));
  pulse.unplug("mic_usb");
  assert.deepEqual([await next(), await next()], [{ type: "audio", state: "lost" }, { type: "audio", state: "ok" }]);
  pulse.plug("mic_usb");
  assert.deepEqual([await next(), await next()], [{ type: "audio", state: "lost" }, { type: "audio", state: "ok" }]);
  pulse.play("mic_usb");
  assert.ok(heardGoForward((await until(events, (e) => e.type === "final")).text));
  assert.equal((await listener.stop()).reason, "stopped");
});
