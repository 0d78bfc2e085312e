import { mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { type Browser, type BrowserContext, type Page } from "playwright-core";
import { api, backendAvailable, waitFor } from "../../harness/backend.mjs";
import {
  ARTIFACTS,
  screenshot,
  seedCalls,
  stackContext,
  startStack,
  type Stack,
} from "../../harness/stack.mjs";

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
  let stack: Stack;
  let pages: Stack["pages"];
  let backend: Stack["backend"];
  let browser: Browser;
  let context: BrowserContext;

  const open = async (
    path: string,
    width: number,
    height: number,
    prefs: Record<string, unknown> = {},
  ): Promise<Page> => {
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
    stack = await startStack();
    ({ pages, backend, browser } = stack);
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
      body: JSON.stringify({
        rate_limits: { five_hour: { used_percentage: 41, resets_at: resets + 3600 } },
      }),
    });
    expect(push.status).toBe(200);
    await seedCalls(backend.base, 3);
    const current = await (await api(backend.base, "/settings")).json();
    const set = await api(backend.base, "/settings", {
      method: "POST",
      body: JSON.stringify({
        budget_limit: 0.01,
        budget_enforcement_enabled: true,
        expected_limits_revision: current.limits_revision,
      }),
    });
    expect(set.status).toBe(200);
    await waitFor(
      "codex reading",
      async () =>
        (await (await api(backend.base, "/agents/usage")).json()).codex.status === "ok"
          ? true
          : null,
      30_000,
    );
    context = await stackContext(stack);
  });

  afterAll(() => stack?.stop());

  it("HALO shows the live budget pressure, switches its gauges from the menu and shows the agent rows", async () => {
    const page = await open("/halo.html", 240, 240, { showAgentTrackerHalo: true });
    await page.getByTestId("halo-status").filter({ hasText: /%/ }).waitFor();
    expect(await page.getByTestId("halo-status").innerText()).toMatch(/^\d+\.\d%$/);
    await page.locator('[data-agent="codex"]').filter({ hasText: "75% left" }).waitFor();
    await page.locator('[data-agent="claude-code"]').filter({ hasText: "41% used" }).waitFor();
    await screenshot(page, "halo-live");

    await page.getByTestId("halo").click({ button: "right" });
    await page.getByRole("menu").getByRole("button", { name: "3", exact: true }).click();
    expect(await page.locator("[data-ring]").count()).toBe(3);
    await page.getByRole("menu").getByRole("button", { name: "DEFCON" }).first().click();
    await page
      .getByTestId("halo-status")
      .filter({ hasText: /^D[1-5] / })
      .waitFor();
    await page.mouse.click(5, 5);
    await expect(page.getByRole("menu").count()).resolves.toBe(0);
    await screenshot(page, "halo-three-rings");
    await page.close();
  });

  it("the full cockpit renders live figures in every visual form and the mini cockpit follows its form", async () => {
    const full = await open("/cockpit.html", 690, 340, { showAgentTrackerFull: true });
    const mini = await open("/cockpit-mini.html", 800, 44);
    await full
      .getByTestId("sync-label")
      .filter({ hasText: /^SYNC \d+s$/ })
      .waitFor();
    const spend = full.locator('[data-cell="Requests"] .cell-value');
    await spend.filter({ hasText: /^\d+$/ }).waitFor();
    expect(Number(await spend.innerText())).toBeGreaterThanOrEqual(3);
    await full.getByTestId("narrative").filter({ hasText: "Budget limit reached" }).waitFor();

    for (const [form, label, width, height] of FORMS) {
      await full.setViewportSize({ width, height: height + 26 });
      await full
        .getByRole("group", { name: "Visual form" })
        .getByRole("button", { name: label })
        .click();
      await full.locator(`[data-testid="cockpit"][data-form="${form}"]`).waitFor();
      await screenshot(full, `cockpit-${form}`);
      // The other window follows the shared display preferences.
      await full.evaluate((f) => {
        const prefs = JSON.parse(localStorage.getItem("tarn_cockpit_display_v1") ?? "{}");
        localStorage.setItem(
          "tarn_cockpit_display_v1",
          JSON.stringify({ ...prefs, miniVisualForm: f }),
        );
      }, form);
      const bar = mini.locator(`[data-testid="mini"][data-form="${form}"]`);
      await bar.waitFor();
      const w = Number(await bar.getAttribute("data-width"));
      expect(w).toBeGreaterThanOrEqual(190);
      await mini.setViewportSize({ width: w, height: 44 });
      await mini.locator('[data-cell="Spend"] ').first().filter({ hasText: /\$/ }).waitFor();
      await screenshot(mini, `mini-${form}`);
    }
    await full.setViewportSize({ width: 690, height: 366 });
    await full
      .getByRole("group", { name: "Visual form" })
      .getByRole("button", { name: "Default" })
      .click();
    await full.getByRole("button", { name: "WINDOW" }).click();
    await full.getByRole("slider", { name: "Opacity" }).fill("80");
    // The opacity thins the panel, never the texts on their plates.
    await waitFor("the new opacity", async () =>
      (await full
        .getByTestId("cockpit")
        .evaluate((e) => getComputedStyle(e).getPropertyValue("--surface-alpha").trim())) === "0.8"
        ? true
        : null,
    );
    expect(await full.getByTestId("cockpit").evaluate((e) => getComputedStyle(e).opacity)).toBe(
      "1",
    );
    await screenshot(full, "cockpit-window-menu");
    await full.close();
    await mini.close();
  });

  it("the dashboard's AGENT OPS panel shows the readings, runs a tracker and keeps a new lane", async () => {
    const page = await open("/", 1280, 900);
    await page.getByTestId("agent-ops-strip").filter({ hasText: "75% left" }).waitFor();
    await page.getByRole("button", { name: "AGENT OPS" }).click();
    const panel = page.getByRole("region", { name: "AGENT OPS" });
    await panel.locator('tr[data-agent="claude-code"]').filter({ hasText: "41% used" }).waitFor();
    await panel
      .locator('[data-tracker="antigravity"]')
      .getByRole("button", { name: "Start" })
      .first()
      .click();
    await panel
      .locator('[data-tracker="antigravity"]')
      .filter({ hasText: /5H \(5h\): 4h 59m/ })
      .waitFor();
    // A time left past the window is refused with the limit and changes nothing.
    const codex = panel.locator('[data-tracker="codex"]');
    await codex.getByRole("button", { name: "Set Codex session" }).click();
    await codex.getByLabel("Codex session time left").fill("400");
    await codex.getByRole("button", { name: "Set", exact: true }).click();
    await codex.getByRole("alert").filter({ hasText: "at most 4h 59m can remain" }).waitFor();
    await screenshot(page, "agent-ops-tracker-editor");
    expect(await codex.textContent()).toContain("5H (5h): --");
    await codex.getByLabel("Codex session time left").fill("4h 58m");
    await codex.getByRole("button", { name: "Set", exact: true }).click();
    await codex.filter({ hasText: /5H \(5h\): 4h 5[78]m/ }).waitFor();
    // A weekly reset given as a local date and time, three days on.
    const inThreeDays = await page.evaluate(() => {
      const d = new Date(Date.now() + 3 * 86400_000 + 120_000);
      const p = (n: number) => String(n).padStart(2, "0");
      return `${d.getFullYear()}-${p(d.getMonth() + 1)}-${p(d.getDate())}T${p(d.getHours())}:${p(d.getMinutes())}`;
    });
    await codex.getByRole("button", { name: "Set Codex weekly" }).click();
    await codex.getByLabel("Codex weekly resets at").fill(inThreeDays);
    await codex.getByRole("button", { name: "Set", exact: true }).click();
    await codex.filter({ hasText: /7D \(7d\): 3d 00h/ }).waitFor();
    // A custom tracker takes its own window length with the time left.
    await panel.getByRole("button", { name: "Add tracker" }).click();
    const custom = panel.locator('[data-tracker^="custom-"]');
    await custom.getByRole("button", { name: "Set Custom Tracker session" }).click();
    await custom.getByLabel("Custom Tracker session window length").fill("2h");
    await custom.getByLabel("Custom Tracker session time left").fill("90m");
    await custom.getByRole("button", { name: "Set", exact: true }).click();
    await custom.filter({ hasText: /5H \(2h\): 1h (29|30)m/ }).waitFor();
    await panel.getByLabel("New lane name").fill("Ship the HALO");
    await panel.getByRole("button", { name: "Add lane" }).click();
    const lane = panel.locator(".lane-row").filter({ hasText: "Ship the HALO" });
    await lane.waitFor();
    await lane.getByRole("button", { name: "Edit" }).click();
    await lane.getByLabel("Next action").fill("Measure the visible HALO");
    await lane.getByLabel("Agent").fill("Codex");
    await lane.getByRole("button", { name: "Save lane" }).click();
    await lane.filter({ hasText: "Next: Measure the visible HALO" }).waitFor();
    await screenshot(page, "agent-ops");
    const stored = await page.evaluate(() =>
      JSON.parse(localStorage.getItem("tarn_execution_lanes_v2") ?? "{}"),
    );
    const saved = stored.lanes.find((l: { name: string }) => l.name === "Ship the HALO");
    expect(saved).toMatchObject({
      agent: "Codex",
      nextAction: "Measure the visible HALO",
      origin: "user",
    });
    expect(saved.manualExecutionUpdatedAt).toBeGreaterThan(0);
    await page.close();
  });

  it("the lane editor edits custom fields and shows what a report only claimed", async () => {
    const page = await open("/", 1280, 900);
    const importedAt = Date.now() - 3_600_000;
    await page.evaluate((at) => {
      const lane = {
        id: "lane-user-e2e-0001",
        origin: "user",
        name: "README pass",
        agent: "Claude Code",
        threadName: "README pass",
        color: "#818CF8",
        status: "DONE",
        sourceType: "Manual",
        customFields: [
          { key: "Commit", value: "4f2c9e1" },
          { key: "PR", value: "#42" },
          {
            key: "Report sources",
            value:
              "task: self-report · git: agent says it read local git · GitHub: not observed · usage: agent estimate",
          },
        ],
        executionTimingTracked: true,
        lastUpdateAt: at,
        reportProvenance: {
          kind: "agent_self_report",
          git: "local_git_observed",
          github: "not_observed",
          usage: "agent_estimate",
          reportedAt: "2027-01-04T01:58:00Z",
          importedAt: at,
        },
      };
      localStorage.setItem(
        "tarn_execution_lanes_v2",
        JSON.stringify({ version: 2, seededDefaultsVersion: 1, seededIds: [], lanes: [lane] }),
      );
    }, importedAt);
    await page.reload();
    await page.getByRole("button", { name: "AGENT OPS" }).click();
    const panel = page.getByRole("region", { name: "AGENT OPS" });
    const lane = panel.locator('[data-lane="lane-user-e2e-0001"]');
    await lane.getByText("SELF-REPORT").waitFor();
    await lane.getByRole("button", { name: "Edit" }).click();
    const provenance = lane.getByRole("region", { name: "Report provenance" });
    await provenance.waitFor();
    expect(await provenance.locator('[data-basis="claimed"]').count()).toBe(5);
    await provenance
      .locator('[data-basis="claimed"]')
      .filter({ hasText: "agent says it read local git" })
      .filter({ hasText: "self-reported" })
      .waitFor();
    await provenance
      .locator('[data-basis="observed"]')
      .filter({ hasText: "Imported" })
      .filter({ hasText: "recorded by Tarn" })
      .waitFor();
    expect(await lane.getByLabel("Custom field 1 value").inputValue()).toBe("4f2c9e1");

    // A half-filled row is refused and nothing is saved.
    await lane.getByRole("button", { name: "Add field" }).click();
    await lane.getByLabel("Custom field 4 name").fill("Ticket");
    await lane.getByRole("button", { name: "Save lane" }).click();
    await lane.getByRole("alert").filter({ hasText: "“Ticket” has no value" }).waitFor();
    const stored = () =>
      page.evaluate(
        () => JSON.parse(localStorage.getItem("tarn_execution_lanes_v2") ?? "{}").lanes[0],
      );
    expect((await stored()).customFields).toHaveLength(3);

    await lane.getByLabel("Custom field 4 value").fill("T-7");
    await lane.getByLabel("Custom field 1 value").fill("9b8a7c6");
    for (let i = 5; i <= 8; i++) {
      await lane.getByRole("button", { name: "Add field" }).click();
      await lane.getByLabel(`Custom field ${i} name`).fill(`Note ${i}`);
      await lane.getByLabel(`Custom field ${i} value`).fill(`value ${i}`);
    }
    expect(await lane.getByRole("button", { name: "Add field" }).isDisabled()).toBe(true);
    await lane.getByText("Custom fields (8/8)").waitFor();
    await lane.screenshot({ path: join(ARTIFACTS, "agent-ops-lane-editor.png") });
    await lane.getByRole("button", { name: "Remove custom field 8" }).click();
    expect(await lane.getByRole("button", { name: "Add field" }).isDisabled()).toBe(false);
    await lane.getByRole("button", { name: "Save lane" }).click();
    await lane.getByRole("form").waitFor({ state: "detached" });
    const saved = await stored();
    expect(saved.customFields).toEqual([
      { key: "Commit", value: "9b8a7c6" },
      { key: "PR", value: "#42" },
      {
        key: "Report sources",
        value:
          "task: self-report · git: agent says it read local git · GitHub: not observed · usage: agent estimate",
      },
      { key: "Ticket", value: "T-7" },
      { key: "Note 5", value: "value 5" },
      { key: "Note 6", value: "value 6" },
      { key: "Note 7", value: "value 7" },
    ]);
    // The Commit was changed by hand: the lane records it as a manual update after the report.
    expect(saved.manualExecutionUpdatedAt).toBeGreaterThan(importedAt);
    expect(saved.reportProvenance).toMatchObject({ kind: "agent_self_report", importedAt });
    await page.close();
  });

  it("the cockpit asks the shell for a new size once its form settles: 150 ms after the last change, on the page's own clock", async () => {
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
    // The page's timers run on a clock the test moves, so a loaded machine cannot stretch the wait.
    await page.clock.install();
    await page.goto(`${pages.origin}/cockpit.html`);
    const resizes = () =>
      page.evaluate(() =>
        (window as unknown as { __calls: [string, unknown][] }).__calls
          .filter(([c]) => c === "resize_cockpit")
          .map(([, a]) => a),
      );
    await page.getByRole("button", { name: "Horizon" }).waitFor();
    await page.clock.pauseAt(Date.now() + 60_000);
    await waitFor("the first size request", async () =>
      (await resizes()).length === 1 ? true : null,
    );
    expect(await resizes()).toEqual([{ width: 690, height: 340 }]);
    // Two changes in a row: only the last one's size is asked for, not before 150 ms have passed
    // (the wait starts once the change is painted, a frame or so later).
    await page.getByRole("button", { name: "Horizon" }).click();
    await page.getByRole("button", { name: "Prism" }).click();
    await page.clock.runFor(149);
    expect(await resizes()).toHaveLength(1);
    await page.clock.runFor(151);
    await waitFor("the settled size request", async () =>
      (await resizes()).length === 2 ? true : null,
    );
    await page.clock.runFor(5_000);
    expect(await resizes()).toEqual([
      { width: 690, height: 340 },
      { width: 750, height: 320 },
    ]);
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
          if (command === "load_cockpit_prefs")
            return {
              opacity: 0.7,
              expanded: true,
              pinned: true,
              currentMode: "live",
              position: null,
            };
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
    // The window's opacity is the panel's alpha (the texts keep theirs).
    const opacity = () =>
      page
        .getByTestId("cockpit")
        .evaluate((e) => getComputedStyle(e).getPropertyValue("--surface-alpha").trim());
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
    // A plain click: the refused save puts the box back at once, which check() would read as
    // a click that did not take.
    await onTop.click();
    await page
      .getByRole("alert")
      .filter({ hasText: "Cockpit window preferences were not saved: cockpit window is gone" })
      .waitFor();
    expect(await onTop.isChecked()).toBe(false);
    await page.setViewportSize({ width: 690, height: 340 });
    await screenshot(page, "cockpit-window-refused");
    await page.getByRole("slider", { name: "Opacity" }).fill("90");
    await waitFor("the opacity to fall back", async () =>
      (await opacity()) === "0.5" ? true : null,
    );
    expect(await saves()).toHaveLength(2);
    await fresh.close();
  });
});
