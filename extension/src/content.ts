// Runs in the chat pages: tells the local Tarn what this page is and how large its visible
// conversation is, and places requested text in the composer. It never submits anything: no
// Enter key, no send button, no form submission.
import { adapterFor, type Adapter } from "./adapters";
import {
  composerText,
  findComposer,
  placeText,
  sameText,
  squash,
} from "./composer";
import { limitNotice, routeIds, transcriptSize } from "./pageReading";
import type {
  Answer,
  ClipboardFailure,
  FailReason,
  InsertRequest,
  PageReport,
  ToWorker,
} from "./protocol";
import { NONCE } from "./protocol";

declare const __TARN_EXT_HOSTS: Record<string, string> | undefined;

// Local looks at the page are cheap; calls to the backend happen only when something changed,
// plus a heartbeat at a calm pace that keeps the page well inside the backend's freshness
// (current for 45 s, fresh for 90 s). Requests for this page arrive through the service
// worker's held wait, so no fast polling is needed for them.
const LOOK_VISIBLE_MS = 1000;
const LOOK_HIDDEN_MS = 5000;
const COUNT_EVERY_MS = 5000;
const HEARTBEAT_VISIBLE_MS = 15_000;
const HEARTBEAT_HIDDEN_MS = 30_000;
const CLIPBOARD_TIMEOUT_MS = 3000;

async function send<T = Answer>(msg: ToWorker): Promise<T | null> {
  try {
    return (await chrome.runtime.sendMessage<ToWorker, T>(msg)) ?? null;
  } catch {
    return null; // the extension was reloaded; this script is orphaned
  }
}

let lastText = { length: -1, turns: 0, at: 0 };

// Counting the visible transcript is the only work proportional to the page; it runs at most
// every 5 s, and while the tab is hidden only when the page changed.
function contextEvidence(a: Adapter): Record<string, unknown> | null {
  const size = transcriptSize(document, a.messages);
  const notice = limitNotice(document, a, findComposer(document, a));
  const model = a.model
    ? document.querySelector(a.model)?.textContent?.trim()
    : undefined;
  lastText = { length: size.chars, turns: size.turns, at: Date.now() };
  if (!size.turns && !notice) return null;
  return {
    estimated_tokens: Math.round(size.chars / 4),
    turn_count: size.turns,
    source: "visible_transcript",
    confidence: "low",
    ...(model ? { model: model.slice(0, 80) } : {}),
    ...(notice ? { band: "HANDOFF", limit_notice: notice.slice(0, 160) } : {}),
  };
}

// ---- insertion ----

const attempted = new Set<string>();
let queue: Promise<void> = Promise.resolve();
let reportedConversation = "";

function enqueue(
  nonce: string,
  text: string | null,
  extra: Partial<ToWorker> = {},
): void {
  if (!NONCE.test(nonce) || attempted.has(nonce)) return;
  attempted.add(nonce);
  queue = queue.then(() => insert(nonce, text, extra)).catch(() => undefined);
}

const pause = (ms: number) => new Promise((r) => setTimeout(r, ms));
// One task later, without the timer throttling of background tabs.
const nextTask = () =>
  new Promise<void>((r) => {
    const ch = new MessageChannel();
    ch.port1.onmessage = () => r();
    ch.port2.postMessage(null);
  });

async function insert(
  nonce: string,
  text: string | null,
  extra: Partial<ToWorker>,
): Promise<void> {
  const claim = await send({ type: "claim", nonce, ...extra } as ToWorker);
  if (!claim || claim.status !== 200) return; // taken, expired, or refused with its reason
  const insertion = claim.body.insertion as Record<string, unknown> | undefined;
  const payload =
    text ?? (typeof insertion?.text === "string" ? insertion.text : "");
  const failed = (detail: FailReason) =>
    send({ type: "result", nonce, state: "failed", detail });
  const pasted = (detail: "" | "payload_present") =>
    send({ type: "result", nonce, state: "pasted", detail });
  if (!adapter) return void failed("composer_not_found");
  if (routeIds(location.pathname).conversation_id !== reportedConversation)
    return void failed("conversation_changed");
  const el = findComposer(document, adapter);
  if (!el) return void failed("composer_not_found");
  if (!payload) return void failed("insert_failed");
  const before = composerText(el);
  if (squash(before) && squash(before).includes(squash(payload)))
    return void pasted("payload_present");
  if (squash(before)) return void failed("draft_preserved"); // the user's draft is never replaced
  const active = document.activeElement as HTMLElement | null;
  if (
    active &&
    active !== document.body &&
    !el.contains(active) &&
    active.isContentEditable
  )
    return void failed("focus_redirected");
  if (!placeText(el, payload)) return void failed("insert_failed");
  // The editors apply the input in their own observers; read back once they have.
  await nextTask();
  const now = findComposer(document, adapter) ?? el;
  const after = composerText(now);
  if (!squash(after)) return void failed("insert_failed");
  // Text the editor changed (typographic quotes, dashes) is in the composer but is not the
  // request: the user is told to check it.
  if (!sameText(after, payload)) return void failed("insert_not_confirmed");
  void pasted("");
}

async function sha256(text: string): Promise<string> {
  const d = await crypto.subtle.digest(
    "SHA-256",
    new TextEncoder().encode(text.replace(/\r\n?/g, "\n")),
  );
  return [...new Uint8Array(d)]
    .map((b) => b.toString(16).padStart(2, "0"))
    .join("");
}

async function readClipboard(): Promise<
  { text: string } | { failure: ClipboardFailure }
> {
  const read = async (): Promise<string | null> => {
    try {
      return await navigator.clipboard.readText();
    } catch {
      const area = document.createElement("textarea");
      area.style.cssText = "position:fixed;opacity:0;left:-9999px";
      document.body.appendChild(area);
      area.focus();
      const ok = document.execCommand("paste");
      const t = area.value;
      area.remove();
      return ok ? t : null;
    }
  };
  const timeout = pause(CLIPBOARD_TIMEOUT_MS).then(() => "timeout" as const);
  const t = await Promise.race([read(), timeout]);
  if (t === "timeout") return { failure: "clipboard_timeout" };
  if (t === null) return { failure: "clipboard_unavailable" };
  return t ? { text: t } : { failure: "clipboard_empty" };
}

// A chat opened by the Ghost's Copy+Open carries "#tarn-paste-handoff=<nonce>": paste the
// clipboard the user copied, if it is still the same text. Any site can link to a chat with
// such a marker, so the backend confirms the request before the clipboard is touched.
async function pasteFromMarker(): Promise<void> {
  const m = /(?:^|&|#)tarn-paste-handoff=([0-9a-f]{16,64})/.exec(location.hash);
  if (!m) return;
  const nonce = m[1]!;
  const url = new URL(location.href);
  url.searchParams.delete("tarn_paste");
  url.hash = "";
  history.replaceState(history.state, "", url.toString());
  await report();
  const known = await send({ type: "check", nonce, url: location.href });
  if (known?.status !== 200) return;
  const clip = await readClipboard();
  if ("failure" in clip) {
    attempted.add(nonce);
    await send({ type: "claim", nonce, failure: clip.failure });
    return;
  }
  enqueue(nonce, clip.text, { payload_sha256: await sha256(clip.text) });
  await queue;
}

// ---- reporting ----

interface Sent {
  key: string;
  evidence: string;
  focused: boolean;
  visible: boolean;
  at: number;
}
let sent: Sent | null = null;
let evidence: {
  value: Record<string, unknown> | null;
  at: number;
  key: string;
} | null = null;
let busy = false;

function pageKey(): string {
  return `${location.href}|${document.title}`;
}

function currentEvidence(
  a: Adapter,
  visible: boolean,
): Record<string, unknown> | null {
  const key = pageKey();
  const due =
    !evidence ||
    evidence.key !== key ||
    (visible && Date.now() - evidence.at >= COUNT_EVERY_MS);
  if (due) evidence = { value: contextEvidence(a), at: Date.now(), key };
  return evidence!.value;
}

async function report(): Promise<void> {
  if (!adapter) return;
  const visible = document.visibilityState === "visible";
  const focused = visible && document.hasFocus();
  const context = currentEvidence(adapter, visible);
  const ids = routeIds(location.pathname);
  const page: PageReport = {
    provider: adapter.provider,
    url: location.href,
    title: document.title.slice(0, 500),
    ...ids,
    focused,
    visible,
    context,
  };
  sent = {
    key: pageKey(),
    evidence: JSON.stringify(context),
    focused,
    visible,
    at: Date.now(),
  };
  reportedConversation = ids.conversation_id;
  handle(await send({ type: "report", page }));
}

function handle(r: Answer | null): void {
  const list = Array.isArray(r?.body.insertions)
    ? (r!.body.insertions as Record<string, unknown>[])
    : [];
  for (const i of list)
    if (typeof i.nonce === "string" && typeof i.text === "string")
      enqueue(i.nonce, i.text);
}

// A look at the page: report what changed, or send the calm heartbeat when one is due.
async function look(): Promise<void> {
  if (!adapter || busy) return;
  busy = true;
  try {
    const visible = document.visibilityState === "visible";
    const focused = visible && document.hasFocus();
    const context = currentEvidence(adapter, visible);
    if (
      !sent ||
      sent.key !== pageKey() ||
      sent.evidence !== JSON.stringify(context)
    )
      return await report();
    const due =
      Date.now() - sent.at >=
      (visible ? HEARTBEAT_VISIBLE_MS : HEARTBEAT_HIDDEN_MS);
    if (!due && focused === sent.focused && visible === sent.visible) return;
    sent = { ...sent, focused, visible, at: Date.now() };
    const r = await send({ type: "heartbeat", focused, visible });
    if (r?.status === 404) return await report(); // the backend or the worker restarted
    handle(r);
  } finally {
    busy = false;
  }
}

function loop(): void {
  void look().finally(() =>
    setTimeout(
      loop,
      document.visibilityState === "visible" ? LOOK_VISIBLE_MS : LOOK_HIDDEN_MS,
    ),
  );
}

const adapter = adapterFor(
  location.hostname,
  typeof __TARN_EXT_HOSTS === "object" ? __TARN_EXT_HOSTS : {},
);

if (adapter) {
  chrome.runtime.onMessage.addListener((msg: InsertRequest, sender) => {
    if (sender.id !== chrome.runtime.id || msg?.type !== "insert") return;
    enqueue(String(msg.nonce), String(msg.text));
  });
  // Focus and visibility are reported as they change, not at the next look.
  for (const [target, event] of [
    [window, "focus"],
    [window, "blur"],
    [document, "visibilitychange"],
  ] as const)
    target.addEventListener(event, () => void look());
  void pasteFromMarker().finally(loop);
  (globalThis as Record<string, unknown>).__tarnCompanion = {
    lastText: () => lastText,
  };
}
