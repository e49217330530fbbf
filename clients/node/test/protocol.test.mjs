// The lines as the listener may write them, through a stand-in executable.
import assert from "node:assert/strict";
import { test } from "node:test";
import { cpSync, mkdirSync, mkdtempSync, symlinkSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { earlyEventLimit, findExecutable, parseLine, start } from "../dist/index.js";
import { collect, fake, sim } from "./support.mjs";

test("each kind of line, keys in any order, unknown keys ignored", () => {
  const cases = [
    ['{"ready":true}', { type: "ready" }],
    ['{"audio":"silent"}', { type: "audio", state: "silent" }],
    ['{"speech":"started"}', { type: "speech", state: "started" }],
    ['{"speech":"ended","at":1}', { type: "speech", state: "ended" }],
    ['{"final":false,"text":"go"}', { type: "partial", text: "go" }],
    ['{"text":"go forward","final":true,"confidence":0.5}', { type: "final", text: "go forward" }],
    ['{"language":"en-US"}', { type: "language", language: "en-US" }],
    ['{"mic":{"name":"USB","uid":"mic_usb","x":1}}', { type: "mic", uid: "mic_usb", name: "USB" }],
    ['{"error":"not-allowed"}', { type: "error", error: "not-allowed", line: '{"error":"not-allowed"}' }],
    ['{"volume":3}', null],
  ];
  for (const [line, event] of cases) assert.deepEqual(parseLine(line), event, line);
});

test("a line that is not a message is an error event", () => {
  const deep = "[".repeat(100000) + "]".repeat(100000);
  for (const line of ["hello", '{"text":', "[1,2]", "null", '{"audio":"loud"}', '{"speech":true}', '{"text":3}', '{"mic":"x"}', deep]) {
    assert.deepEqual(parseLine(line), { type: "error", error: "invalid-line", line }, line);
  }
});

// The stand-in reads its script from its environment.
function fakeWith(vars) {
  return { language: "en-US", executable: fake, env: { ...process.env, ...vars } };
}

test("lines cut between writes are put together; the last without a line feed counts", async () => {
  const chunks = ['{"audio":"o', 'k"}\n{"ready":tr', 'ue}\nnot json\n{"text":"h\u00e9', 'llo","final":true}\r\n', '{"error":"audio-capture"}'];
  const { events, end } = await collect(start(fakeWith({ FAKE_CHUNKS: JSON.stringify(chunks), FAKE_EXIT: "4" })));
  assert.deepEqual(events, [
    { type: "audio", state: "ok" },
    { type: "ready" },
    { type: "error", error: "invalid-line", line: "not json" },
    { type: "final", text: "h\u00e9llo" },
    { type: "error", error: "audio-capture", line: '{"error":"audio-capture"}' },
  ]);
  assert.deepEqual(end, {
    code: 4,
    signal: null,
    reason: "audio-capture",
    error: "audio-capture",
    errorLine: '{"error":"audio-capture"}',
  });
});

test("stop kills a listener that does not end within the wait", async () => {
  const listener = start(fakeWith({ FAKE_CHUNKS: JSON.stringify(['{"ready":true}\n']), FAKE_WAIT: "forever" }));
  const first = await listener[Symbol.asyncIterator]().next();
  assert.deepEqual(first.value, { type: "ready" });
  const begun = Date.now();
  const end = await listener.stop(300);
  assert.equal(end.reason, "signal");
  assert.equal(end.signal, "SIGKILL");
  assert.ok(Date.now() - begun < 2000);
});

test("an executable that cannot be started rejects the end, stop and the iteration", async () => {
  const listener = start({ language: "en-US", executable: "/nonexistent/vn-speech" });
  await assert.rejects(collect(listener), { code: "ENOENT" });
  await assert.rejects(listener.ended, { code: "ENOENT" });
  await assert.rejects(listener.stop(), { code: "ENOENT" });
});

test("the executable beside the package comes before PATH; an explicit one before both", async () => {
  const pkg = mkdtempSync(join(tmpdir(), "vn-speech-package-"));
  mkdirSync(join(pkg, "dist"));
  cpSync(new URL("../dist/index.js", import.meta.url), join(pkg, "dist", "index.js"));
  cpSync(new URL("../package.json", import.meta.url), join(pkg, "package.json"));
  assert.equal((await import(join(pkg, "dist", "index.js"))).findExecutable(), "vn-speech");
  symlinkSync(sim, join(pkg, "vn-speech"));
  assert.equal((await import(join(pkg, "dist", "index.js") + "?again")).findExecutable(), join(pkg, "vn-speech"));
  assert.equal(findExecutable("/x/vn-speech"), "/x/vn-speech");
});

test("what comes before the first handler or iterator is kept for it, and only for it", async () => {
  const chunks = ['{"audio":"ok"}\n{"ready":true}\n', '{"text":"go","final":false}\n', '{"text":"go on","final":true}\n'];
  const all = [
    { type: "audio", state: "ok" },
    { type: "ready" },
    { type: "partial", text: "go" },
    { type: "final", text: "go on" },
  ];
  // Attached once everything has come, and even after the end.
  const iterated = start(fakeWith({ FAKE_CHUNKS: JSON.stringify(chunks) }));
  await iterated.ended;
  assert.deepEqual((await collect(iterated)).events, all);
  assert.deepEqual((await collect(iterated)).events, [], "a second iterator gets only what comes after it");

  const handled = start(fakeWith({ FAKE_CHUNKS: JSON.stringify(chunks) }));
  await handled.ended;
  const seen = [];
  // Handed on after on() returns, so the handler can use what it returns.
  const off = handled.on((event) => {
    seen.push(event);
    if (event.type === "partial") off();
  });
  assert.deepEqual(seen, []);
  await Promise.resolve();
  assert.deepEqual(seen, all.slice(0, 3));
  const later = [];
  handled.on((event) => later.push(event));
  await Promise.resolve();
  assert.deepEqual(later, []);
});

test("past the bound, the oldest partials kept go first, then the oldest events", async () => {
  // Writes ready, then COUNT texts, each final with KIND "final", else every thousandth.
  const talker = join(mkdtempSync(join(tmpdir(), "vn-speech-early-")), "talker");
  const isFinal = (kind, i) => kind === "final" || i % 1000 === 999;
  writeFileSync(
    talker,
    `#!${process.execPath}
const [, , , , count, kind] = process.argv; // after LANG and MIC-UID
const lines = ['{"ready":true}'];
for (let i = 0; i < Number(count); i++) lines.push(JSON.stringify({ text: "t" + i, final: (${isFinal})(kind, i) }));
process.stdout.write(lines.join("\\n") + "\\n");
`,
    { mode: 0o755 },
  );
  const written = (count, kind) => [
    { type: "ready" },
    ...Array.from({ length: count }, (_, i) => ({ type: isFinal(kind, i) ? "final" : "partial", text: `t${i}` })),
  ];
  const withoutOldestPartials = (events, count) => events.filter((e) => e.type !== "partial" || count-- <= 0);
  for (const [count, kind, kept] of [
    [earlyEventLimit - 1, "mixed", (all) => all], // just the bound: all of it
    [earlyEventLimit + 2500, "mixed", (all) => withoutOldestPartials(all, all.length - earlyEventLimit)],
    [earlyEventLimit + 1, "final", (all) => all.slice(2)], // no partial to drop
  ]) {
    const listener = start({ language: "en-US", executable: talker, options: [String(count), kind] });
    await listener.ended;
    const { events } = await collect(listener);
    const all = written(count, kind);
    assert.equal(events.length, Math.min(all.length, earlyEventLimit), `${count} ${kind}`);
    assert.deepEqual(events, kept(all), `${count} ${kind}`);
  }
});
