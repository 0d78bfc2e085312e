// The extension's service worker: the only part that talks to the local Tarn backend. Content
// scripts hand it what their page shows; it adds the tab's page id and the pairing secret.
export {};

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

interface Answer {
  status: number;
  body: Record<string, unknown>;
}

async function call(
  method: "GET" | "POST",
  path: string,
  body?: unknown,
  override?: Config,
): Promise<Answer> {
  const c = override ?? (await config());
  if (!c) return { status: 0, body: { detail: "not paired" } };
  const ctl = new AbortController();
  const timer = setTimeout(() => ctl.abort(), 4000);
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
  }
}

const pageId = (provider: string, tab: number | undefined) =>
  `${provider}-tab${tab ?? 0}`;
const providers = new Map<number, string>();

chrome.runtime.onMessage.addListener((msg, sender, reply) => {
  const tab = sender.tab?.id;
  const run = async (): Promise<unknown> => {
    switch (msg?.type) {
      case "report": {
        const provider = String(msg.page?.provider ?? "");
        if (tab !== undefined) providers.set(tab, provider);
        return call("POST", "/extension/pages", {
          ...msg.page,
          page_id: pageId(provider, tab),
        });
      }
      case "heartbeat": {
        const provider = tab !== undefined ? providers.get(tab) : undefined;
        if (!provider) return { status: 404, body: {} };
        return call("POST", "/extension/heartbeat", {
          page_id: pageId(provider, tab),
          focused: msg.focused === true,
          visible: msg.visible === true,
        });
      }
      case "claim":
      case "result": {
        const provider = tab !== undefined ? providers.get(tab) : undefined;
        if (!provider || !/^[0-9a-f]{16,64}$/.test(String(msg.nonce)))
          return { status: 400, body: {} };
        const { type, nonce, ...rest } = msg;
        return call("POST", `/extension/insertions/${nonce}/${type}`, {
          ...rest,
          page_id: pageId(provider, tab),
        });
      }
      case "test-pairing":
        return call("GET", "/extension/hello", undefined, {
          port: Number(msg.port),
          secret: String(msg.secret),
        });
      default:
        return { status: 400, body: {} };
    }
  };
  run().then(reply, (e) => reply({ status: 0, body: { detail: String(e) } }));
  return true;
});

chrome.tabs.onRemoved.addListener((tab) => {
  const provider = providers.get(tab);
  if (!provider) return;
  providers.delete(tab);
  void call("POST", "/extension/pages/forget", {
    page_id: pageId(provider, tab),
  });
});
