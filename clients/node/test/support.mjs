import { fileURLToPath } from "node:url";

const root = fileURLToPath(new URL("../../..", import.meta.url));
export const sim = process.env.VN_SPEECH_SIM ?? `${root}build/default/tests/vn-speech-sim`;
export const real = process.env.VN_SPEECH ?? `${root}build/default/vn-speech`;
export const fake = fileURLToPath(new URL("./fake-listener.mjs", import.meta.url));

// Every event until the end, with the end.
export async function collect(listener) {
  const events = [];
  for await (const event of listener) events.push(event);
  return { events, end: await listener.ended };
}

// Events until one matches; null when the output ended first.
export async function until(iterator, matches) {
  for (;;) {
    const { value, done } = await iterator.next();
    if (done) return null;
    if (matches(value)) return value;
  }
}
