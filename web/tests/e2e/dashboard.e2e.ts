import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { type Browser, type Page } from "playwright-core";
import {
  api,
  backendAvailable,
  BACKEND_BIN,
  bootstrapScript,
  proxied as send,
  TOKEN,
  waitFor,
} from "../../harness/backend.mjs";
import { screenshot, stackContext, startStack, type Stack } from "../../harness/stack.mjs";
import { moneyText } from "../../src/telemetry/spend";

if (!backendAvailable) {
  console.warn(
    `[e2e] SKIPPED: no tarn-backend binary at ${BACKEND_BIN} (build it with the release build, or set TARN_BACKEND_BIN).`,
  );
}

describe.skipIf(!backendAvailable)("dashboard against the real backend", () => {
  let stack: Stack;
  let upstream: Stack["upstream"];
  let pages: Stack["pages"];
  let backend: Stack["backend"];
  let browser: Browser;
  let page: Page;
  const backendRequests: { url: string; headers: Record<string, string> }[] = [];
  // Known cost of what was sent so far, from the catalogue's prices; one call's cost stays unknown.
  const GPT6 = 1000 * 2.5e-6 + 500 * 20e-6;
  const SONNET = 2000 * 3e-6 + 1000 * 15e-6;
  let knownCost = 0;
  const totalText = () => `≥${moneyText(knownCost)}`;

  const proxied = (path: string, body: unknown, project: string) =>
    send(backend.base, path, body, project);

  beforeAll(async () => {
    stack = await startStack();
    ({ upstream, pages, backend, browser } = stack);
    // Seed through the proxy, as a user's SDK would: 8 priced OpenAI calls, 4 priced Anthropic
    // calls and one call of a model the catalogue does not know (its cost stays unknown).
    for (let i = 0; i < 8; i++)
      await proxied(
        "/proxy/openai/v1/chat/completions",
        { model: "gpt-6", messages: [{ role: "user", content: "hi" }] },
        "atlas",
      );
    knownCost += 8 * GPT6;
    knownCost += 4 * SONNET;
    for (let i = 0; i < 4; i++)
      await proxied(
        "/proxy/anthropic/v1/messages",
        { model: "claude-sonnet-5-5", max_tokens: 64, messages: [{ role: "user", content: "hi" }] },
        "billing",
      );
    await proxied(
      "/proxy/openai/v1/chat/completions",
      { model: "acme-finetune-7", messages: [] },
      "atlas",
    );
    await waitFor("seeded rows", async () =>
      (await (await api(backend.base, "/stats?source=live")).json()).total_requests >= 13
        ? true
        : null,
    );

    const context = await stackContext(stack, { viewport: { width: 1600, height: 980 } });
    page = await context.newPage();
    page.on("request", (req) => {
      if (req.url().startsWith(backend.base))
        backendRequests.push({ url: req.url(), headers: req.headers() });
    });
    await page.goto(`${pages.origin}/`);
  });

  afterAll(() => stack?.stop());

  const shot = (name: string) => screenshot(page, name);

  it("shows the seeded spend and rates", async () => {
    const stats = await (await api(backend.base, "/stats?source=live")).json();
    // 8 x (1000 in x $2.5 + 500 out x $20) + 4 x (2000 in x $3 + 1000 out x $15), per million tokens
    expect(stats.total_cost).toBeCloseTo(knownCost, 6);
    expect(stats.cost_partial).toBe(true);
    expect(totalText()).toBe("≥$0.18");
    await page.getByTestId("stat-total").getByText(totalText()).waitFor();
    await page.getByTestId("stat-requests").getByText("13").waitFor();
    const rpm = await page.getByTestId("stat-rpm").locator(".stat-value").innerText();
    expect(Number(rpm)).toBeGreaterThan(0);
    await page.getByTestId("provider-table").getByText("anthropic").waitFor();
    await shot("dashboard");
  });

  it("sends the mode, token and build headers to the backend only", async () => {
    const statsCall = backendRequests.find((r) => r.url.includes("/stats?source=live"));
    expect(statsCall?.headers["x-tarn-local-token"]).toBe(TOKEN);
    expect(statsCall?.headers["x-tarn-mode"]).toBe("live");
    expect(statsCall?.headers["x-tarn-client-build"]).toMatch(/^[0-9a-f]{10}-[0-9a-f]{12}$/);
    await page.evaluate(
      (url) =>
        fetch(url).then(
          () => null,
          () => null,
        ),
      `${upstream.base}/probe?from=page`,
    );
    const probe = await waitFor("the cross-origin probe", () =>
      upstream.seen.find((r) => r.url.startsWith("/probe")),
    );
    expect(probe.headers["x-tarn-local-token"]).toBeUndefined();
    expect(upstream.seen.some((r) => r.method === "OPTIONS")).toBe(false);
  });

  it("renders every view and saves a screenshot of each", async () => {
    const ids = await page
      .locator("nav.sidebar button[data-view]")
      .evaluateAll((els) => els.map((e) => e.getAttribute("data-view")!));
    expect(ids).toHaveLength(17);
    for (const id of ids) {
      await page.locator(`button[data-view="${id}"]`).click();
      await page.locator("main.view").filter({ hasNotText: "LOADING VIEW" }).waitFor();
      await expect(page.locator("main.view").innerText()).resolves.not.toContain("Unknown View");
      await shot(`view-${id}`);
    }
    await page.locator('button[data-view="dashboard"]').click();
  });

  it("the terminal view receives a new entry from the event stream", async () => {
    await page.locator('button[data-view="terminal"]').click();
    await page.getByRole("heading", { name: "LIVE TERMINAL & SYSTEM FEED" }).waitFor();
    await page.locator('[data-testid="stream-state"][data-state="open"]').waitFor();
    const before = await page.getByTestId("terminal").locator("li").count();
    await proxied("/proxy/openai/v1/chat/completions", { model: "gpt-6", messages: [] }, "atlas");
    knownCost += GPT6;
    await waitFor("a streamed terminal entry", async () =>
      (await page.getByTestId("terminal").locator("li").count()) > before ? true : null,
    );
    const streamUrl = backendRequests.find((r) => r.url.includes("/stream/terminal"))?.url ?? "";
    expect(streamUrl).toContain(`tarn_token=${TOKEN}`);
    await shot("terminal-stream");
    await page.locator('button[data-view="dashboard"]').click();
  });

  it("switching to sandbox reads the sandbox state with the mode header", async () => {
    backendRequests.length = 0;
    await page.getByRole("radio", { name: "SANDBOX" }).click();
    await page.getByText("Generated sandbox telemetry", { exact: false }).waitFor();
    const sandbox = await waitFor("the sandbox state read", () =>
      backendRequests.find((r) => r.url.endsWith("/demo/sandbox/state")),
    );
    expect(sandbox.headers["x-tarn-mode"]).toBe("sandbox");
    expect(await page.evaluate(() => localStorage.getItem("tarn_app_mode"))).toBe("sandbox");
    await page.getByTestId("sandbox-preset").selectOption("runaway");
    await page.getByTestId("sandbox-apply").click();
    await page.getByText("Sandbox running the runaway scenario.").waitFor();
    const stored = await (await api(backend.base, "/demo/sandbox/state", {}, "sandbox")).json();
    expect(stored.state).toMatchObject({ preset: "runaway", spend_multiplier: 2.6 });
    await shot("sandbox");
    await page.getByRole("radio", { name: "LIVE" }).click();
    await page.getByTestId("stat-total").getByText(totalText()).waitFor({ timeout: 15000 });
  });

  it("inside the shell a mode switch tells the shell once", async () => {
    const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
    // A recording stand-in for the shell's transport object, installed before the page runs.
    await context.addInitScript(`${bootstrapScript(backend.base, TOKEN)}
      window.__TARN_CALLS__ = [];
      window.__TARN_IPC__ = {
        invoke: (command, args) => { window.__TARN_CALLS__.push([command, args]); return Promise.resolve(null); },
        listen: () => () => {},
      };`);
    const desk = await context.newPage();
    await desk.goto(`${pages.origin}/`);
    await desk.getByTestId("stat-requests").getByText("14").waitFor();
    await desk.getByRole("radio", { name: "SHOWCASE" }).click();
    await desk.getByText("Generated showcase telemetry", { exact: false }).waitFor();
    const calls = (
      await desk.evaluate(
        () => (window as unknown as { __TARN_CALLS__: [string, unknown][] }).__TARN_CALLS__,
      )
    ).filter(([c]) => c === "set_app_mode");
    expect(calls).toEqual([["set_app_mode", { mode: "showcase" }]]);
    await screenshot(desk, "desktop-showcase-1280");
    // keyboard: the checked mode is the group's tab stop, arrows move the choice
    await desk.getByRole("radio", { name: "SHOWCASE" }).focus();
    await desk.keyboard.press("ArrowRight");
    await desk.getByText("Generated sandbox telemetry", { exact: false }).waitFor();
    await expect(
      desk.getByRole("radio", { name: "SANDBOX" }).getAttribute("tabindex"),
    ).resolves.toBe("0");
    await context.close();
  });

  it("a backend the shell is restarting, or gave up on, is said so on the banner", async () => {
    const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
    // A stand-in shell that keeps the page's event handlers, so the test can play its events.
    await context.addInitScript(`${bootstrapScript(backend.base, TOKEN)}
      window.__TARN_HANDLERS__ = {};
      window.__TARN_IPC__ = {
        invoke: () => Promise.resolve(null),
        listen: (event, handler) => {
          (window.__TARN_HANDLERS__[event] = window.__TARN_HANDLERS__[event] || []).push(handler);
          return () => {};
        },
      };
      window.__TARN_EMIT__ = (event, payload) =>
        (window.__TARN_HANDLERS__[event] || []).forEach((h) => h({ event, payload }));`);
    const desk = await context.newPage();
    await desk.goto(`${pages.origin}/`);
    await desk.getByTestId("stat-requests").getByText("14").waitFor();
    const note = desk.getByTestId("mode-note");
    const emit = (event: string, payload: unknown) =>
      desk.evaluate(
        ([e, p]) =>
          (window as unknown as { __TARN_EMIT__: (e: unknown, p: unknown) => void }).__TARN_EMIT__(
            e,
            p,
          ),
        [event, payload],
      );
    await emit("tarn://backend-restarting", { attempt: 1, delayMs: 500, reason: "exit status 1" });
    await note.getByText("BACKEND RESTARTING").waitFor();
    expect(await note.innerText()).toContain("exit status 1");
    await screenshot(desk, "backend-restarting-1280");
    // The restarted backend may listen elsewhere (its old port was taken meanwhile): the same
    // backend under another name stands for the moved one, and the page's next reads go there
    // with the token.
    const moved = backend.base.replace("127.0.0.1", "localhost");
    expect(moved).not.toBe(backend.base);
    const answered = desk.waitForResponse((r) => r.url().startsWith(`${moved}/`) && r.ok(), {
      timeout: 20000,
    });
    await emit("tarn://backend-restarted", { apiBase: moved, pid: 1 });
    await note.getByText("BACKEND RESTARTING").waitFor({ state: "detached" });
    const read = await answered;
    expect(read.request().headers()["x-tarn-local-token"]).toBe(TOKEN);
    expect(await desk.evaluate(() => window.__TARN_API_BASE)).toBe(moved);
    await emit("tarn://backend-stopped", { detail: "The backend crashed 5 times in 120 s." });
    await note.getByText("BACKEND STOPPED").waitFor();
    await context.close();
  });

  it("a limits save against a stale revision reports the conflict and shows the current values", async () => {
    await page.locator('button[data-view="limits"]').click();
    await page.getByTestId("budget-limit").fill("50");
    const current = await (await api(backend.base, "/settings")).json();
    const other = await api(backend.base, "/settings", {
      method: "POST",
      body: JSON.stringify({ budget_limit: 75, expected_limits_revision: current.limits_revision }),
    });
    expect(other.status).toBe(200);
    await page.getByTestId("save-budget").click();
    await page.getByText("Another window changed the limits first.", { exact: false }).waitFor();
    await page.waitForFunction(
      () =>
        (document.querySelector('[data-testid="budget-limit"]') as HTMLInputElement)?.value ===
        "75",
    );
    expect((await (await api(backend.base, "/settings")).json()).budget_limit).toBe(75);

    await page.getByTestId("budget-limit").fill("80");
    await page.getByTestId("warning-limit").fill("60");
    await page.getByTestId("save-budget").click();
    await page.getByText("Saved.", { exact: true }).waitFor();
    const saved = await (await api(backend.base, "/settings")).json();
    expect([saved.budget_limit, saved.warning_limit]).toEqual([80, 60]);
    await shot("limits-saved");
  });

  it("the kill switch asks for the Master PIN and refuses a wrong one", async () => {
    const set = await api(backend.base, "/security/pin", {
      method: "POST",
      body: JSON.stringify({ pin: "4321" }),
    });
    expect(set.status).toBe(200);
    await page.locator('button[data-view="control"]').click();
    await page.getByTestId("kill-switch").click();
    const input = page.getByTestId("pin-input");
    await input.fill("12");
    await page.getByRole("button", { name: "Confirm" }).click();
    await page.getByRole("dialog").getByText("PIN must be 4 digits.").waitFor();
    await input.fill("1111");
    await page.getByRole("button", { name: "Confirm" }).click();
    await page.locator(".dialog.shake").waitFor();
    await page.waitForFunction(
      () => (document.querySelector('[data-testid="pin-input"]') as HTMLInputElement)?.value === "",
    );
    expect((await (await api(backend.base, "/settings")).json()).kill_switch_active).toBe(false);
    await input.fill("4321");
    await page.getByRole("button", { name: "Confirm" }).click();
    await page.getByRole("dialog").waitFor({ state: "detached" });
    await page.getByText("ENGAGED", { exact: false }).waitFor();
    expect((await (await api(backend.base, "/settings")).json()).kill_switch_active).toBe(true);
    await shot("kill-switch-engaged");
    await page.getByTestId("kill-switch").click();
    await input.fill("4321");
    await page.getByRole("button", { name: "Confirm" }).click();
    await page.getByText("Released", { exact: false }).waitFor();
    expect((await (await api(backend.base, "/settings")).json()).kill_switch_active).toBe(false);
    await page.locator('button[data-view="dashboard"]').click();
  });

  it("a backend that goes away shows the sync error and keeps the last figures", async () => {
    await backend.stop();
    await page.getByTestId("sync-error").waitFor({ timeout: 20000 });
    await expect(page.getByTestId("stat-total").innerText()).resolves.toContain(totalText());
    await shot("backend-gone");
  });
});
