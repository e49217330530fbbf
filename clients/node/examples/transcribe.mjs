import { start } from "vn-speech";

const listener = start({ language: "en-US", options: process.argv.slice(2) });
process.on("SIGINT", () => listener.stop()); // Ctrl-C says "stop"
for await (const event of listener) {
  if (event.type === "final") console.log(event.text);
}
const end = await listener.ended;
console.log(end.reason, end.error ?? "");
