import { execFileSync } from "node:child_process";
import { createHash } from "node:crypto";
import { mkdirSync, mkdtempSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { chromium, type BrowserContext, type Page } from "playwright-core";
import {
  api,
  backendAvailable,
  bootstrapScript,
  cleanup,
  startBackend,
  startPageServer,
  TOKEN,
  waitFor,
} from "../../harness/backend.mjs";
import { CHROMIUM } from "../../harness/browser.mjs";
import { startChatSites } from "../../harness/chatSites.mjs";
import { pairExtension } from "../../harness/extension.mjs";
import { startRelay } from "../../harness/relay.mjs";

const ROOT = resolve(import.meta.dirname, "../../..");
const EXTENSION = join(ROOT, "extension/dist-test");
const ARTIFACTS = resolve(import.meta.dirname, "../../test-results");

type Kind = "chatgpt" | "chatgpt-textarea" | "claude" | "gemini";
type RelayCall = Awaited<ReturnType<typeof startRelay>>["calls"][number];
type Status = {
  context_gauge?: { monitored_page?: Record<string, unknown> };
  frontier?: {
    context_pressure?: Record<string, unknown>;
    runtime_diagnostics?: Record<string, unknown>;
  };
};
type ChatWindow = {
  __composer: { text(): string; set(t: string): void };
  __sent: string[];
  __ready?: boolean;
};

// The extension in Chromium on pages shaped like each chat site, with the sites' real editor
// libraries; every call the extension makes passes a recording relay to the real backend.
describe.skipIf(!backendAvailable)("browser extension on the chat sites", () => {
  let backend: Awaited<ReturnType<typeof startBackend>>;
  let relay: Awaited<ReturnType<typeof startRelay>>;
  let sites: Awaited<ReturnType<typeof startChatSites>>;
  let pages: Awaited<ReturnType<typeof startPageServer>>;
  let context: BrowserContext;
  let profile: string;

  beforeAll(async () => {
    execFileSync(process.execPath, [join(ROOT, "extension/build.mjs"), "--test"], {
      stdio: "ignore",
    });
    pages = await startPageServer();
    backend = await startBackend({ TARN_DEV_ORIGINS: pages.origin });
    relay = await startRelay(backend.port);
    sites = await startChatSites();
    profile = mkdtempSync(join(tmpdir(), "tarn-ext-sites-"));
    context = await chromium.launchPersistentContext(profile, {
      executablePath: CHROMIUM,
      headless: false,
      ignoreHTTPSErrors: true,
      ignoreDefaultArgs: ["--disable-extensions"],
      args: [
        "--headless=new",
        "--no-sandbox",
        "--disable-gpu",
        `--disable-extensions-except=${EXTENSION}`,
        `--load-extension=${EXTENSION}`,
        `--host-resolver-rules=${sites.resolverRules}`,
      ],
    });
    for (const origin of [pages.origin, "https://chatgpt.com", "https://links.example"])
      await context.grantPermissions(["clipboard-read", "clipboard-write"], { origin });
    const r = await api(backend.base, "/monitor/pairing", { method: "POST" });
    const { secret } = (await r.json()) as { secret: string };
    expect(await pairExtension(context, relay.port, secret)).toMatch(/^Paired\./);
  });
  afterAll(async () => {
    await context?.close();
    await sites?.close();
    await relay?.close();
    await pages?.close();
    await backend?.stop();
    if (backend) cleanup(backend.dir);
    if (profile) cleanup(profile);
  });

  async function status(): Promise<Status> {
    return (await (await api(backend.base, "/background/status")).json()) as Status;
  }

  /** Opens a chat page and waits until the backend monitors it with its transcript read. */
  async function open(kind: Kind, opts: Record<string, unknown> = {}) {
    const url = sites.url(kind, opts);
    const page = await context.newPage();
    await page.goto(url);
    await page.waitForFunction(() => (window as unknown as ChatWindow).__ready === true);
    const pageId = await waitFor(`${kind} to be monitored`, async () => {
      const s = await status();
      const mp = s.context_gauge?.monitored_page;
      return mp?.url === url && s.frontier?.context_pressure?.has_signal !== undefined
        ? String(mp.selected_page_id)
        : null;
    });
    return { page, url, pageId };
  }
  // The relay records a call as it arrives and its status once the backend has answered it, which
  // can be after the test has read the request's outcome from the backend itself.
  const answered = (match: (c: RelayCall, i: number) => boolean) =>
    waitFor("the relayed calls to be answered", () => {
      const found = relay.calls.filter(match);
      return found.length > 0 && found.every((c) => c.status !== null) ? found : null;
    });
  const pressure = async () => (await status()).frontier?.context_pressure ?? {};
  const editorText = (p: Page) =>
    p.evaluate(() => (window as unknown as ChatWindow).__composer.text());
  const sent = (p: Page) => p.evaluate(() => (window as unknown as ChatWindow).__sent);

  async function ask(pageId: string, text: string): Promise<string> {
    const nonce = createHash("sha256")
      .update(`${pageId}${text}${Math.random()}`)
      .digest("hex")
      .slice(0, 32);
    const r = await api(backend.base, "/ghost/ask-handoff", {
      method: "POST",
      body: JSON.stringify({ nonce, target: "active", page_id: pageId, text }),
    });
    expect(r.status).toBe(200);
    return nonce;
  }
  async function outcome(nonce: string, final = true) {
    return waitFor(`the insertion ${nonce} to end`, async () => {
      const j = (await (await api(backend.base, `/ghost/ask-handoff/${nonce}`)).json()) as {
        state: string;
        detail: string | null;
      };
      return !final || j.state === "pasted" || j.state === "failed" ? j : null;
    });
  }

  it.each(["chatgpt", "claude", "gemini"] as const)(
    "%s: counts each message once and takes no chat words for the site's notice",
    async (kind) => {
      const { page, url } = await open(kind, { turns: 8 });
      const want = sites.expected(url)!;
      const p = await waitFor("the transcript reading", async () => {
        const c = await pressure();
        return c.turn_count != null ? c : null;
      });
      expect(p.turn_count).toBe(want.turns);
      expect(p.estimated_tokens).toBe(Math.round(want.chars / 4));
      expect(p.band).toBeNull();
      expect(p.limit_notice).toBeUndefined();
      await page.close();
    },
  );

  it.each([
    ["chatgpt", { notice: "top", turns: 30, tail: true }],
    ["chatgpt", { notice: "composer", turns: 4, tail: true }],
    ["claude", { notice: "composer", turns: 4, tail: true }],
    ["gemini", { notice: "top", turns: 30 }],
  ] as const)("%s: finds the site's notice where the site puts it (%o)", async (kind, opts) => {
    const { page } = await open(kind, opts);
    const p = await waitFor("the notice to be read", async () => {
      const c = await pressure();
      return c.band === "HANDOFF" ? c : null;
    });
    expect(sites.notice(kind)).toContain(p.limit_notice);
    await page.close();
  });

  it.each([
    ["chatgpt", "ProseMirror"],
    ["gemini", "Quill"],
    ["chatgpt-textarea", "textarea"],
  ] as const)(
    "%s (%s): the text lands exactly, one undo takes it out, nothing is sent",
    async (kind, editor) => {
      const { page, pageId } = await open(kind, { turns: 2 });
      const text =
        'Handoff: "Plan the launch"\n\n- Provider: the chat -- as it is\n- Next: check the rollout\nLast line';
      const nonce = await ask(pageId, text);
      expect(await outcome(nonce)).toEqual({ state: "pasted", detail: null });
      expect(await editorText(page), editor).toBe(text);
      await page.bringToFront();
      await page.keyboard.press("Control+z");
      await expect.poll(() => editorText(page)).toBe("");
      expect(await sent(page)).toEqual([]);
      await page.close();
    },
  );

  it("a draft in the editor is kept and the request ends as draft_preserved", async () => {
    const { page, pageId } = await open("gemini", { turns: 2 });
    await page.evaluate(() => (window as unknown as ChatWindow).__composer.set("my own draft"));
    const nonce = await ask(pageId, "the handoff");
    expect(await outcome(nonce)).toEqual({ state: "failed", detail: "draft_preserved" });
    expect(await editorText(page)).toBe("my own draft");
    await page.close();
  });

  it("an editor that changes the text: the request is recorded as failed, and the Ghost says so at once", async () => {
    // This editor curls every straight quote it gets, so the composer ends up holding a text
    // other than the request.
    const { page, url, pageId } = await open("claude", { turns: 2, autoformat: true });
    const nonce = await ask(pageId, 'Continue "the launch plan"');
    expect(await outcome(nonce)).toEqual({ state: "failed", detail: "insert_not_confirmed" });
    const [result] = await answered((c) => c.path.endsWith(`${nonce}/result`));
    expect(result?.status).toBe(200); // the extension's own answer was recorded
    expect(await editorText(page)).toBe("Continue \u201cthe launch plan\u201c");
    await page.evaluate(() => (window as unknown as ChatWindow).__composer.set(""));

    // The same through the Ghost: its handoff text has straight quotes too.
    const ghost = await context.newPage();
    await ghost.setViewportSize({ width: 260, height: 180 });
    await ghost.addInitScript(bootstrapScript(backend.base, TOKEN));
    await ghost.goto(`${pages.origin}/ghost.html`);
    // The Ghost asks the page of its own monitored-page poll, which also gives its CONTEXT line
    // (the MODEL line comes from another poll): once that line shows this page's count, the
    // Ghost knows the page to ask.
    const tokens = Math.round(sites.expected(url)!.chars / 4).toLocaleString("en-US");
    await ghost
      .locator(".lines .row", { hasText: "CONTEXT" })
      .locator("b", { hasText: `≥${tokens} TOK` })
      .waitFor({ timeout: 15000 });
    await ghost.bringToFront();
    const asked = relay.calls.length;
    await ghost.keyboard.press("Control+Shift+C");
    await ghost
      .locator("[role=status]", { hasText: "NOT CONFIRMED" })
      .filter({ hasText: "Paste attempted, not verified" })
      .waitFor({ timeout: 8000 });
    mkdirSync(ARTIFACTS, { recursive: true });
    await ghost.screenshot({ path: join(ARTIFACTS, "ghost-insert-not-confirmed.png") });
    const results = await answered((c, i) => i >= asked && c.path.endsWith("/result"));
    expect(results.map((c) => [JSON.parse(c.body).detail, c.status])).toEqual([
      ["insert_not_confirmed", 200],
    ]);
    expect(await editorText(page)).toContain("\u201cUniversal\u201c");
    expect(await sent(page)).toEqual([]);
    await ghost.close();
    await page.close();
  });

  it("a Copy+Open link from another site never reaches the clipboard; a registered one pastes it exactly", async () => {
    const clip = "the user's private clipboard text";
    const forum = await context.newPage();
    await forum.goto("https://links.example/");
    await forum.evaluate((t) => navigator.clipboard.writeText(t), clip);
    const forged = "f0".repeat(16);
    const target = `https://chatgpt.com/?tarn_paste=handoff#tarn-paste-handoff=${forged}`;
    await forum.goto(`https://links.example/?to=${encodeURIComponent(target)}`);
    await forum.click("#link");
    await forum.waitForURL(/chatgpt\.com/);
    await forum.waitForFunction(() => (window as unknown as ChatWindow).__ready === true);
    // The extension asks about the marker (or, unchecked, claims it with the clipboard's hash).
    await waitFor("the extension to act on the marker", () =>
      relay.calls.find((c) => c.path.includes(forged)),
    );
    await new Promise((r) => setTimeout(r, 1000)); // anything the extension still does, it does now
    expect(relay.calls.filter((c) => c.path.includes(forged) && c.path.endsWith("/claim"))).toEqual(
      [],
    );
    expect(relay.calls.some((c) => c.body.includes(sha(clip)))).toBe(false);
    expect(await editorText(forum)).toBe("");

    const nonce = "a1".repeat(16);
    const marked = `https://chatgpt.com/?tarn_paste=handoff#tarn-paste-handoff=${nonce}`;
    const r = await api(backend.base, "/ghost/ask-handoff", {
      method: "POST",
      body: JSON.stringify({ nonce, target: "paste", url: marked, payload_sha256: sha(clip) }),
    });
    expect(r.status).toBe(200);
    await forum.goto(marked);
    expect(await outcome(nonce)).toEqual({ state: "pasted", detail: null });
    expect(await editorText(forum)).toBe(clip);
    expect(await sent(forum)).toEqual([]);
    await forum.close();
  });

  it("a visible idle page is quiet and stays current", async () => {
    const { page, url } = await open("chatgpt", { turns: 4 });
    await page.bringToFront();
    await new Promise((r) => setTimeout(r, 1000)); // the first report's follow-ups settle
    const from = Date.now();
    await new Promise((r) => setTimeout(r, 6000));
    const calls = relay.calls.filter((c) => c.at >= from && c.at < from + 6000);
    console.log(
      `[figure] backend calls of one visible idle chat page in 6 s: ${calls.length} (${calls.map((c) => c.path.split("/").pop()).join(", ")})`,
    );
    expect(calls.length).toBeLessThanOrEqual(3);
    const s = await status();
    expect(s.context_gauge?.monitored_page).toMatchObject({ url, state: "SELECTED" });
    expect(s.frontier?.runtime_diagnostics?.heartbeat_freshness).toBe("current");
    await page.close();
  });
});

function sha(t: string): string {
  return createHash("sha256").update(t).digest("hex");
}
