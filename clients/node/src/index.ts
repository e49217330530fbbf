// Runs vn-speech as a child process and turns its lines into typed events.
import { spawn, type ChildProcessWithoutNullStreams } from "node:child_process";
import { accessSync, constants } from "node:fs";
import { dirname, join } from "node:path";
import { StringDecoder } from "node:string_decoder";
import { fileURLToPath } from "node:url";

export type AudioState = "ok" | "silent" | "lost";
export type SpeechState = "started" | "ended";

export type ListenerEvent =
  | { type: "ready" }
  | { type: "audio"; state: AudioState }
  /** With speechEvents: the user's voice began ("started", before that
   * utterance's first partial) or stopped ("ended", before its final). */
  | { type: "speech"; state: SpeechState }
  | { type: "partial"; text: string }
  | { type: "final"; text: string }
  | { type: "language"; language: string }
  | { type: "mic"; uid: string; name: string }
  /** The listener ended with audio-capture and starts again after `delayMs`;
   * `attempt` counts from 1, `end` is how that run ended. */
  | { type: "restarting"; attempt: number; delayMs: number; end: End }
  /** `error` is the listener's reason ("audio-capture", ...), or "invalid-line"
   * for a line that is not one of its messages; `line` is the line as read. */
  | { type: "error"; error: string; line: string };

export type EndReason =
  | "stopped"
  | "language-not-supported"
  | "not-allowed"
  | "audio-capture"
  | "signal"
  | "unknown";

export interface End {
  /** The exit code; null when a signal ended the process, or when stop() came
   * while a restart waited. */
  code: number | null;
  signal: NodeJS.Signals | null;
  reason: EndReason;
  /** The listener's last error line, parsed and as read, when there was one. */
  error: string | null;
  errorLine: string | null;
}

export interface Microphone {
  uid: string;
  name: string;
  default: boolean;
}

export interface StartOptions {
  /** A language tag such as "en-US". */
  language: string;
  /** A microphone's uid from listMicrophones(); empty or absent: the default. */
  mic?: string;
  /** Options such as "--on-device", passed on as they are. */
  options?: string[];
  /** stop() keeps the utterance in progress: its final comes before the end
   * (the listener's --final-on-stop, within 0.75 s). True by default; false
   * ends at once, and the words said since the last final are lost. */
  finalOnStop?: boolean;
  /** "speech" events as the user's voice starts and stops (--speech-events),
   * for a host that stops an agent's voice when the user talks. */
  speechEvents?: boolean;
  /** The executable; else "vn-speech" in this package's folder, else on PATH. */
  executable?: string;
  /** How long stop() waits for the exit before it kills; 2000 ms by default. */
  stopTimeoutMs?: number;
  /** Aborting it stops the listener. */
  signal?: AbortSignal;
  /** The child's environment; this process's by default. */
  env?: NodeJS.ProcessEnv;
  /** Starts the listener again with the same arguments after it ends with
   * audio-capture, at most `attempts` times, each `delayMs` (1000) after the end. */
  restart?: RestartPolicy;
}

export interface RestartPolicy {
  attempts: number;
  delayMs?: number;
}

const reasons: Record<number, EndReason> = {
  0: "stopped",
  2: "language-not-supported",
  3: "not-allowed",
  4: "audio-capture",
};

/** Where the executable is: the path given, else beside this package, else PATH. */
export function findExecutable(explicit?: string): string {
  if (explicit) return explicit;
  const beside = join(dirname(fileURLToPath(import.meta.url)), "..", "vn-speech");
  try {
    accessSync(beside, constants.X_OK);
    return beside;
  } catch {
    return "vn-speech"; // spawn looks it up on PATH
  }
}

function checkedRestart(policy?: RestartPolicy): Required<RestartPolicy> | null {
  if (!policy) return null;
  const { attempts, delayMs = 1000 } = policy;
  if (!Number.isSafeInteger(attempts) || attempts < 0) {
    throw new RangeError("restart.attempts: a whole number from 0");
  }
  if (!Number.isFinite(delayMs) || delayMs < 0) throw new RangeError("restart.delayMs: a number from 0");
  return { attempts, delayMs };
}

function isObject(v: unknown): v is Record<string, unknown> {
  return typeof v === "object" && v !== null && !Array.isArray(v);
}

/** One line of the listener's output as an event; null for a message of no
 * known kind (unknown keys are ignored). */
export function parseLine(line: string): ListenerEvent | null {
  const invalid: ListenerEvent = { type: "error", error: "invalid-line", line };
  let msg: unknown;
  try {
    msg = JSON.parse(line);
  } catch {
    return invalid;
  }
  if (!isObject(msg)) return invalid;
  if ("text" in msg) {
    if (typeof msg.text !== "string") return invalid;
    return { type: msg.final === true ? "final" : "partial", text: msg.text };
  }
  if ("ready" in msg) return { type: "ready" };
  if ("speech" in msg) {
    const state = msg.speech;
    if (state !== "started" && state !== "ended") return invalid;
    return { type: "speech", state };
  }
  if ("audio" in msg) {
    const state = msg.audio;
    if (state !== "ok" && state !== "silent" && state !== "lost") return invalid;
    return { type: "audio", state };
  }
  if ("error" in msg) {
    return typeof msg.error === "string" ? { type: "error", error: msg.error, line } : invalid;
  }
  if ("language" in msg) {
    return typeof msg.language === "string" ? { type: "language", language: msg.language } : invalid;
  }
  if ("mic" in msg) {
    const mic = msg.mic;
    if (!isObject(mic) || typeof mic.uid !== "string") return invalid;
    return { type: "mic", uid: mic.uid, name: typeof mic.name === "string" ? mic.name : "" };
  }
  return null;
}

/** Splits a byte stream into lines; a line cut between reads waits for its end. */
class LineSplitter {
  private decoder = new StringDecoder("utf8");
  private rest = "";

  push(chunk: Buffer): string[] {
    const lines = (this.rest + this.decoder.write(chunk)).split("\n");
    this.rest = lines.pop() ?? "";
    return lines;
  }

  end(): string[] {
    const last = this.rest + this.decoder.end();
    this.rest = "";
    return last === "" ? [] : [last];
  }
}

type Handler<T> = (value: T) => void;

/** How many events are kept for the first handler or iterator while none is
 * attached; past it, each new event drops the oldest partial kept, or the oldest
 * event when no partial is left. */
export const earlyEventLimit = 10000;

/** A running listener. Events come to on() handlers and to async iterators. The
 * first handler or iterator is also given the events that came before it, up to
 * earlyEventLimit; later ones get what comes after they attach. */
export class Listener implements AsyncIterable<ListenerEvent> {
  /** Resolves when the process has ended and all its lines were read. It rejects
   * only when the executable could not be started. */
  readonly ended: Promise<End>;

  private child!: ChildProcessWithoutNullStreams;
  private handlers = new Set<Handler<ListenerEvent>>();
  private queues = new Set<{ items: ListenerEvent[]; wake: (() => void) | null }>();
  // Events while no handler or iterator was ever attached; null once one is.
  private early: ListenerEvent[] | null = [];
  private lastError: { error: string; line: string } | null = null;
  private finished = false;
  private failure: Error | null = null;
  private stopTimeoutMs: number;
  private stopping: Promise<End> | null = null;
  private stopRequested = false;
  private wakeDelay: (() => void) | null = null;

  constructor(opts: StartOptions) {
    this.stopTimeoutMs = opts.stopTimeoutMs ?? 2000;
    const restart = checkedRestart(opts.restart);
    const executable = findExecutable(opts.executable);
    const args = [opts.language, opts.mic ?? "", ...(opts.options ?? [])];
    // A listener that does not know an option ignores it.
    if (opts.finalOnStop !== false && !args.includes("--final-on-stop")) args.push("--final-on-stop");
    if (opts.speechEvents && !args.includes("--speech-events")) args.push("--speech-events");
    this.ended = this.supervise(() => this.run(executable, args, opts.env), restart);
    this.ended.then(
      () => this.finish(),
      (err: Error) => {
        this.failure = err;
        this.finish();
      },
    ); // a host that only iterates hears of a failure there

    const signal = opts.signal;
    if (signal) {
      const abort = () => void this.stop();
      if (signal.aborted) abort();
      else {
        signal.addEventListener("abort", abort, { once: true });
        this.ended.finally(() => signal.removeEventListener("abort", abort)).catch(() => {});
      }
    }
  }

  get pid(): number | undefined {
    return this.child.pid;
  }

  /** Calls `handler` with each event; the first handler is given the events
   * that came before it in a microtask, so it may use what on() returns. Returns
   * a function that detaches it. */
  on(handler: Handler<ListenerEvent>): () => void {
    // What comes before the early events are handed on waits behind them.
    let backlog = this.takeEarly();
    const deliver = (event: ListenerEvent) => (backlog ? backlog.push(event) : handler(event));
    this.handlers.add(deliver);
    if (backlog) {
      const events = backlog;
      queueMicrotask(() => {
        try {
          for (let i = 0; i < events.length && this.handlers.has(deliver); i++) handler(events[i]);
        } finally {
          backlog = null;
        }
      });
    }
    return () => this.handlers.delete(deliver);
  }

  /** Says "stop", waits up to stopTimeoutMs for the exit, then kills; the final
   * of the utterance in progress comes first unless finalOnStop is false. Rejects,
   * as `ended` does, only when the executable could not be started. */
  stop(timeoutMs = this.stopTimeoutMs): Promise<End> {
    if (this.stopping) return this.stopping;
    this.stopRequested = true;
    this.wakeDelay?.();
    if (!this.finished) this.child.stdin.end("stop\n");
    const timer = setTimeout(() => this.child.kill("SIGKILL"), timeoutMs);
    this.stopping = this.ended.finally(() => clearTimeout(timer));
    return this.stopping;
  }

  async *[Symbol.asyncIterator](): AsyncIterator<ListenerEvent> {
    const queue = { items: this.takeEarly() ?? [], wake: null as (() => void) | null };
    this.queues.add(queue);
    try {
      for (;;) {
        const next = queue.items.shift();
        if (next) {
          yield next;
        } else if (this.finished) {
          if (this.failure) throw this.failure;
          return;
        } else {
          await new Promise<void>((resolve) => (queue.wake = resolve));
          queue.wake = null;
        }
      }
    } finally {
      this.queues.delete(queue);
    }
  }

  private async supervise(run: () => Promise<End>, restart: Required<RestartPolicy> | null): Promise<End> {
    for (let attempt = 1; ; attempt++) {
      const end = await run();
      if (!restart || end.reason !== "audio-capture" || this.stopRequested || attempt > restart.attempts) {
        return end;
      }
      this.emit({ type: "restarting", attempt, delayMs: restart.delayMs, end });
      await new Promise<void>((resolve) => {
        const timer = setTimeout(resolve, restart.delayMs);
        this.wakeDelay = () => {
          clearTimeout(timer);
          resolve();
        };
      });
      this.wakeDelay = null;
      if (this.stopRequested) return { ...end, code: null, signal: null, reason: "stopped" };
    }
  }

  // One run of the executable: its end once the process is gone and its output read.
  private run(executable: string, args: string[], env?: NodeJS.ProcessEnv): Promise<End> {
    this.lastError = null;
    // A process group of its own: Ctrl-C in a terminal reaches the host, which
    // then says "stop", rather than killing the listener mid-utterance.
    const child = spawn(executable, args, { stdio: ["pipe", "pipe", "pipe"], detached: true, env });
    this.child = child;
    child.stdin.on("error", () => {}); // it may be gone before "stop" reaches it
    child.stderr.resume();
    const lines = new LineSplitter();
    child.stdout.on("data", (chunk: Buffer) => lines.push(chunk).forEach((l) => this.line(l)));
    child.stdout.on("end", () => lines.end().forEach((l) => this.line(l)));
    return new Promise<End>((resolve, reject) => {
      child.on("error", reject);
      child.on("close", (code, signal) => {
        const reason: EndReason = signal ? "signal" : (reasons[code ?? -1] ?? "unknown");
        const error = this.lastError;
        resolve({ code, signal, reason, error: error?.error ?? null, errorLine: error?.line ?? null });
      });
    });
  }

  private line(line: string): void {
    const event = parseLine(line.endsWith("\r") ? line.slice(0, -1) : line);
    if (!event) return;
    if (event.type === "error" && event.error !== "invalid-line") {
      this.lastError = { error: event.error, line: event.line };
    }
    this.emit(event);
  }

  private emit(event: ListenerEvent): void {
    if (this.early) {
      if (this.early.length >= earlyEventLimit) {
        // A partial is outdated by the next text of its utterance.
        const partial = this.early.findIndex((e) => e.type === "partial");
        this.early.splice(partial >= 0 ? partial : 0, 1);
      }
      this.early.push(event);
      return;
    }
    for (const handler of this.handlers) handler(event);
    for (const queue of this.queues) {
      queue.items.push(event);
      queue.wake?.();
    }
  }

  // The events kept so far, for the first handler or iterator; null for a later one.
  private takeEarly(): ListenerEvent[] | null {
    const early = this.early;
    this.early = null;
    return early?.length ? early : null;
  }

  private finish(): void {
    this.finished = true;
    for (const queue of this.queues) queue.wake?.();
  }
}

export function start(opts: StartOptions): Listener {
  return new Listener(opts);
}

/** The microphones, the default marked, as `vn-speech --list` prints them. */
export async function listMicrophones(
  opts: { executable?: string; env?: NodeJS.ProcessEnv } = {},
): Promise<Microphone[]> {
  const child = spawn(findExecutable(opts.executable), ["--list"], {
    stdio: ["ignore", "pipe", "ignore"],
    env: opts.env,
  });
  const lines = new LineSplitter();
  const out: string[] = [];
  child.stdout.on("data", (chunk: Buffer) => out.push(...lines.push(chunk)));
  const code = await new Promise<number | null>((resolve, reject) => {
    child.on("error", reject);
    child.on("close", (c) => resolve(c));
  });
  out.push(...lines.end());
  for (const line of out) {
    let msg: unknown;
    try {
      msg = JSON.parse(line);
    } catch {
      continue;
    }
    if (isObject(msg) && Array.isArray(msg.mics)) {
      return msg.mics.filter(isObject).map((m) => ({
        uid: String(m.uid ?? ""),
        name: String(m.name ?? ""),
        default: m.default === true,
      }));
    }
  }
  throw new Error(`vn-speech --list printed no list (exit ${code})`);
}
