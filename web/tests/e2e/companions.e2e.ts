import { mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { join, resolve } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { type Browser, type BrowserContext, type Page } from "playwright-core";
import {
  api,
  backendAvailable,
  bootstrapScript,
  cleanup,
  proxied,
  startBackend,
  startFakeUpstream,
  startPageServer,
  TOKEN,
  waitFor,
} from "../../harness/backend.mjs";
import { launchChromium } from "../../harness/browser.mjs";

const ARTIFACTS = resolve(import.meta.dirname, "../../test-results");
const FORMS = [
  ["default", "Default", 690, 340],
  ["aperture", "Aura", 640, 350],
  ["vector", "Vector", 800, 370],
  ["horizon", "Horizon", 920, 300],
  ["prism", "Prism", 750, 320],
] as const;
// The companions are transparent; a dark backdrop stands in for the desktop under them.
const BACKDROP = "html{background:#1d1b2b}";

describe.skipIf(!backendAvailable)("companion surfaces against the real backend", () => {
  let upstream: Awaited<ReturnType<typeof startFakeUpstream>>;
  let pages: Awaited<ReturnType<typeof startPageServer>>;
  let backend: Awaited<ReturnType<typeof startBackend>>;
  let browser: Browser;
  let context: BrowserContext;

  const open = async (path: string, width: number, height: number, prefs: Record<string, unknown> = {}): Promise<Page> => {
    const page = await context.newPage();
    await page.setViewportSize({ width, height });
    await page.goto(`${pages.origin}${path}`);
    await page.evaluate((p) => {
      if (Object.keys(p).length) localStorage.setItem("tarn_cockpit_display_v1", JSON.stringify(p));
    }, prefs);
    await page.reload();
    await page.addStyleTag({ content: BACKDROP });
    return page;
  };

  beforeAll(async () => {
    mkdirSync(ARTIFACTS, { recursive: true });
    upstream = await startFakeUpstream();
    pages = await startPageServer();
    backend = await startBackend({ TARN_DEV_ORIGINS: pages.origin, TARN_PROXY_UPSTREAM_OPENAI: `${upstream.base}/v1` });
    const day = join(backend.dir, "codex-home/sessions/2026/12/21");
    mkdirSync(day, { recursive: true });
    const at = new Date(Date.now() - 60_000).toISOString();
    const resets = Math.floor(Date.now() / 1000);
    writeFileSync(
      join(day, "rollout-e2e.jsonl"),
      JSON.stringify({
        timestamp: at,
        type: "event_msg",
        payload: {
          type: "token_count",
          rate_limits: {
            primary: { used_percent: 25, window_minutes: 300, resets_at: resets + 7200 },
            secondary: { used_percent: 60, window_minutes: 10080, resets_at: resets + 200_000 },
          },
        },
      }) + "\n",
    );
    const secret = readFileSync(join(backend.dir, "agent-statusline/secret"), "utf8").trim();
    const push = await fetch(`${backend.base}/agents/claude-code/statusline`, {
      method: "POST",
      headers: { "X-Tarn-Agent-Secret": secret, "Content-Type": "application/json" },
      body: JSON.stringify({ rate_limits: { five_hour: { used_percentage: 41, resets_at: resets + 3600 } } }),
    });
    expect(push.status).toBe(200);
    for (let i = 0; i < 3; i++)
      await proxied(backend.base, "/proxy/openai/v1/chat/completions", { model: "gpt-6", messages: [{ role: "user", content: "hi" }] }, "atlas");
    const current = await (await api(backend.base, "/settings")).json();
    const set = await api(backend.base, "/settings", {
      method: "POST",
      body: JSON.stringify({ budget_limit: 0.01, budget_enforcement_enabled: true, expected_limits_revision: current.limits_revision }),
    });
    expect(set.status).toBe(200);
    await waitFor("codex reading", async () => ((await (await api(backend.base, "/agents/usage")).json()).codex.status === "ok" ? true : null), 30_000);
    browser = await launchChromium();
    context = await browser.newContext();
    await context.addInitScript(bootstrapScript(backend.base, TOKEN));
  });

  afterAll(async () => {
    await browser?.close();
    await pages?.close();
    await backend?.stop();
    await upstream?.close?.();
    if (backend) cleanup(backend.dir);
  });

  it("HALO shows the live budget pressure, switches its gauges from the menu and shows the agent rows", async () => {
    const page = await open("/halo.html", 240, 240, { showAgentTrackerHalo: true });
    await page.getByTestId("halo-status").filter({ hasText: /%/ }).waitFor();
    expect(await page.getByTestId("halo-status").innerText()).toMatch(/^\d+\.\d%$/);
    await page.locator('[data-agent="codex"]').filter({ hasText: "75% left" }).waitFor();
    await page.locator('[data-agent="claude-code"]').filter({ hasText: "41% used" }).waitFor();
    await page.screenshot({ path: join(ARTIFACTS, "halo-live.png") });

    await page.getByTestId("halo").click({ button: "right" });
    await page.getByRole("menu").getByRole("button", { name: "3", exact: true }).click();
    expect(await page.locator("[data-ring]").count()).toBe(3);
    await page.getByRole("menu").getByRole("button", { name: "DEFCON" }).first().click();
    await page.getByTestId("halo-status").filter({ hasText: /^D[1-5] / }).waitFor();
    await page.mouse.click(5, 5);
    await expect(page.getByRole("menu").count()).resolves.toBe(0);
    await page.screenshot({ path: join(ARTIFACTS, "halo-three-rings.png") });
    await page.close();
  });

  it("the full cockpit renders live figures in every visual form and the mini cockpit follows its form", async () => {
    const full = await open("/cockpit.html", 690, 340, { showAgentTrackerFull: true });
    const mini = await open("/cockpit-mini.html", 800, 44);
    await full.getByTestId("sync-label").filter({ hasText: /^SYNC \d+s$/ }).waitFor();
    const spend = full.locator('[data-cell="Requests"] .cell-value');
    await spend.filter({ hasText: /^\d+$/ }).waitFor();
    expect(Number(await spend.innerText())).toBeGreaterThanOrEqual(3);
    await full.getByTestId("narrative").filter({ hasText: "Budget limit reached" }).waitFor();

    for (const [form, label, width, height] of FORMS) {
      await full.setViewportSize({ width, height: height + 26 });
      await full.getByRole("group", { name: "Visual form" }).getByRole("button", { name: label }).click();
      await full.locator(`[data-testid="cockpit"][data-form="${form}"]`).waitFor();
      await full.screenshot({ path: join(ARTIFACTS, `cockpit-${form}.png`) });
      // The other window follows the shared display preferences.
      await full.evaluate((f) => {
        const prefs = JSON.parse(localStorage.getItem("tarn_cockpit_display_v1") ?? "{}");
        localStorage.setItem("tarn_cockpit_display_v1", JSON.stringify({ ...prefs, miniVisualForm: f }));
      }, form);
      const bar = mini.locator(`[data-testid="mini"][data-form="${form}"]`);
      await bar.waitFor();
      const w = Number(await bar.getAttribute("data-width"));
      expect(w).toBeGreaterThanOrEqual(190);
      await mini.setViewportSize({ width: w, height: 44 });
      await mini.locator('[data-cell="Spend"] ').first().filter({ hasText: /\$/ }).waitFor();
      await mini.screenshot({ path: join(ARTIFACTS, `mini-${form}.png`) });
    }
    await full.setViewportSize({ width: 690, height: 366 });
    await full.getByRole("group", { name: "Visual form" }).getByRole("button", { name: "Default" }).click();
    await full.getByRole("button", { name: "WINDOW" }).click();
    await full.getByRole("slider", { name: "Opacity" }).fill("80");
    await waitFor("the new opacity", async () =>
      (await full.getByTestId("cockpit").evaluate((e) => getComputedStyle(e).opacity)) === "0.8" ? true : null);
    await full.screenshot({ path: join(ARTIFACTS, "cockpit-window-menu.png") });
    await full.close();
    await mini.close();
  });

  it("the dashboard's AGENT OPS panel shows the readings, runs a tracker and keeps a new lane", async () => {
    const page = await open("/", 1280, 900);
    await page.getByTestId("agent-ops-strip").filter({ hasText: "75% left" }).waitFor();
    await page.getByRole("button", { name: "AGENT OPS" }).click();
    const panel = page.getByRole("region", { name: "AGENT OPS" });
    await panel.locator('tr[data-agent="claude-code"]').filter({ hasText: "41% used" }).waitFor();
    await panel.locator('[data-tracker="antigravity"]').getByRole("button", { name: "Start" }).first().click();
    await panel.locator('[data-tracker="antigravity"]').filter({ hasText: /5H \(5h\): 4h 59m/ }).waitFor();
    // Manual entry is capped just under the window: 400 minutes read as 4 h 59 m.
    await panel.getByLabel("Codex session minutes left").fill("400");
    await panel.getByLabel("Codex session minutes left").press("Enter");
    await panel.locator('[data-tracker="codex"]').filter({ hasText: /5H \(5h\): 4h 5[89]m/ }).waitFor();
    await panel.getByLabel("New lane name").fill("Ship the HALO");
    await panel.getByRole("button", { name: "Add lane" }).click();
    const lane = panel.locator(".lane-row").filter({ hasText: "Ship the HALO" });
    await lane.waitFor();
    await lane.getByRole("button", { name: "Edit" }).click();
    await lane.getByLabel("Next action").fill("Measure the visible HALO");
    await lane.getByLabel("Agent").fill("Codex");
    await lane.getByRole("button", { name: "Save lane" }).click();
    await lane.filter({ hasText: "Next: Measure the visible HALO" }).waitFor();
    await page.screenshot({ path: join(ARTIFACTS, "agent-ops.png"), fullPage: false });
    const stored = await page.evaluate(() => JSON.parse(localStorage.getItem("tarn_execution_lanes_v2") ?? "{}"));
    const saved = stored.lanes.find((l: { name: string }) => l.name === "Ship the HALO");
    expect(saved).toMatchObject({ agent: "Codex", nextAction: "Measure the visible HALO", origin: "user" });
    expect(saved.manualExecutionUpdatedAt).toBeGreaterThan(0);
    await page.close();
  });

  it("the cockpit asks the shell for its new size once, 150 ms after a form change", async () => {
    const fresh = await browser.newContext();
    const page = await fresh.newPage();
    await page.addInitScript(() => {
      const calls: [string, unknown][] = [];
      (window as unknown as { __calls: unknown }).__calls = calls;
      window.__TARN_IPC__ = {
        invoke: async (command: string, args?: Record<string, unknown>) => {
          calls.push([command, args]);
          return null;
        },
        listen: () => () => {},
      };
    });
    await page.goto(`${pages.origin}/cockpit.html`);
    const resizes = () =>
      page.evaluate(() => ((window as unknown as { __calls: [string, unknown][] }).__calls).filter(([c]) => c === "resize_cockpit").map(([, a]) => a));
    await waitFor("the first size request", async () => ((await resizes()).length === 1 ? true : null));
    expect(await resizes()).toEqual([{ width: 690, height: 340 }]);
    await page.getByRole("button", { name: "Horizon" }).click();
    await waitFor("the horizon size request", async () => ((await resizes()).length === 2 ? true : null));
    await page.waitForTimeout(400);
    expect(await resizes()).toEqual([{ width: 690, height: 340 }, { width: 920, height: 300 }]);
    await fresh.close();
  });

  it("the cockpit's window options save through the shell, and a refused save keeps the old value", async () => {
    const fresh = await browser.newContext();
    const page = await fresh.newPage();
    await page.addInitScript(() => {
      const w = window as unknown as { __saves: unknown[]; __refuse: boolean };
      w.__saves = [];
      w.__refuse = false;
      window.__TARN_IPC__ = {
        invoke: async (command: string, args?: Record<string, unknown>) => {
          if (command === "load_cockpit_prefs") return { opacity: 0.7, expanded: true, pinned: true, currentMode: "live", position: null };
          if (command !== "save_cockpit_prefs") return null;
          if (w.__refuse) throw new Error("cockpit window is gone");
          w.__saves.push(args?.prefs);
          return null;
        },
        listen: () => () => {},
      };
    });
    await page.goto(`${pages.origin}/cockpit.html`);
    const saves = () => page.evaluate(() => (window as unknown as { __saves: unknown[] }).__saves);
    const opacity = () => page.getByTestId("cockpit").evaluate((e) => getComputedStyle(e).opacity);
    await waitFor("the stored opacity", async () => ((await opacity()) === "0.7" ? true : null));
    await page.getByRole("button", { name: "WINDOW" }).click();
    const onTop = page.getByRole("checkbox", { name: "Keep on top" });
    await onTop.uncheck();
    await waitFor("the pin save", async () => ((await saves()).length === 1 ? true : null));
    await page.getByRole("slider", { name: "Opacity" }).fill("50");
    await waitFor("the opacity save", async () => ((await saves()).length === 2 ? true : null));
    expect(await saves()).toEqual([
      { opacity: 0.7, expanded: true, pinned: false },
      { opacity: 0.5, expanded: true, pinned: false },
    ]);
    expect(await opacity()).toBe("0.5");

    await page.evaluate(() => ((window as unknown as { __refuse: boolean }).__refuse = true));
    await onTop.check();
    await page.getByRole("alert").filter({ hasText: "Cockpit window preferences were not saved: cockpit window is gone" }).waitFor();
    expect(await onTop.isChecked()).toBe(false);
    await page.setViewportSize({ width: 690, height: 340 });
    await page.screenshot({ path: join(ARTIFACTS, "cockpit-window-refused.png") });
    await page.getByRole("slider", { name: "Opacity" }).fill("90");
    await waitFor("the opacity to fall back", async () => ((await opacity()) === "0.5" ? true : null));
    expect(await saves()).toHaveLength(2);
    await fresh.close();
  });
});
