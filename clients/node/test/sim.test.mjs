// The library against the listener on the simulated machine.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { once } from "node:events";
import { mkdtempSync, readFileSync, symlinkSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { test } from "node:test";
import { listMicrophones, start } from "../dist/index.js";
import { collect, sim, until } from "./support.mjs";

test("talk comes as partials and finals, and stop ends it with exit 0", async () => {
  const listener = start({ language: "en-US", executable: sim, options: ["--sim-sentences"] });
  const seen = [];
  listener.on((event) => seen.push(event));
  const events = listener[Symbol.asyncIterator]();
  assert.deepEqual((await events.next()).value, { type: "audio", state: "ok" });
  assert.deepEqual((await events.next()).value, { type: "ready" });
  const final = await until(events, (e) => e.type === "final");
  assert.match(final.text, /^word \d+$/);
  const end = await listener.stop();
  assert.deepEqual(end, { code: 0, signal: null, reason: "stopped", error: null, errorLine: null });
  assert.ok(seen.some((e) => e.type === "partial"));
  // What came before the end still comes, then the iteration ends.
  while (!(await events.next()).done);
});

test("a host that awaits before it iterates still sees ready and every word", async () => {
  const listener = start({ language: "en-US", executable: sim, options: ["--sim-sentences"], finalOnStop: false });
  await new Promise((resolve) => setTimeout(resolve, 1000));
  const events = [];
  for await (const event of listener) {
    events.push(event);
    if (events.filter((e) => e.type === "final").length === 30) void listener.stop();
  }
  assert.deepEqual(events.slice(0, 2), [{ type: "audio", state: "ok" }, { type: "ready" }]);
  // The simulated talker says "word N", one N after another, every fifth a final.
  const words = events.slice(2).map((e) => [e.type, Number(e.text.replace("word ", ""))]);
  words.forEach(([type, n], i) => {
    if (i > 0) assert.equal(n, words[i - 1][1] + 1, `after word ${words[i - 1][1]}`);
    assert.equal(type, n % 5 === 4 ? "final" : "partial", `word ${n}`);
  });
  assert.ok(words.filter(([type]) => type === "final").length >= 30);
});

// The simulated talker never pauses: its words come as partials, and only the
// end of its audio makes them final. Ctrl-C in the example is such a stop.
test("stop keeps the sentence in progress, unless finalOnStop is false", async () => {
  for (const finalOnStop of [undefined, false]) {
    const listener = start({ language: "en-US", executable: sim, options: ["--sim-speaks"], finalOnStop });
    const events = [];
    listener.on((event) => events.push(event));
    await until(listener[Symbol.asyncIterator](), (e) => e.type === "partial");
    const end = await listener.stop();
    assert.equal(end.reason, "stopped");
    const last = events.findLastIndex((e) => e.type === "partial");
    const finals = events.filter((e) => e.type === "final");
    if (finalOnStop === false) {
      assert.deepEqual(finals, []);
    } else {
      assert.deepEqual(finals, [{ type: "final", text: events[last].text }]);
      assert.equal(events.at(-1).type, "final");
    }
  }
});

test("speech events come around each utterance's text", async () => {
  const listener = start({ language: "en-US", executable: sim, options: ["--sim-sentences"], speechEvents: true });
  const events = [];
  for await (const event of listener) {
    events.push(event);
    if (events.filter((e) => e.type === "final").length === 3) break;
  }
  await listener.stop();
  let speaking = false;
  for (const event of events) {
    if (event.type === "speech") {
      assert.equal(event.state, speaking ? "ended" : "started");
      speaking = event.state === "started";
    }
    if (event.type === "partial") assert.ok(speaking, "a partial while speaking");
    if (event.type === "final") assert.ok(!speaking, "a final once speech ended");
  }
  assert.equal(events.filter((e) => e.type === "speech").length, 6);
});

test("each way start-up fails ends the iteration with its reason and error line", async () => {
  for (const [fail, code] of [["not-allowed", 3], ["language-not-supported", 2], ["audio-capture", 4]]) {
    const line = JSON.stringify({ error: fail });
    const { events, end } = await collect(start({ language: "en-US", executable: sim, options: [`--sim-fail=${fail}`] }));
    assert.deepEqual(events, [{ type: "error", error: fail, line }], fail);
    assert.deepEqual(end, { code, signal: null, reason: fail, error: fail, errorLine: line }, fail);
  }
});

test("a signal is the end's reason", async () => {
  const listener = start({ language: "en-US", executable: sim });
  await until(listener[Symbol.asyncIterator](), (e) => e.type === "ready");
  process.kill(listener.pid, "SIGTERM");
  const end = await listener.ended;
  assert.equal(end.reason, "signal");
  assert.equal(end.signal, "SIGTERM");
});

test("an abort signal stops the listener, also one aborted before the start", async () => {
  const controller = new AbortController();
  const listener = start({ language: "en-US", executable: sim, options: ["--sim-speaks"], signal: controller.signal });
  await until(listener[Symbol.asyncIterator](), (e) => e.type === "partial");
  controller.abort();
  assert.equal((await listener.ended).reason, "stopped");
  const early = start({ language: "en-US", executable: sim, signal: AbortSignal.abort() });
  assert.equal((await early.ended).reason, "stopped");
});

test("stop ends a listener whose events nobody reads", async () => {
  const listener = start({ language: "en-US", executable: sim, options: ["--sim-speaks"] });
  await new Promise((resolve) => setTimeout(resolve, 500));
  const end = await listener.stop();
  assert.equal(end.reason, "stopped");
});

test("microphones are listed; the executable is found on PATH", async () => {
  const mics = [{ uid: "sim-builtin", name: "Micrófono integrado", default: true }];
  assert.deepEqual(await listMicrophones({ executable: sim }), mics);
  const dir = mkdtempSync(join(tmpdir(), "vn-speech-path-"));
  symlinkSync(sim, join(dir, "vn-speech"));
  assert.deepEqual(await listMicrophones({ env: { ...process.env, PATH: dir } }), mics);
});

test("a host that dies leaves no listener behind", async () => {
  // The listener is in a process group of its own, so nothing but end of input ends it.
  const lib = new URL("../dist/index.js", import.meta.url).href;
  const script = `import { start } from ${JSON.stringify(lib)};
    const l = start({ language: "en-US", executable: ${JSON.stringify(sim)} });
    console.log(l.pid); setInterval(() => {}, 1000);`;
  const host = spawn(process.execPath, ["--input-type=module", "-e", script], { stdio: ["ignore", "pipe", "inherit"] });
  const [chunk] = await once(host.stdout, "data");
  const pid = Number(String(chunk).trim());
  host.kill("SIGKILL");
  const deadline = Date.now() + 5000;
  while (alive(pid)) {
    assert.ok(Date.now() < deadline, "the listener outlived its host");
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
});

function alive(pid) {
  try {
    return readFileSync(`/proc/${pid}/stat`, "utf8").split(")").pop().trim()[0] !== "Z"; // a zombie has ended
  } catch {
    return false;
  }
}

test("with a restart policy, audio-capture starts it again up to the bound, and only that end ends it", async () => {
  const begun = Date.now();
  const listener = start({
    language: "en-US",
    executable: sim,
    options: ["--sim-fail=audio-capture"],
    restart: { attempts: 2, delayMs: 100 },
  });
  const { events, end } = await collect(listener);
  const line = '{"error":"audio-capture"}';
  const failed = { type: "error", error: "audio-capture", line };
  const ended = { code: 4, signal: null, reason: "audio-capture", error: "audio-capture", errorLine: line };
  assert.deepEqual(events, [
    failed,
    { type: "restarting", attempt: 1, delayMs: 100, end: ended },
    failed,
    { type: "restarting", attempt: 2, delayMs: 100, end: ended },
    failed,
  ]);
  assert.deepEqual(end, ended);
  assert.ok(Date.now() - begun >= 200, "the delays were kept");
  // Another failure is not restarted.
  const other = await collect(
    start({ language: "en-US", executable: sim, options: ["--sim-fail=not-allowed"], restart: { attempts: 2 } }),
  );
  assert.equal(other.events.length, 1);
  assert.equal(other.end.reason, "not-allowed");
  for (const restart of [{ attempts: -1 }, { attempts: 1.5 }, { attempts: Infinity }, { attempts: 1, delayMs: NaN }]) {
    assert.throws(() => start({ language: "en-US", executable: sim, restart }), RangeError);
  }
});

test("a later start that succeeds runs with the same arguments until stop", async () => {
  const dir = mkdtempSync(join(tmpdir(), "vn-speech-flaky-"));
  const flaky = flakyListener(dir, 2);
  const listener = start({
    language: "en-US",
    mic: "sim-builtin",
    executable: flaky,
    options: ["--sim-speaks"],
    restart: { attempts: 3, delayMs: 10 },
  });
  const attempts = [];
  listener.on((e) => e.type === "restarting" && attempts.push(e.attempt));
  const events = listener[Symbol.asyncIterator]();
  assert.ok(await until(events, (e) => e.type === "partial"));
  assert.equal((await listener.stop()).reason, "stopped");
  assert.deepEqual(attempts, [1, 2]);
  const starts = readFileSync(join(dir, "starts"), "utf8").trim().split("\n");
  assert.deepEqual(starts, Array(3).fill("en-US sim-builtin --sim-speaks --final-on-stop"));
});

test("stop or abort while a restart waits ends it at once as stopped", { timeout: 20000 }, async () => {
  for (const how of ["stop", "abort"]) {
    const controller = new AbortController();
    const listener = start({
      language: "en-US",
      executable: sim,
      options: ["--sim-fail=audio-capture"],
      restart: { attempts: 5, delayMs: 60000 },
      signal: controller.signal,
    });
    await until(listener[Symbol.asyncIterator](), (e) => e.type === "restarting");
    if (how === "stop") void listener.stop();
    else controller.abort();
    const end = await listener.ended;
    assert.deepEqual([end.reason, end.code, end.error], ["stopped", null, "audio-capture"], how);
  }
});

// Ends with audio-capture on its first `fails` starts, then is the simulated
// listener; each start's arguments are kept in DIR/starts.
function flakyListener(dir, fails) {
  const path = join(dir, "vn-speech");
  writeFileSync(
    path,
    `#!/bin/sh
echo "$*" >> '${dir}/starts'
[ "$(wc -l < '${dir}/starts')" -gt ${fails} ] && exec '${sim}' "$@"
echo '{"error":"audio-capture"}'
exit 4
`,
    { mode: 0o755 },
  );
  return path;
}
