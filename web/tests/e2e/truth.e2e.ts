// The dashboard under failure and across windows, against the real backend: kill switches
// changed in two windows, one endpoint failing, the backend going away and coming back, and
// local times in a +5:30 zone (backend and browser both in Asia/Kolkata).
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { type BrowserContext, type Page } from "playwright-core";
import { api, backendAvailable, proxied, waitFor } from "../../harness/backend.mjs";
import {
  restartBackend,
  screenshot,
  stackContext,
  startStack,
  type Stack,
} from "../../harness/stack.mjs";
const ZONE = "Asia/Kolkata";

describe.skipIf(!backendAvailable)("the dashboard tells the truth", () => {
  let stack: Stack;
  let pages: Stack["pages"];
  let backend: Stack["backend"];
  let context: BrowserContext;
  let a: Page;
  let b: Page;

  const settings = async () => (await api(backend.base, "/settings")).json();
  const shot = (page: Page, name: string) => screenshot(page, name);
  const open = async (view: string) => {
    const page = await context.newPage();
    await page.goto(`${pages.origin}/#/${view}`);
    return page;
  };

  beforeAll(async () => {
    stack = await startStack({ env: { TZ: ZONE } });
    ({ pages, backend } = stack);
    for (let i = 0; i < 3; i++)
      await proxied(
        backend.base,
        "/proxy/openai/v1/chat/completions",
        { model: "gpt-6", messages: [] },
        "atlas",
      );
    await proxied(
      backend.base,
      "/proxy/anthropic/v1/messages",
      { model: "claude-sonnet-5-5", max_tokens: 64, messages: [] },
      "billing",
    );
    await waitFor("seeded rows", async () =>
      (await (await api(backend.base, "/stats?source=live")).json()).total_requests >= 4
        ? true
        : null,
    );
    context = await stackContext(stack, {
      viewport: { width: 1400, height: 900 },
      timezoneId: ZONE,
    });
  });

  afterAll(() => stack?.stop());

  it("a kill switch engaged in one window shows in the other and survives its changes", async () => {
    a = await open("control");
    b = await open("control");
    const provider = (page: Page, key: string) => page.locator(`button[data-switch="${key}"]`);
    const shows = (page: Page, key: string, engaged: boolean) =>
      page
        .locator(`button[data-switch="${key}"][aria-pressed="${engaged}"]`)
        .waitFor({ timeout: 20_000 }); // within one poll
    const confirm = async (page: Page) => {
      await page.getByTestId("no-pin-note").waitFor();
      await page.getByTestId("pin-confirm").click();
      await page.getByRole("dialog").waitFor({ state: "detached" });
    };
    await provider(a, "openai").click();
    await confirm(a);
    await shows(b, "openai", true);
    await provider(b, "anthropic").click();
    await confirm(b);
    await shows(a, "anthropic", true);
    await shows(a, "openai", true);
    expect((await settings()).provider_killswitches).toEqual({ openai: true, anthropic: true });

    // A model switch, then the Master PIN guards the scoped switches as well.
    await a.getByTestId("model-switch-pick").selectOption({ index: 1 });
    await a.getByRole("button", { name: "Block model" }).click();
    await confirm(a);
    await waitFor("the model switch", async () =>
      Object.keys((await settings()).model_killswitches).length === 1 ? true : null,
    );
    expect(
      (
        await api(backend.base, "/security/pin", {
          method: "POST",
          body: JSON.stringify({ pin: "2468" }),
        })
      ).status,
    ).toBe(200);
    await provider(b, "openai").click();
    await b.getByTestId("pin-input").fill("1111");
    await b.getByTestId("pin-confirm").click();
    await b.locator(".dialog.shake").waitFor();
    expect((await settings()).provider_killswitches.openai).toBe(true);
    await b.getByTestId("pin-input").fill("2468");
    await b.getByTestId("pin-confirm").click();
    await b.getByRole("dialog").waitFor({ state: "detached" });
    await shows(a, "openai", false);
    await shows(a, "anthropic", true);
    expect((await settings()).provider_killswitches).toEqual({ anthropic: true });
    await shot(a, "truth-kill-switches");

    await a.locator('button[data-view="dashboard"]').click();
    await a.getByTestId("kill-switch-banner").getByText("1 provider, 1 model").waitFor();
    await shot(a, "truth-dashboard-kill-banner");
  }, 120_000);

  it("a switch released in a window that missed another window's re-engaging it is refused", async () => {
    await a.locator('button[data-view="control"]').click();
    const anthropic = (page: Page, engaged: boolean) =>
      page.locator(`button[data-switch="anthropic"][aria-pressed="${engaged}"]`);
    await anthropic(a, true).waitFor({ timeout: 20_000 });
    // This window hears nothing more of the settings: it still shows the switch engaged.
    await a.route(/\/settings$/, (route) =>
      route.request().method() === "GET"
        ? route.fulfill({ status: 503, contentType: "application/json", body: "{}" })
        : route.continue(),
    );
    const flip = async (engaged: boolean) => {
      await anthropic(b, engaged).click();
      await b.getByTestId("pin-input").fill("2468");
      await b.getByTestId("pin-confirm").click();
      await b.getByRole("dialog").waitFor({ state: "detached" });
      await anthropic(b, !engaged).waitFor();
    };
    await flip(true);
    await flip(false);
    expect((await settings()).provider_killswitches).toEqual({ anthropic: true });

    await anthropic(a, true).click();
    await a.getByRole("dialog").getByText("Release the Anthropic kill switch").waitFor();
    await a.getByTestId("pin-input").fill("2468");
    await a.getByTestId("pin-confirm").click();
    await a.getByRole("dialog").waitFor({ state: "detached" });
    await a
      .getByText("Another window changed the Anthropic kill switch first. Nothing was changed")
      .waitFor();
    expect((await settings()).provider_killswitches).toEqual({ anthropic: true });
    await shot(a, "truth-kill-switch-conflict");
    await a.unroute(/\/settings$/);
  });

  it("one failing endpoint keeps its last figures, marked stale, and the page says which", async () => {
    const page = await open("dashboard");
    await page.getByTestId("stat-requests").getByText("4").waitFor();
    await page.route(/\/stats\?source=live/, (route) =>
      route.fulfill({ status: 500, contentType: "application/json", body: '{"detail":"boom"}' }),
    );
    await page
      .getByTestId("sync-error")
      .getByText("stats unavailable", { exact: false })
      .waitFor({ timeout: 20_000 });
    await expect(page.getByTestId("sync-status").innerText()).resolves.toMatch(/^Partly synced/);
    for (const id of ["stat-requests", "stat-rpm", "stat-tpm", "stat-latency"])
      await expect(page.getByTestId(id).locator(".stale-mark").count()).resolves.toBe(1);
    await expect(page.getByTestId("stat-requests").innerText()).resolves.toContain("4");
    await shot(page, "truth-stats-failing");
    await page.unroute(/\/stats\?source=live/);
    await page
      .getByTestId("sync-status")
      .getByText("Synced", { exact: false })
      .waitFor({ timeout: 20_000 });
    await page.close();
  }, 120_000);

  it("settings that never answered are unknown everywhere, never the defaults", async () => {
    const current = await settings();
    const engage = (on: boolean) =>
      api(backend.base, "/settings", {
        method: "POST",
        body: JSON.stringify({
          kill_switch_active: on,
          pin: "2468",
          budget_enforcement_enabled: on,
          budget_limit: 500,
          warning_limit: 400,
          expected_limits_revision: current.limits_revision + (on ? 0 : 1),
        }),
      });
    expect((await engage(true)).status).toBe(200);
    const failing = await context.newPage();
    await failing.route(/\/settings$/, (route) =>
      route.fulfill({ status: 500, contentType: "application/json", body: '{"detail":"boom"}' }),
    );
    await failing.goto(`${pages.origin}/#/control`);
    const killState = failing.getByTestId("kill-switch-state");
    await killState.and(failing.locator('[data-state="unknown"]')).waitFor({ timeout: 20_000 });
    await expect(killState.innerText()).resolves.toMatch(/^Unknown — /);
    await expect(failing.getByTestId("kill-switch").isDisabled()).resolves.toBe(true);
    await failing.locator('button[data-view="limits"]').click();
    await failing.getByTestId("scoped-unknown").waitFor();
    await expect(failing.getByTestId("in-force-enforcement").innerText()).resolves.toBe("--");
    await expect(failing.getByText("off (monitoring only)").count()).resolves.toBe(0);
    await shot(failing, "truth-settings-unknown");
    await failing.locator('button[data-view="dashboard"]').click();
    await expect(failing.getByTestId("budget-bar").innerText()).resolves.toMatch(
      /^budget settings unknown/,
    );
    // Once the settings answer, the page says what they are.
    await failing.unroute(/\/settings$/);
    await failing.locator('button[data-view="control"]').click();
    await killState.getByText("ENGAGED", { exact: false }).waitFor({ timeout: 20_000 });
    await failing.close();
    expect((await engage(false)).status).toBe(200);
  }, 120_000);

  it("each failing endpoint marks exactly the figures it feeds", async () => {
    const cases: {
      path: RegExp;
      view: string;
      check: (p: Page) => Promise<void>;
    }[] = [
      {
        path: /\/stats\/burn_rate/,
        view: "burn",
        check: async (p) => {
          await p.getByTestId("burn-velocity").locator(".stale-mark").waitFor();
          await expect(p.getByTestId("burn-posture").innerText()).resolves.not.toContain("NOMINAL");
          await p.locator('[data-testid="mode-note"][data-health="degraded"]').waitFor();
          await expect(p.getByTestId("mode-note").innerText()).resolves.toContain("not answering");
        },
      },
      {
        path: /\/stats\?source=live/,
        view: "billing",
        check: async (p) => {
          await p.locator('[data-testid="freshness-note"][data-state="stale"]').waitFor();
          // The provider cards read "/stats/providers", which still answers: they stay unmarked.
          for (const view of ["projects"]) {
            await p.locator(`button[data-view="${view}"]`).click();
            await p.locator('[data-testid="freshness-note"][data-state="stale"]').waitFor();
          }
          await p.locator('button[data-view="burn"]').click();
          await p.getByTestId("burn-rpm").locator(".stale-mark").waitFor();
        },
      },
      {
        path: /\/stats\/providers/,
        view: "dashboard",
        check: async (p) => {
          await p
            .getByTestId("sync-error")
            .getByText("provider stats unavailable", { exact: false })
            .waitFor();
        },
      },
      {
        path: /\/stats\/usage_series/,
        view: "analysis",
        check: async (p) => {
          await p.getByTestId("usage-series-failed").waitFor();
          await expect(p.getByText("No usage series yet.").count()).resolves.toBe(0);
        },
      },
    ];
    await Promise.all(
      cases.map(async (c) => {
        const p = await open(c.view);
        await p
          .getByTestId("mode-note")
          .and(p.locator('[data-health="ok"]'))
          .waitFor({ timeout: 20_000 });
        await p.route(c.path, (route) =>
          route.fulfill({
            status: 500,
            contentType: "application/json",
            body: '{"detail":"boom"}',
          }),
        );
        // The figures were known; from the next poll on they are last known ones.
        if (c.view === "analysis") await p.reload();
        await c.check(p);
        await shot(p, `truth-failing-${c.view}`);
        await p.close();
      }),
    );
  }, 120_000);

  it("shows local times of a +5:30 zone", async () => {
    const page = await open("replay");
    const replay = await (await api(backend.base, "/replay/recent?count=1")).json();
    const expected = new Intl.DateTimeFormat("sv-SE", {
      timeZone: ZONE,
      year: "numeric",
      month: "2-digit",
      day: "2-digit",
      hour: "2-digit",
      minute: "2-digit",
      second: "2-digit",
    }).format(new Date(replay.entries[0].time_ms));
    await page.getByTestId("replay-table").getByText(expected).first().waitFor();
    const hourNow = () =>
      new Intl.DateTimeFormat("en-GB", {
        timeZone: ZONE,
        hour: "2-digit",
        hourCycle: "h23",
      }).format(new Date());
    const before = hourNow();
    const series = await (
      await api(backend.base, "/stats/usage_series?source=live&hours=24")
    ).json();
    const after = hourNow(); // the clock may pass an hour between the two
    expect(series.points).toHaveLength(24);
    expect([`${before}:00`, `${after}:00`]).toContain(series.points.at(-1).local.slice(11));
    // Each recorded call counts on the local day it was made, whichever days those are (the
    // zone's midnight may fall between the calls, or between them and this read).
    const calls = await (await api(backend.base, "/replay/recent?count=10")).json();
    const dayOf = new Intl.DateTimeFormat("sv-SE", { timeZone: ZONE });
    const perDay = new Map<string, number>();
    for (const e of calls.entries as { time_ms: number }[]) {
      const day = dayOf.format(new Date(e.time_ms));
      perDay.set(day, (perDay.get(day) ?? 0) + 1);
    }
    expect([...perDay.values()].reduce((a, b) => a + b, 0)).toBe(4);
    const spending = await (await api(backend.base, "/stats/spending?source=live")).json();
    const shown = new Map<string, number>(
      (spending.rows as { day: string; requests: number }[])
        .filter((r) => r.requests > 0)
        .map((r) => [r.day, r.requests]),
    );
    expect(shown).toEqual(perDay);
    await shot(page, "truth-replay-local");
    await page.locator('button[data-view="analysis"]').click();
    await page.locator(".time-chart .u-axis").first().waitFor();
    await shot(page, "truth-analysis-charts");
    await page.locator('button[data-view="burn"]').click();
    await page.getByTestId("burn-by-provider").getByText("OpenAI").waitFor();
    await expect(page.getByTestId("burn-by-provider").innerText()).resolves.not.toContain("--");
    await page.locator(".time-chart .u-axis").first().waitFor();
    await shot(page, "truth-burn");
    await page.close();
  }, 120_000);

  it("a backend that goes away is one clear state everywhere, and the page reconnects when it returns", async () => {
    const dash = await open("dashboard");
    const term = await open("terminal");
    const replay = await open("replay");
    await term.locator('[data-testid="stream-state"][data-state="open"]').waitFor();
    const before = await term.getByTestId("terminal").locator("li").count();
    expect(before).toBeGreaterThan(0);
    await backend.stop();
    await dash
      .locator('[data-testid="mode-note"][data-health="unreachable"]')
      .waitFor({ timeout: 20_000 });
    await dash.getByTestId("mode-note").getByText("BACKEND UNREACHABLE").waitFor();
    await expect(dash.locator(".flash").count()).resolves.toBe(0);
    // No posture, traffic or figure is stated as current while nothing answers.
    await expect(dash.getByTestId("stat-defcon").innerText()).resolves.not.toContain("NOMINAL");
    for (const [view, what] of [
      [
        "signal",
        async (p: Page) =>
          expect(p.getByTestId("signals").innerText()).resolves.not.toContain("NOMINAL"),
      ],
      [
        "control",
        async (p: Page) =>
          p
            .getByTestId("kill-switch-state")
            .getByText("The backend is not answering", { exact: false })
            .waitFor(),
      ],
      [
        "billing",
        async (p: Page) =>
          p.locator('[data-testid="freshness-note"][data-state="stale"]').waitFor(),
      ],
      [
        "providers",
        async (p: Page) =>
          p.locator('[data-testid="freshness-note"][data-state="stale"]').waitFor(),
      ],
      [
        "projects",
        async (p: Page) =>
          p.locator('[data-testid="freshness-note"][data-state="stale"]').waitFor(),
      ],
    ] as const) {
      await dash.locator(`button[data-view="${view}"]`).click();
      await what(dash);
    }
    await dash.locator('button[data-view="dashboard"]').click();
    await term
      .locator('[data-testid="stream-state"][data-state="reconnecting"]')
      .waitFor({ timeout: 20_000 });
    await replay.getByText("unreachable", { exact: false }).first().waitFor({ timeout: 20_000 });
    await expect(replay.getByText("Loading…").count()).resolves.toBe(0);
    await shot(dash, "truth-backend-gone");
    await shot(term, "truth-terminal-gone");

    backend = await restartBackend(stack);
    await dash.locator('[data-testid="mode-note"][data-health="ok"]').waitFor({ timeout: 20_000 });
    await term
      .locator('[data-testid="stream-state"][data-state="open"]')
      .waitFor({ timeout: 30_000 });
    // The history from before the restart is still there, and the restart is in it.
    await term
      .getByTestId("terminal")
      .getByText("Tarn backend started.")
      .nth(1)
      .waitFor({ timeout: 20_000 });
    const recent = await (await api(backend.base, "/terminal/recent?count=400&mode=live")).json();
    const entries = Array.isArray(recent) ? recent : (recent.entries ?? []);
    expect(
      entries.filter((e: { message?: string }) => e.message === "Tarn backend started."),
    ).toHaveLength(2);
    await shot(term, "truth-terminal-back");
  }, 120_000);
});
