#!/usr/bin/env node
// Stands in for vn-speech where the real one never goes: writes FAKE_CHUNKS (a
// JSON array of strings, each written on its own after a short pause), then ends
// with FAKE_EXIT, at once or, with FAKE_WAIT set, on "stop" (never, if it is
// "forever").
const chunks = JSON.parse(process.env.FAKE_CHUNKS ?? "[]");
const code = Number(process.env.FAKE_EXIT ?? 0);
const wait = process.env.FAKE_WAIT;
const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
for (const chunk of chunks) {
  process.stdout.write(chunk);
  await pause(20);
}
if (!wait) process.exit(code);
if (wait === "forever") {
  process.stdin.resume();
  setInterval(() => {}, 1000);
} else {
  let input = "";
  process.stdin.on("data", (d) => {
    input += d;
    if (input.includes("stop\n")) process.exit(code);
  });
}
