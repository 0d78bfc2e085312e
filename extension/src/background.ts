// The extension's service worker: the only part that talks to the local Tarn backend. Content
// scripts hand it what their page shows; it adds the tab's page id and the pairing secret. For
// the requests to its pages it holds one wait open at the backend, for every tab at once, and
// hands each request to its tab as it arrives.
import type { Answer, ToWorker } from "./protocol";
import { NONCE } from "./protocol";

interface Config {
  port: number;
  secret: string;
}

async function config(): Promise<Config | null> {
  const c = await chrome.storage.local.get(["port", "secret"]);
  const port = Number(c.port);
  const secret = typeof c.secret === "string" ? c.secret : "";
  if (
    !Number.isInteger(port) ||
    port < 1 ||
    port > 65535 ||
    !/^[0-9a-f]{64}$/.test(secret)
  )
    return null;
  return { port, secret };
}

async function call(
  method: "GET" | "POST",
  path: string,
  body?: unknown,
  opts: { config?: Config; timeoutMs?: number; signal?: AbortSignal } = {},
): Promise<Answer> {
  const c = opts.config ?? (await config());
  if (!c) return { status: 0, body: { detail: "not paired" } };
  const ctl = new AbortController();
  const stop = () => ctl.abort();
  opts.signal?.addEventListener("abort", stop);
  const timer = setTimeout(stop, opts.timeoutMs ?? 4000);
  try {
    const r = await fetch(`http://127.0.0.1:${c.port}${path}`, {
      method,
      cache: "no-store",
      signal: ctl.signal,
      headers: {
        "X-Tarn-Pairing": c.secret,
        ...(body === undefined ? {} : { "Content-Type": "application/json" }),
      },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const j = (await r.json().catch(() => ({}))) as Record<string, unknown>;
    return { status: r.status, body: j };
  } catch (e) {
    return {
      status: 0,
      body: { detail: e instanceof Error ? e.message : String(e) },
    };
  } finally {
    clearTimeout(timer);
    opts.signal?.removeEventListener("abort", stop);
  }
}

const pageId = (provider: string, tab: number) => `${provider}-tab${tab}`;
const pages = new Map<number, string>(); // tab -> page id

// ---- the held wait for requests ----

// The backend holds a wait up to 20 s; the worker gives up a little later, well before the
// browser would end a worker whose fetch takes 30 s.
const WAIT_TIMEOUT_MS = 25_000;
const waiter = [...crypto.getRandomValues(new Uint8Array(16))]
  .map((b) => b.toString(16).padStart(2, "0"))
  .join("");
const handed = new Map<string, number>(); // nonce -> when it went to its tab
let waiting = false;
let rewait: AbortController | null = null;
const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));

function deliver(list: unknown): void {
  if (!Array.isArray(list)) return;
  for (const i of list as Record<string, unknown>[]) {
    const nonce = String(i.nonce);
    if (!NONCE.test(nonce) || typeof i.text !== "string") continue;
    handed.set(nonce, Date.now());
    for (const [tab, id] of pages)
      if (id === i.page_id)
        chrome.tabs
          .sendMessage(tab, { type: "insert", nonce, text: i.text })
          .catch(() => undefined);
  }
}

async function waitForRequests(): Promise<void> {
  if (waiting) return;
  waiting = true;
  try {
    while (pages.size) {
      for (const [n, at] of handed)
        if (Date.now() - at > 120_000) handed.delete(n);
      const ctl = new AbortController();
      rewait = ctl;
      const r = await call(
        "POST",
        "/extension/insertions/wait",
        {
          waiter,
          page_ids: [...new Set(pages.values())],
          seen: [...handed.keys()],
        },
        { timeoutMs: WAIT_TIMEOUT_MS, signal: ctl.signal },
      );
      rewait = null;
      if (ctl.signal.aborted) continue; // the tabs changed: wait again for the new set
      if (r.status !== 200) {
        await sleep(r.status === 0 ? 5000 : 15_000);
        continue;
      }
      deliver(r.body.insertions);
      if (r.body.recording === false) await sleep(30_000);
      else if (r.body.waited === false) await sleep(3000);
    }
  } finally {
    waiting = false;
  }
}

function pagesChanged(): void {
  rewait?.abort();
  void waitForRequests();
}

// ---- messages from the content scripts and the options page ----

async function handle(msg: ToWorker, tab: number | undefined): Promise<Answer> {
  const id = tab === undefined ? undefined : pages.get(tab);
  switch (msg.type) {
    case "report": {
      if (tab === undefined) return { status: 400, body: {} };
      const provider = String(msg.page.provider);
      const next = pageId(provider, tab);
      const r = await call("POST", "/extension/pages", {
        ...msg.page,
        page_id: next,
      });
      if (pages.get(tab) !== next) {
        pages.set(tab, next);
        pagesChanged();
      } else {
        void waitForRequests(); // a worker that restarted picks its wait up again
      }
      return r;
    }
    case "heartbeat":
      if (!id) return { status: 404, body: {} };
      return call("POST", "/extension/heartbeat", {
        page_id: id,
        focused: msg.focused === true,
        visible: msg.visible === true,
      });
    case "check":
    case "claim":
    case "result": {
      if (!id || !NONCE.test(String(msg.nonce)))
        return { status: 400, body: {} };
      const { type, nonce, ...rest } = msg;
      return call("POST", `/extension/insertions/${nonce}/${type}`, {
        ...rest,
        page_id: id,
      });
    }
    case "test-pairing":
      return call("GET", "/extension/hello", undefined, {
        config: { port: Number(msg.port), secret: String(msg.secret) },
      });
    default:
      return { status: 400, body: {} };
  }
}

chrome.runtime.onMessage.addListener((msg: ToWorker, sender, reply) => {
  // Only this extension's own pages and content scripts; no web page can reach the worker.
  if (sender.id !== chrome.runtime.id) return;
  handle(msg, sender.tab?.id).then(reply, (e) =>
    reply({ status: 0, body: { detail: String(e) } }),
  );
  return true;
});

chrome.tabs.onRemoved.addListener((tab) => {
  const id = pages.get(tab);
  if (!id) return;
  pages.delete(tab);
  pagesChanged();
  void call("POST", "/extension/pages/forget", { page_id: id });
});
