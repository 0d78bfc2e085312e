import { execFileSync } from "node:child_process";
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
import { EXTENSION_ID, pairExtension } from "../../harness/extension.mjs";
import { startFakeChat, startFakeChatTls } from "../../harness/fakeChat.mjs";
import { TRIGGER_DEBOUNCE_MS } from "../../src/ghost/model";

const ROOT = resolve(import.meta.dirname, "../../..");
const EXTENSION = join(ROOT, "extension/dist-test");
const ARTIFACTS = resolve(import.meta.dirname, "../../test-results");

// The browser extension loaded into Chromium, a fake chat page on loopback, the real backend and
// the Ghost page: a handoff request lands in the chat's composer and nothing is sent.
describe.skipIf(!backendAvailable)("browser extension end to end", () => {
  let backend: Awaited<ReturnType<typeof startBackend>>;
  let pages: Awaited<ReturnType<typeof startPageServer>>;
  let chat: Awaited<ReturnType<typeof startFakeChat>>;
  // ChatGPT's new-chat page, served locally over https and reached by its real name.
  let provider: Awaited<ReturnType<typeof startFakeChatTls>>;
  let context: BrowserContext;
  let profile: string;
  let chatPage: Page;
  let ghost: Page;

  beforeAll(async () => {
    execFileSync(process.execPath, [join(ROOT, "extension/build.mjs"), "--test"], {
      stdio: "ignore",
    });
    pages = await startPageServer();
    chat = await startFakeChat({ notice: true });
    provider = await startFakeChatTls("chatgpt.com", { turns: 0 });
    backend = await startBackend({ TARN_DEV_ORIGINS: pages.origin });
    profile = mkdtempSync(join(tmpdir(), "tarn-ext-profile-"));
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
        `--host-resolver-rules=MAP chatgpt.com:443 127.0.0.1:${provider.port}`,
      ],
    });
    for (const origin of [pages.origin, "https://chatgpt.com"])
      await context.grantPermissions(["clipboard-read", "clipboard-write"], { origin });

    const r = await api(backend.base, "/monitor/pairing", { method: "POST" });
    const { secret } = (await r.json()) as { secret: string };
    expect(await pairExtension(context, backend.port, secret)).toMatch(/^Paired\./);
    chatPage = await context.newPage();
    await chatPage.goto(`${chat.origin}/c/abcdef123456`);
    ghost = await context.newPage();
    await ghost.setViewportSize({ width: 260, height: 180 });
    await ghost.addInitScript(bootstrapScript(backend.base, TOKEN));
    await ghost.goto(`${pages.origin}/ghost.html`);
  });
  afterAll(async () => {
    await context?.close();
    await chat?.close();
    await provider?.close();
    await pages?.close();
    await backend?.stop();
    if (backend) cleanup(backend.dir);
    if (profile) cleanup(profile);
  });

  async function monitoredPage(): Promise<Record<string, unknown> | null> {
    const r = await api(backend.base, "/background/status");
    const j = (await r.json()) as { context_gauge?: { monitored_page?: Record<string, unknown> } };
    return j.context_gauge?.monitored_page ?? null;
  }

  // A Ghost acts on the monitored page of its last poll (every 3 s), which can still be a chat
  // closed a moment ago. Its CONTEXT line reads "HANDOFF NOW" only for the chat page (the one
  // with the limit notice), so from then on a pin or an ask goes to the chat page.
  async function showsChatPage(g: Page): Promise<void> {
    await waitFor("the chat page to be the only page monitored", async () => {
      const p = await monitoredPage();
      const candidates = (p?.candidates ?? []) as unknown[];
      return p?.state === "SELECTED" && p.url === chatPage.url() && candidates.length === 1;
    });
    await g
      .locator(".lines .row", { hasText: "CONTEXT" })
      .locator("b", { hasText: "HANDOFF NOW" })
      .waitFor({ timeout: 15000 });
  }

  // The Ghost ignores a trigger that comes within the debounce of the one before, by its own
  // clock: a test's next trigger waits until that clock has passed it.
  const lastTrigger = new WeakMap<Page, number>();
  async function pastDebounce(g: Page): Promise<void> {
    const last = lastTrigger.get(g);
    if (last === undefined) return;
    await g.waitForFunction(
      ({ t, d }) => Date.now() - t >= d,
      { t: last, d: TRIGGER_DEBOUNCE_MS },
      { polling: 50 },
    );
  }
  async function noteTrigger(g: Page): Promise<void> {
    lastTrigger.set(g, await g.evaluate(() => Date.now()));
  }
  async function pressShortcut(g: Page, chord: string): Promise<void> {
    await pastDebounce(g);
    await g.bringToFront();
    await g.keyboard.press(chord);
    await noteTrigger(g);
  }

  /** Every message the Ghost's status line shows from now on, recorded by the page itself. */
  async function recordStatus(g: Page): Promise<() => Promise<string[]>> {
    await g.evaluate(() => {
      const seen: string[] = [];
      (window as unknown as { __statusSeen: string[] }).__statusSeen = seen;
      new MutationObserver(() => {
        const t = document.querySelector("[role=status] b")?.textContent ?? "";
        if (t && seen.at(-1) !== t) seen.push(t);
      }).observe(document.body, { subtree: true, childList: true, characterData: true });
    });
    return () => g.evaluate(() => (window as unknown as { __statusSeen: string[] }).__statusSeen);
  }

  it("reports the chat page and shows its context pressure in the Ghost", async () => {
    const mp = await waitFor("the chat page to be monitored", async () => {
      const p = await monitoredPage();
      return p?.state === "SELECTED" ? p : null;
    });
    expect(mp).toMatchObject({
      provider: "chatgpt",
      conversation_id: "abcdef123456",
      title: "Plan the launch - ChatGPT",
      candidate_count: 1,
    });

    await showsChatPage(ghost);
    mkdirSync(ARTIFACTS, { recursive: true });
    await ghost.screenshot({ path: join(ARTIFACTS, "ghost-handoff-now.png") });
    await ghost.locator(".ghost").click({ button: "right" });
    await ghost.getByRole("menu", { name: "Ghost menu" }).waitFor();
    await ghost.screenshot({ path: join(ARTIFACTS, "ghost-menu.png") });
    await ghost.keyboard.press("Escape");
    await ghost.getByRole("button", { name: "Ghost quick actions" }).click();
    await ghost.screenshot({ path: join(ARTIFACTS, "ghost-quick-actions.png") });
    await ghost.getByRole("button", { name: "Ghost quick actions" }).click();
  });

  it("asks the current thread for a handoff: the request lands in the composer, nothing is sent", async () => {
    await showsChatPage(ghost);
    const messages = await recordStatus(ghost);
    await pressShortcut(ghost, "Control+Shift+C");
    await ghost
      .locator("[role=status] b", { hasText: "INSERTED · VERIFIED" })
      .waitFor({ timeout: 20000 });
    await ghost.screenshot({ path: join(ARTIFACTS, "ghost-inserted.png") });
    const phases = await messages();
    expect(phases[0]).toBe("COPIED · UNIVERSAL");
    expect(phases.at(-1)).toBe("INSERTED · VERIFIED");

    const composer = await chatPage.locator("#prompt-textarea").innerText();
    expect(composer).toContain('=== Handoff template: "Universal" (user-editable) ===');
    expect(composer).toContain("- Provider: ChatGPT");
    expect(
      await chatPage.evaluate(() => (window as unknown as { __sent: string[] }).__sent),
    ).toEqual([]);
  });

  it("keeps a draft the user is writing and says so", async () => {
    await chatPage.evaluate(() => {
      document.getElementById("prompt-textarea")!.textContent = "my own draft";
    });
    await pressShortcut(ghost, "Control+Shift+C");
    await ghost
      .locator("[role=status] b", { hasText: "DRAFT PRESERVED" })
      .waitFor({ timeout: 20000 });
    expect(await chatPage.locator("#prompt-textarea").innerText()).toBe("my own draft");
  });

  it("places five registered requests in the composer one after another and sends none (their time is printed as a figure, not checked)", async () => {
    const pageId = String((await monitoredPage())?.selected_page_id);
    const times: number[] = [];
    for (let i = 0; i < 5; i++) {
      await chatPage.evaluate(() => {
        document.getElementById("prompt-textarea")!.textContent = "";
        (window as unknown as { __composerFilledAt: number | null }).__composerFilledAt = null;
      });
      const nonce = `${i}`.padStart(32, "b");
      const t0 = Date.now();
      const r = await api(backend.base, "/ghost/ask-handoff", {
        method: "POST",
        body: JSON.stringify({ nonce, target: "active", page_id: pageId, text: `request ${i}` }),
      });
      expect(r.status).toBe(200);
      const filled = await waitFor("the composer to fill", () =>
        chatPage.evaluate(
          () => (window as unknown as { __composerFilledAt: number | null }).__composerFilledAt,
        ),
      );
      times.push(filled - t0);
      await waitFor("the pasted answer", async () => {
        const s = await api(backend.base, `/ghost/ask-handoff/${nonce}`);
        return ((await s.json()) as { state: string }).state === "pasted";
      });
    }
    times.sort((a, b) => a - b);
    console.log(
      `[figure] insertion request -> text in composer, 5 runs on loopback: median ${times[2]} ms, max ${times[4]} ms`,
    );
    expect(
      await chatPage.evaluate(() => (window as unknown as { __sent: string[] }).__sent),
    ).toEqual([]);
  });

  it("the Control Center's INSERT IN ACTIVE CHAT fills the same composer", async () => {
    await chatPage.evaluate(() => {
      document.getElementById("prompt-textarea")!.textContent = "";
    });
    const desk = await context.newPage();
    await desk.setViewportSize({ width: 1400, height: 1400 });
    await desk.addInitScript(bootstrapScript(backend.base, TOKEN));
    await desk.goto(`${pages.origin}/`);
    await desk.locator("nav.sidebar").getByText("Control Center", { exact: true }).click();
    await desk.getByRole("tab", { name: "Surfaces" }).click();
    // The doctor first: the clipboard should end up holding the handoff for Copy+Open below.
    await desk.getByRole("button", { name: "COPY DOCTOR SNAPSHOT" }).click();
    const doctor = desk.getByRole("region", { name: "Doctor snapshot" });
    await doctor.getByText("Doctor snapshot copied.").waitFor();
    expect(await doctor.locator("[role=status] .mono").innerText()).toMatch(
      /^PASS · live\/live · SELECTED · /,
    );
    await doctor.screenshot({ path: join(ARTIFACTS, "control-center-doctor.png") });
    const insert = desk.getByRole("button", { name: "INSERT IN ACTIVE CHAT" });
    await expect.poll(() => insert.isEnabled(), { timeout: 15000 }).toBe(true);
    await insert.click();
    await desk
      .locator(".handoff-panel [role=status] b", { hasText: "INSERTED · VERIFIED" })
      .waitFor({ timeout: 20000 });
    await desk
      .getByRole("region", { name: "Handoff templates" })
      .screenshot({ path: join(ARTIFACTS, "control-center-handoff.png") });
    expect(await chatPage.locator("#prompt-textarea").innerText()).toContain(
      "Protected truth/anti-fabrication rules:",
    );
    expect(
      await chatPage.evaluate(() => (window as unknown as { __sent: string[] }).__sent),
    ).toEqual([]);
    await desk.close();
  });

  it("pins and unpins the monitored page from the Ghost's shortcut", async () => {
    await showsChatPage(ghost);
    await pressShortcut(ghost, "Control+Shift+P");
    await ghost.locator("[role=status] b", { hasText: "PAGE PINNED" }).waitFor();
    expect(await monitoredPage()).toMatchObject({
      pinned: true,
      pin_state: "pinned",
      state: "SELECTED",
    });
    await ghost.getByRole("button", { name: "Ghost quick actions" }).click();
    await ghost.getByRole("button", { name: /Pinned/ }).waitFor();
    await ghost.screenshot({ path: join(ARTIFACTS, "ghost-pinned.png") });
    await pressShortcut(ghost, "Control+Shift+P");
    await ghost.locator("[role=status] b", { hasText: "PAGE UNPINNED" }).waitFor();
    expect(await monitoredPage()).toMatchObject({ pinned: false });
  });

  it("the shell's Ghost pin event runs the pin once for two events 300 ms apart", async () => {
    const shellGhost = await context.newPage();
    await shellGhost.setViewportSize({ width: 260, height: 180 });
    await shellGhost.addInitScript(bootstrapScript(backend.base, TOKEN));
    // The shell's bridge as the page sees it: commands answer null, events are delivered by the test.
    await shellGhost.addInitScript(() => {
      const w = window as unknown as {
        __TARN_IPC__: unknown;
        __emit: Record<string, (m: unknown) => void>;
      };
      w.__emit = {};
      w.__TARN_IPC__ = {
        invoke: async () => null,
        listen: (event: string, handler: (m: unknown) => void) => {
          w.__emit[event] = handler;
          return () => undefined;
        },
      };
    });
    const pins: string[] = [];
    shellGhost.on("request", (r) => r.url().endsWith("/page/pin") && pins.push(r.postData() ?? ""));
    await shellGhost.goto(`${pages.origin}/ghost.html`);
    await showsChatPage(shellGhost);
    // Two events 300 ms apart by the page's own clock (a spin, so a loaded machine cannot
    // stretch the gap past the debounce), then one more well after it.
    const emit = (gapMs: number | null) =>
      shellGhost.evaluate((gap) => {
        const w = window as unknown as { __emit: Record<string, (m: unknown) => void> };
        const fire = () =>
          w.__emit["tarn://ghost-toggle-page-pin"]?.({
            event: "tarn://ghost-toggle-page-pin",
            payload: null,
          });
        fire();
        if (gap === null) return;
        const t = Date.now();
        while (Date.now() - t < gap) {
          /* spin */
        }
        fire();
      }, gapMs);
    await emit(300);
    await noteTrigger(shellGhost);
    await shellGhost.locator("[role=status] b", { hasText: "PAGE PINNED" }).waitFor();
    expect(await monitoredPage()).toMatchObject({ pinned: true });
    await pastDebounce(shellGhost);
    await emit(null);
    await shellGhost.locator("[role=status] b", { hasText: "PAGE UNPINNED" }).waitFor();
    // The ignored second event sent nothing: it would have been requested before the unpin.
    expect(pins.map((b) => JSON.parse(b).action)).toEqual(["pin_current", "unpin"]);
    await shellGhost.close();
  });

  it("Copy+Open opens a new chat and the extension pastes the copied handoff there, unsent", async () => {
    await ghost.bringToFront(); // the clipboard is read by the focused page only
    const copied = await ghost.evaluate(() => navigator.clipboard.readText());
    expect(copied).toContain("=== Handoff template:");
    // Each message holds for a few seconds only: both are watched for from before the press, so
    // a slow page load or the checks below cannot outlast them.
    const shown = (tone: string) =>
      ghost
        .locator(`[role=status]${tone}`, { hasText: "NEW CHAT OPEN" })
        .waitFor({ timeout: 30000 })
        .then(
          () => true,
          (e: unknown) => e,
        );
    const opening = shown("");
    const pasted = shown(".ok");
    const opened = context.waitForEvent("page");
    await pressShortcut(ghost, "Control+Shift+V");
    const fresh = await opened;
    await fresh.waitForLoadState();
    expect(new URL(fresh.url()).hostname).toBe("chatgpt.com");
    expect(await opening).toBe(true);
    await expect
      .poll(() => fresh.locator("#prompt-textarea").innerText(), { timeout: 20000 })
      .toContain("=== Handoff template:");
    const squash = (t: string) => t.replace(/\s+/g, " ").trim();
    expect(squash(await fresh.locator("#prompt-textarea").innerText())).toBe(squash(copied));
    expect(await fresh.evaluate(() => (window as unknown as { __sent: string[] }).__sent)).toEqual(
      [],
    );
    expect(fresh.url()).not.toContain("tarn-paste-handoff"); // the marker is removed once used
    expect(await pasted).toBe(true);
    await fresh.close();
    await waitFor("the closed chat to be forgotten", async () => {
      const candidates = ((await monitoredPage())?.candidates ?? []) as unknown[];
      return candidates.length === 1;
    });
  });

  it("the options page says so when the extension cannot check the pairing", async () => {
    // An extension reloaded under an open options page leaves it no worker to ask.
    const options = await context.newPage();
    await options.addInitScript(() => {
      const w = globalThis as unknown as { chrome: { runtime: { sendMessage: unknown } } };
      w.chrome.runtime.sendMessage = () =>
        Promise.reject(new Error("Extension context invalidated."));
    });
    await options.goto(`chrome-extension://${EXTENSION_ID}/options.html`);
    await options.fill("#port", String(backend.port));
    await options.fill("#secret", "ab".repeat(32));
    await options.click("button[type=submit]");
    await options
      .locator("#status", { hasText: "The extension could not check the pairing." })
      .waitFor({ timeout: 10000 });
    await options.screenshot({ path: join(ARTIFACTS, "extension-options-check-failed.png") });
    await options.close();
  });
});
