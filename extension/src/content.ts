// Runs in the chat pages: tells the local Tarn what this page is and how large its visible
// conversation is, and places requested text in the composer. It never submits anything: no
// Enter key, no send button, no form submission.

interface Adapter {
  provider: "chatgpt" | "claude" | "gemini";
  composer: string;
  messages: string;
  model: string | null;
  limitNotice: RegExp;
}

const ADAPTERS: Record<string, Adapter> = {
  chatgpt: {
    provider: "chatgpt",
    composer:
      "#prompt-textarea, textarea[name='prompt-textarea'], div[contenteditable='true'][role='textbox']",
    messages: "[data-message-author-role]",
    model: "[data-testid='model-switcher-dropdown-button']",
    limitNotice:
      /(conversation|chat) is (too long|getting long)|maximum (context|length) for this conversation/i,
  },
  claude: {
    provider: "claude",
    composer:
      "div.ProseMirror[contenteditable='true'], div[contenteditable='true'][role='textbox']",
    messages:
      "[data-testid='user-message'], .font-claude-message, [data-is-streaming]",
    model: "[data-testid='model-selector-dropdown']",
    limitNotice: /(chat|conversation) is (getting )?(too )?long|length limit/i,
  },
  gemini: {
    provider: "gemini",
    composer:
      "rich-textarea div[contenteditable='true'], div.ql-editor[contenteditable='true']",
    messages: "user-query, model-response",
    model: null,
    limitNotice: /conversation (is too long|has reached)/i,
  },
};

declare const __TARN_EXT_HOSTS: Record<string, string> | undefined;

function adapterFor(host: string): Adapter | null {
  const extra = typeof __TARN_EXT_HOSTS === "object" ? __TARN_EXT_HOSTS : {};
  const h = host.toLowerCase();
  const key =
    extra[h] ??
    (h === "chatgpt.com" || h === "chat.openai.com"
      ? "chatgpt"
      : h === "claude.ai"
        ? "claude"
        : h === "gemini.google.com"
          ? "gemini"
          : null);
  return key ? (ADAPTERS[key] ?? null) : null;
}

const adapter = adapterFor(location.hostname);

function routeIds(path: string): {
  conversation_id: string;
  project_path: string;
  project_id: string;
} {
  const conv = /\/(?:c|chat|app)\/([A-Za-z0-9_-]{6,})/.exec(path)?.[1] ?? "";
  const g = /\/g\/([A-Za-z0-9_-]+)/.exec(path)?.[1];
  const project = /\/project\/([0-9a-f-]{36})/i.exec(path)?.[1];
  return {
    conversation_id: conv,
    project_path: g ? `/g/${g}/project` : project ? `/project/${project}` : "",
    project_id: g ?? project ?? "",
  };
}

let lastText = { length: -1, turns: 0, at: 0 };

// Counting the visible transcript is the only work proportional to the page; it runs at most
// every 5 s and not at all while the tab is hidden.
function contextEvidence(a: Adapter): Record<string, unknown> | null {
  const nodes = document.querySelectorAll(a.messages);
  let chars = 0;
  nodes.forEach((n) => (chars += (n.textContent ?? "").length));
  const notice = document.body
    ? a.limitNotice.exec(document.body.innerText.slice(-4000))?.[0]
    : undefined;
  const model = a.model
    ? document.querySelector(a.model)?.textContent?.trim()
    : undefined;
  lastText = { length: chars, turns: nodes.length, at: Date.now() };
  if (!nodes.length && !notice) return null;
  return {
    estimated_tokens: Math.round(chars / 4),
    turn_count: nodes.length,
    source: "visible_transcript",
    confidence: "low",
    ...(model ? { model: model.slice(0, 80) } : {}),
    ...(notice ? { band: "HANDOFF", limit_notice: notice.slice(0, 160) } : {}),
  };
}

async function send<T = { status: number; body: Record<string, unknown> }>(
  msg: unknown,
): Promise<T | null> {
  try {
    return await chrome.runtime.sendMessage<T>(msg);
  } catch {
    return null; // the extension was reloaded; this script is orphaned
  }
}

function composerText(el: Element): string {
  return el instanceof HTMLTextAreaElement
    ? el.value
    : ((el as HTMLElement).innerText ?? el.textContent ?? "");
}
const squash = (s: string) => s.replace(/\s+/g, " ").trim();

function place(el: Element, text: string): void {
  const h = el as HTMLElement;
  h.focus();
  if (el instanceof HTMLTextAreaElement) {
    const setter = Object.getOwnPropertyDescriptor(
      HTMLTextAreaElement.prototype,
      "value",
    )?.set;
    setter?.call(el, text);
    el.dispatchEvent(new Event("input", { bubbles: true }));
    return;
  }
  // The editor frameworks of these pages listen for real input; insertText is the closest to a
  // user typing and keeps their undo history.
  if (!document.execCommand("insertText", false, text)) {
    h.textContent = text;
    h.dispatchEvent(
      new InputEvent("input", {
        bubbles: true,
        inputType: "insertText",
        data: text,
      }),
    );
  }
}

async function insert(
  nonce: string,
  text: string | null,
  extra: Record<string, unknown> = {},
): Promise<void> {
  const claim = await send({ type: "claim", nonce, ...extra });
  if (!claim || claim.status !== 200) return;
  const payload =
    text ??
    String(
      (claim.body.insertion as Record<string, unknown> | undefined)?.text ?? "",
    );
  const result = (state: "pasted" | "failed", detail = "") =>
    send({ type: "result", nonce, state, detail });
  const el = adapter ? document.querySelector(adapter.composer) : null;
  if (!el || !payload)
    return void result("failed", el ? "insert_failed" : "composer_not_found");
  const before = squash(composerText(el));
  if (before && before.includes(squash(payload)))
    return void result("pasted", "payload_present");
  if (before) return void result("failed", "draft_preserved"); // the user's draft is never replaced
  const active = document.activeElement;
  if (
    active &&
    active !== document.body &&
    active !== el &&
    !el.contains(active) &&
    (active as HTMLElement).isContentEditable
  )
    return void result("failed", "focus_redirected");
  place(el, payload);
  // Let the editor apply the input before checking what it shows.
  await new Promise((r) => setTimeout(r, 0));
  const after = squash(composerText(el));
  void result(
    after.includes(squash(payload).slice(0, 200)) ? "pasted" : "failed",
    after ? "" : "insert_not_confirmed",
  );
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

async function readClipboard(): Promise<string | null> {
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
}

// A chat opened by the Ghost's Copy+Open carries "#tarn-paste-handoff=<nonce>": paste the
// clipboard the user copied, if it is still the same text.
async function pasteFromMarker(): Promise<void> {
  const m = /(?:^|&|#)tarn-paste-handoff=([0-9a-f]{16,64})/.exec(location.hash);
  if (!m) return;
  const nonce = m[1]!;
  const url = new URL(location.href);
  url.searchParams.delete("tarn_paste");
  url.hash = "";
  history.replaceState(history.state, "", url.toString());
  await report();
  const text = await readClipboard();
  if (!text) {
    await send({ type: "claim", nonce, payload_sha256: "" });
    return;
  }
  await insert(nonce, text, { payload_sha256: await sha256(text) });
}

let lastReportKey = "";
let lastReportAt = 0;
let busy = false;

async function report(): Promise<void> {
  if (!adapter) return;
  const visible = document.visibilityState === "visible";
  const page = {
    provider: adapter.provider,
    url: location.href,
    title: document.title.slice(0, 500),
    ...routeIds(location.pathname),
    focused: visible && document.hasFocus(),
    visible,
    context: contextEvidence(adapter),
  };
  lastReportKey = `${page.url}|${page.title}`;
  lastReportAt = Date.now();
  const r = await send({ type: "report", page });
  await handle(r);
}

async function handle(
  r: { status: number; body: Record<string, unknown> } | null,
): Promise<void> {
  const list = Array.isArray(r?.body.insertions)
    ? (r!.body.insertions as Record<string, unknown>[])
    : [];
  for (const i of list)
    if (typeof i.nonce === "string")
      await insert(i.nonce, typeof i.text === "string" ? i.text : null);
}

async function tick(): Promise<void> {
  if (busy) return;
  busy = true;
  try {
    const visible = document.visibilityState === "visible";
    const changed = `${location.href}|${document.title}` !== lastReportKey;
    if (changed || Date.now() - lastReportAt > (visible ? 5000 : 15000))
      return await report();
    const r = await send({
      type: "heartbeat",
      focused: visible && document.hasFocus(),
      visible,
    });
    if (r?.status === 404) return await report();
    await handle(r);
  } finally {
    busy = false;
  }
}

// Short ticks while the user looks at the page, so a requested insertion lands quickly; slow
// ones in the background.
function loop(): void {
  void tick().finally(() =>
    setTimeout(loop, document.visibilityState === "visible" ? 250 : 3000),
  );
}

if (adapter) {
  void pasteFromMarker().finally(loop);
  (globalThis as Record<string, unknown>).__tarnCompanion = {
    lastText: () => lastText,
  };
}
