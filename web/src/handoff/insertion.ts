// Asks the backend and the browser extension to place a text in a chat page's composer and
// follows what happened. Nothing is ever submitted: the text only lands in the composer.
import { apiUrl } from "../bridge";

export type InsertionPhase =
  | "copied"
  | "copied_only"
  | "copy_failed"
  | "requested"
  | "inserting"
  | "inserted"
  | "draft_preserved"
  | "manual"
  | "open_failed";

export interface InsertionOutcome {
  phase: InsertionPhase;
  done: boolean;
  reason: string;
}

const FINAL = new Set<InsertionPhase>([
  "inserted",
  "draft_preserved",
  "manual",
  "copy_failed",
  "open_failed",
]);
export const isFinalPhase = (p: InsertionPhase) => FINAL.has(p);

export const NO_ANSWER_MS = 20_000;
export const GIVE_UP_MS = 42_000;
export const STOP_MS = 60_000;
const FIRST_POLL_MS = 100;
const FAST_POLL_MS = 100;
const SLOW_POLL_MS = 600;
const FAST_WINDOW_MS = 2000;

export type Registration =
  | { target: "active"; page_id: string; text: string }
  | { target: "paste"; url: string; payload_sha256?: string };

export interface InsertionDeps {
  fetch: typeof fetch;
  now: () => number;
  sleep: (ms: number) => Promise<void>;
}

export const defaultDeps = (): InsertionDeps => ({
  fetch: (...a) => fetch(...a),
  now: () => Date.now(),
  sleep: (ms) => new Promise((r) => setTimeout(r, ms)),
});

export interface InsertionRun {
  registration: Registration;
  nonce: string;
  isCurrent: () => boolean;
  signal?: AbortSignal;
  onPhase: (o: InsertionOutcome) => void;
  /** Copy-and-open: opens the marked chat after the registration was sent. */
  afterRegistration?: () => Promise<boolean>;
  deps?: InsertionDeps;
}

async function timed(
  deps: InsertionDeps,
  url: string,
  init: RequestInit,
  ms: number,
  outer?: AbortSignal,
) {
  const ctl = new AbortController();
  const stop = () => ctl.abort();
  outer?.addEventListener("abort", stop);
  const timer = setTimeout(stop, ms);
  try {
    return await deps.fetch(url, { ...init, signal: ctl.signal, cache: "no-store" });
  } finally {
    clearTimeout(timer);
    outer?.removeEventListener("abort", stop);
  }
}

/** The phase for a poll answer at `elapsed` ms after "requested". */
export function phaseFor(state: string, detail: string | null, elapsed: number): InsertionOutcome {
  if (state === "pasted")
    return {
      phase: "inserted",
      done: true,
      reason: detail === "payload_present" ? "payload_present" : "",
    };
  if (state === "failed")
    return detail === "draft_preserved"
      ? { phase: "draft_preserved", done: true, reason: "draft_preserved" }
      : { phase: "manual", done: true, reason: detail || "failed" };
  if (state === "registered" && elapsed > NO_ANSWER_MS)
    return { phase: "manual", done: true, reason: "no_extension_answer" };
  if ((state === "unknown" || state === "unreachable") && elapsed > NO_ANSWER_MS)
    return { phase: "manual", done: true, reason: "not_confirmed" };
  if (elapsed > GIVE_UP_MS) return { phase: "manual", done: true, reason: "not_confirmed" };
  return { phase: state === "claimed" ? "inserting" : "requested", done: false, reason: "" };
}

export async function runInsertion(run: InsertionRun): Promise<InsertionOutcome | null> {
  const deps = run.deps ?? defaultDeps();
  const live = () => run.isCurrent() && !run.signal?.aborted;
  const paste = run.registration.target === "paste";
  const body = { nonce: run.nonce, ...run.registration };
  let refused = false;
  try {
    const r = await timed(
      deps,
      apiUrl("/ghost/ask-handoff"),
      {
        method: "POST",
        headers: { "Content-Type": "application/json" },
        body: JSON.stringify(body),
      },
      paste ? 1500 : 5000,
      run.signal,
    );
    refused = r.status >= 400 && r.status <= 499;
  } catch {
    // A network error or a timeout is not a refusal: the page may still answer.
  }
  if (!live()) return null;
  if (run.afterRegistration) {
    const opened = await run.afterRegistration();
    if (!live()) return null;
    if (!opened) {
      const o: InsertionOutcome = { phase: "open_failed", done: true, reason: "" };
      run.onPhase(o);
      return o;
    }
  }
  if (refused) {
    const o: InsertionOutcome = {
      phase: "manual",
      done: true,
      reason: paste ? "receipt_unavailable" : "registration_rejected",
    };
    run.onPhase(o);
    return o;
  }
  const start = deps.now();
  let last: InsertionOutcome = { phase: "requested", done: false, reason: "" };
  run.onPhase(last);
  await deps.sleep(FIRST_POLL_MS);
  for (;;) {
    if (!live()) return null;
    let state = "unreachable";
    let detail: string | null = null;
    try {
      const r = await timed(
        deps,
        apiUrl(`/ghost/ask-handoff/${run.nonce}`),
        { method: "GET" },
        5000,
        run.signal,
      );
      const j: unknown = await r.json();
      if (j && typeof j === "object") {
        const o = j as Record<string, unknown>;
        state = typeof o.state === "string" ? o.state : "unknown";
        detail = typeof o.detail === "string" ? o.detail : null;
      }
    } catch {
      state = "unreachable";
    }
    if (!live()) return null;
    const elapsed = deps.now() - start;
    const next = phaseFor(state, detail, elapsed);
    if (next.phase !== last.phase || next.reason !== last.reason) run.onPhase(next);
    last = next;
    // A manual outcome without a page answer keeps listening, so a late paste still counts.
    const keepListening = next.phase === "manual" && state !== "failed" && elapsed < STOP_MS;
    if (next.done && !keepListening) return next;
    if (elapsed >= STOP_MS) return next;
    await deps.sleep(elapsed < FAST_WINDOW_MS ? FAST_POLL_MS : SLOW_POLL_MS);
  }
}

/** SHA-256 of the text with line ends normalised; empty without a digest or a text. */
export async function payloadHash(text: string): Promise<string> {
  if (!text || !globalThis.crypto?.subtle) return "";
  const data = new TextEncoder().encode(text.replace(/\r\n?/g, "\n"));
  const digest = await globalThis.crypto.subtle.digest("SHA-256", data);
  return [...new Uint8Array(digest)].map((b) => b.toString(16).padStart(2, "0")).join("");
}

export function newNonce(): string {
  const b = new Uint8Array(16);
  globalThis.crypto.getRandomValues(b);
  return [...b].map((x) => x.toString(16).padStart(2, "0")).join("");
}

const UNCONFIRMED: Record<string, string> = {
  not_confirmed: "Insert not confirmed",
  no_extension_answer: "No page answer yet",
  receipt_unavailable: "No insertion receipt",
  insert_not_confirmed: "Paste attempted, not verified",
  identity_unavailable: "Clipboard identity unavailable",
};
const OTHER: Record<string, string> = {
  no_active_page: "No active browser page",
  registration_rejected: "Tarn refused the insert request",
  composer_not_found: "Composer not found",
  conversation_changed: "Conversation changed",
  insert_lost: "Composer was cleared or replaced",
  insert_failed: "The page refused the insert",
  focus_redirected: "Another field had focus",
  clipboard_empty: "Clipboard is empty",
  clipboard_unavailable: "Clipboard not readable",
  live_only: "Insertion runs on the Live page only",
  clipboard_timeout: "Clipboard read timed out",
};

export function reasonText(reason: string): string {
  return (
    UNCONFIRMED[reason] ?? OTHER[reason] ?? (reason ? reason.replace(/_/g, " ") : "Insert failed")
  );
}

export type Tone = "accent" | "ok" | "warn" | "crit";
export interface StatusMessage {
  message: string;
  detail: string | null;
  tone: Tone;
  durationMs: number;
}

export function statusMessage(
  phase: InsertionPhase,
  profileName: string | null,
  reason: string,
  flow: "ask" | "copy_open" = "ask",
  sameProject = false,
): StatusMessage {
  const m = (message: string, detail: string | null, tone: Tone, durationMs: number) => ({
    message,
    detail,
    tone,
    durationMs,
  });
  const unconfirmed = reason in UNCONFIRMED;
  if (flow === "copy_open") {
    const open = sameProject ? "PROJECT CHAT OPEN" : "NEW CHAT OPEN";
    const waiting = "Waiting for the page to paste your clipboard · not sent";
    switch (phase) {
      case "requested":
      case "inserting":
        return m(open, waiting, "accent", 42000);
      case "inserted":
        return m(open, waiting, "ok", 3600);
      case "draft_preserved":
        return m(
          "DRAFT PRESERVED",
          "That chat already had text · clipboard kept, paste it yourself",
          "warn",
          4200,
        );
      case "open_failed":
        return m("OPEN FAILED · CLIPBOARD KEPT", null, "crit", 2800);
      case "manual":
        if (reason === "clipboard_changed")
          return m(
            "NOT CONFIRMED",
            "Clipboard changed · nothing pasted · copy the handoff again",
            "warn",
            6000,
          );
        return unconfirmed
          ? m(
              "NOT CONFIRMED",
              `Chat opened · ${reasonText(reason)} · check the composer, clipboard kept`,
              "warn",
              6000,
            )
          : m(
              "NOT CONFIRMED",
              `Clipboard kept · ${reasonText(reason)} · paste manually`,
              "warn",
              4200,
            );
      default:
        break;
    }
  }
  const copied = profileName ? `COPIED · ${profileName.toUpperCase()}` : "COPIED";
  switch (phase) {
    case "copied":
      return m(copied, "Requesting insertion · not sent", "accent", 42000);
    case "copied_only":
      return m(copied, "Clipboard only · paste it yourself", "ok", 2600);
    case "requested":
      return m(copied, "Insert requested · waiting for the page · not sent", "accent", 42000);
    case "inserting":
      return m("INSERTING…", "Page is pasting · not sent", "accent", 42000);
    case "inserted":
      return reason === "payload_present"
        ? m(
            "IN COMPOSER · VERIFIED",
            "Already there, not pasted twice · review, then send",
            "ok",
            3600,
          )
        : m("INSERTED · VERIFIED", "In the composer · review, then send", "ok", 3600);
    case "draft_preserved":
      return m(
        "DRAFT PRESERVED",
        "Your draft was kept · request copied, paste it yourself",
        "warn",
        4200,
      );
    case "copy_failed":
      return m("COPY FAILED", "Nothing was copied or pasted", "crit", 2600);
    case "open_failed":
      return m("OPEN FAILED · CLIPBOARD KEPT", null, "crit", 2800);
    case "manual":
    default:
      return unconfirmed
        ? m(
            "NOT CONFIRMED",
            `Request copied · ${reasonText(reason)} · check the chat before pasting`,
            "warn",
            6000,
          )
        : m(
            "NOT CONFIRMED",
            `Request copied · ${reasonText(reason)} · paste manually`,
            "warn",
            4200,
          );
  }
}

/** Each new run on a surface supersedes the previous one. */
export class InsertionRunner {
  private counter = 0;
  private controller: AbortController | null = null;

  start(run: Omit<InsertionRun, "isCurrent" | "signal">): Promise<InsertionOutcome | null> {
    this.controller?.abort();
    const id = ++this.counter;
    const ctl = new AbortController();
    this.controller = ctl;
    return runInsertion({ ...run, isCurrent: () => id === this.counter, signal: ctl.signal });
  }

  cancel(): void {
    this.counter++;
    this.controller?.abort();
  }
}
