import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { type Browser, type Page } from "playwright-core";
import { api, backendAvailable, bootstrapScript, TOKEN, waitFor } from "../../harness/backend.mjs";
import {
  screenshot,
  seedCalls,
  stackContext,
  startStack,
  type Stack,
} from "../../harness/stack.mjs";
import { startKeyring } from "../../harness/keyring.mjs";

describe.skipIf(!backendAvailable)(
  "limits, flight rules, alerts and runway against the real backend",
  () => {
    let stack: Stack;
    let pages: Stack["pages"];
    let backend: Stack["backend"];
    let keyring: Awaited<ReturnType<typeof startKeyring>>;
    let browser: Browser;
    let page: Page;

    const settings = async () => (await api(backend.base, "/settings")).json();
    const post = async (body: Record<string, unknown>) => {
      const current = await settings();
      return api(backend.base, "/settings", {
        method: "POST",
        body: JSON.stringify({ ...body, expected_limits_revision: current.limits_revision }),
      });
    };
    const shot = (p: Page, name: string) => screenshot(p, name, { fullPage: true });
    const open = async (p: Page, id: string) => {
      await p.locator(`button[data-view="${id}"]`).click();
      await p.locator("main.view").filter({ hasNotText: "LOADING VIEW" }).waitFor();
    };

    beforeAll(async () => {
      // Webhook addresses are secrets, kept only in a Secret Service: the backend gets one of
      // its own.
      keyring = await startKeyring();
      stack = await startStack({ env: keyring.env });
      ({ pages, backend, browser } = stack);
      await seedCalls(backend.base, 4);
      const context = await stackContext(stack, { viewport: { width: 1500, height: 1000 } });
      page = await context.newPage();
      await page.goto(`${pages.origin}/`);
      await page.getByTestId("stat-requests").getByText("4").waitFor();
    });

    afterAll(async () => {
      await stack?.stop();
      await keyring?.stop();
    });

    it("a project limit above the global one raises the global limit, says why, and is enforced as saved", async () => {
      await open(page, "limits");
      const form = page.getByTestId("add-limit");
      await form.getByLabel("Scope").selectOption("global");
      await page.getByTestId("new-limit-amount").fill("200");
      await page.getByTestId("add-limit-button").click();
      await page.getByTestId("apply-plan").click();
      await page.getByText("Limits saved.").waitFor();
      await waitFor("the global limit", async () =>
        (await settings()).enforced_limits_v1?.global?.budget?.monthly?.limit === 200 ? true : null,
      );

      await form.getByLabel("Scope").selectOption("project");
      await form.getByLabel("Project", { exact: true }).fill("acme");
      await page.getByTestId("new-limit-amount").fill("300");
      await page.getByTestId("add-limit-button").click();
      const plan = page.getByTestId("plan-ready");
      await plan.getByText("Must be at least Project acme monthly").waitFor();
      await shot(page, "limits-plan");
      await page.getByTestId("apply-plan").click();
      await waitFor("the raised policy", async () => {
        const p = (await settings()).enforced_limits_v1;
        return p?.global?.budget?.monthly?.limit === 300 &&
          p?.projects?.acme?.budget?.monthly?.limit === 300
          ? true
          : null;
      });
      // The legacy global fields follow the global monthly bucket.
      expect((await settings()).budget_limit).toBe(300);
      await page.getByTestId("scoped-limits").locator('tr[data-entry="Project acme"]').waitFor();

      // A typed amount with a fraction of a cent is refused where it is typed.
      const field = page.getByLabel("Project acme monthly limit");
      await field.fill("0.105");
      await field.press("Enter");
      await page.getByText("Use whole cents.").waitFor();
      await field.press("Escape");
      await expect(field.inputValue()).resolves.toBe("300");
      await shot(page, "limits-scoped");
    });

    it("flight rules save after the last edit and report whether reroute is armed", async () => {
      await page.getByRole("button", { name: "Flight Rules →" }).click();
      await page.getByRole("heading", { name: "Flight Rules" }).waitFor();
      await page.getByTestId("flight-mode-reroute").click();
      await page.getByText("Saved.", { exact: true }).waitFor();
      await page
        .getByTestId("flight-callout")
        .getByText("Reroute is selected but not armed")
        .waitFor();
      expect((await settings()).enforced_limits_v1.flight_rules.action_mode).toBe(
        "reroute_same_provider_model",
      );
      await page.getByLabel("OpenAI fallback model").fill("gpt-6-mini");
      await page
        .getByTestId("flight-callout")
        .getByText("Current mode is testable from Live")
        .waitFor();
      await waitFor("the fallback", async () =>
        (await settings()).enforced_limits_v1.flight_rules.provider_fallback_models?.openai ===
        "gpt-6-mini"
          ? true
          : null,
      );
      await page.getByTestId("flight-badges").getByText("REROUTE ARMED").waitFor();
      await page.getByTestId("flight-sync").click();
      await page.getByText("Saved and synced.").waitFor();
      // The scoped limits saved before are still there: a flight-rules save writes only its member.
      expect((await settings()).enforced_limits_v1.projects.acme.budget.monthly.limit).toBe(300);
      await shot(page, "flight-rules");
      await page.getByRole("button", { name: "← BACK TO LIMITS" }).click();
    });

    it("a project's limits are written into the enforced policy and kept in the provider state", async () => {
      await open(page, "projects");
      const box = page.locator('[aria-label="Project limits"]');
      await box.getByLabel("Project", { exact: true }).fill("atlas");
      await box.getByLabel("Monthly ($)", { exact: true }).fill("400");
      await page.getByTestId("save-project-limits").click();
      await box.getByText("Project atlas monthly exceeds 1 active applicable limit").waitFor();

      await box.getByLabel("Monthly ($)", { exact: true }).fill("50");
      await box.getByLabel("Provider monthly ($)").fill("20");
      await box.getByLabel("TPM cap").fill("1000");
      await page.getByTestId("save-project-limits").click();
      await box.getByText("Limits of atlas saved.").waitFor();
      const atlas = (await settings()).enforced_limits_v1.projects.atlas;
      expect(atlas.budget).toEqual({
        monthly: { enabled: true, limit: 50, warning: 40 },
        daily: { enabled: false, limit: 0 },
        hourly: { enabled: false, limit: 0 },
      });
      expect(atlas.providers.openai).toEqual({
        budget: { monthly: { enabled: true, limit: 20, warning: 16 } },
        tpm: { enabled: true, limit: 1000, warning: 800 },
      });
      const kept = await page.evaluate(() =>
        JSON.parse(localStorage.getItem("tarn_provider_live")!),
      );
      expect(kept.projects.atlas).toMatchObject({
        limit: 50,
        unlimited: false,
        providers: { openai: { limit: 20, tpmCap: 1000 } },
      });
      await shot(page, "project-limits");
    });

    it("the Alerts view saves a destination, pauses with the master switch and checks a receipt code before asking", async () => {
      await open(page, "alerts_center");
      await page.getByRole("heading", { name: "NOTIFICATIONS & DELIVERY TRUTH" }).waitFor();
      const row = page.locator('[data-channel="telegram"]');
      await row.getByRole("button", { name: "Telegram" }).click();
      await row.getByLabel("Enabled").check();
      await row.getByLabel("Telegram destination").fill("  @tarn_ops ");
      await row.getByRole("button", { name: "SAVE", exact: true }).first().click();
      await row.getByText("Chat id saved.").waitFor();
      await waitFor("the saved channel", async () => {
        const wn = (await settings()).warning_notifications;
        return wn?.channels?.telegram?.recipient === "@tarn_ops" &&
          wn.telegram_chat_id === "@tarn_ops"
          ? true
          : null;
      });
      await row.getByText("···@tarn_ops").waitFor();
      const status = await (await api(backend.base, "/notifications/status")).json();
      const label =
        status.channels?.telegram?.ready === true
          ? "READY · DELIVERY NOT PROVEN"
          : /PENDING|BOT TOKEN UNAVAILABLE/;
      await expect(page.getByTestId("channel-state-telegram").innerText()).resolves.toMatch(label);

      const requests: string[] = [];
      page.on("request", (r) => requests.push(r.url()));
      await row.getByLabel("Telegram receipt code").fill("12345");
      await page.getByTestId("confirm-telegram").click();
      await row.getByText("Enter the 6-digit code shown on your device.").waitFor();
      expect(requests.filter((u) => u.includes("verify_receipt"))).toEqual([]);

      await page.getByTestId("master-switch").uncheck();
      await page.getByTestId("channel-state-telegram").getByText("PAUSED · ALERTS OFF").waitFor();
      expect((await settings()).warning_notifications.master_enabled).toBe(false);
      await page.getByTestId("test-telegram").click();
      await row
        .getByText("Alerts are off — test sends are paused with the master switch.")
        .waitFor();
      await page.getByTestId("master-switch").check();
      await waitFor("master on", async () =>
        (await settings()).warning_notifications.master_enabled ? true : null,
      );
      await shot(page, "alerts");
    });

    it("a limit change reviewed before another window saved is refused, and that window's limit stays", async () => {
      const b = await page.context().newPage();
      await b.goto(`${pages.origin}/`);
      await open(page, "limits");
      await open(b, "limits");
      const formA = page.getByTestId("add-limit");
      await formA.getByLabel("Scope").selectOption("provider");
      await page.getByTestId("new-limit-amount").fill("40");
      await page.getByTestId("add-limit-button").click();
      await page.getByTestId("plan-ready").waitFor();

      const formB = b.getByTestId("add-limit");
      await formB.getByLabel("Scope").selectOption("model");
      await formB.getByPlaceholder("model id").fill("gpt-6");
      await b.getByTestId("new-limit-amount").fill("30");
      await b.getByTestId("add-limit-button").click();
      await b.getByTestId("apply-plan").click();
      await b.getByText("Limits saved.").waitFor();
      // The reviewing window has polled the new limit since; its plan is still the old one.
      await page
        .getByTestId("scoped-limits")
        .locator('tr[data-entry="Model gpt-6"]')
        .waitFor({ timeout: 20_000 });
      await page.getByTestId("apply-plan").click();
      await page.getByText("Another window changed the limits first", { exact: false }).waitFor();
      const policy = (await settings()).enforced_limits_v1;
      expect(policy.models["gpt-6"].budget.monthly.limit).toBe(30);
      expect(policy.providers?.openai?.budget?.monthly).toBeUndefined();
      await shot(page, "limits-conflict");
      await b.close();
    });

    it("a flight-rules edit begun before another window saved is refused, and that window's rules stay", async () => {
      const flightRules = async (p: Page) => {
        await open(p, "limits");
        await p.getByRole("button", { name: "Flight Rules →" }).click();
        await p.getByRole("heading", { name: "Flight Rules" }).waitFor();
      };
      const rules = async () => (await settings()).enforced_limits_v1.flight_rules;
      const b = await page.context().newPage();
      await b.goto(`${pages.origin}/`);
      await flightRules(page);
      await flightRules(b);
      // This window's first save finds the backend busy; its edit stays on screen as a draft.
      let busy = true;
      await page.route(/\/settings$/, (route) => {
        if (route.request().method() !== "POST" || !busy) return route.continue();
        busy = false;
        return route.fulfill({ status: 503, contentType: "application/json", body: "{}" });
      });
      await page.getByTestId("flight-mode-observe").click();
      await page.getByText("Save failed.").waitFor();

      await b.getByLabel("Anthropic fallback model").fill("claude-fallback");
      await b.getByText("Saved.", { exact: true }).waitFor();
      const saved = (await settings()).limits_revision;
      const theirs = await rules();
      expect(theirs.provider_fallback_models.anthropic).toBe("claude-fallback");
      // The draft's window has polled the other's save since; its draft is still the old plan.
      await page.waitForResponse(
        async (r) =>
          r.url().endsWith("/settings") &&
          r.request().method() === "GET" &&
          (await r.json()).limits_revision === saved,
        { timeout: 20_000 },
      );
      await page.getByTestId("flight-mode-block").click();
      await page
        .getByText("Another window changed the limits or flight rules first", { exact: false })
        .waitFor();
      expect(await rules()).toEqual(theirs);
      expect((await settings()).limits_revision).toBe(saved);
      // The page now shows what the other window saved, and a change planned from it goes through.
      await waitFor("the other window's fallback on screen", async () =>
        (await page.getByLabel("Anthropic fallback model").inputValue()) === "claude-fallback"
          ? true
          : null,
      );
      await shot(page, "flight-rules-conflict");
      await page.getByTestId("flight-mode-block").click();
      await page.getByText("Saved.", { exact: true }).waitFor();
      expect(await rules()).toMatchObject({
        action_mode: "block",
        provider_fallback_models: { anthropic: "claude-fallback" },
      });
      await page.unroute(/\/settings$/);
      await b.close();
    });

    it("an alert change made after another window saved never undoes that window's address", async () => {
      const b = await page.context().newPage();
      await b.goto(`${pages.origin}/`);
      await open(page, "alerts_center");
      await open(b, "alerts_center");
      const inApp = page.getByTestId("in-app-switch");
      await inApp.uncheck();
      await waitFor("in-app off", async () =>
        (await settings()).warning_notifications.in_app === false ? true : null,
      );
      // This window hears nothing of the other's save.
      await page.route(/\/settings$/, (route) =>
        route.request().method() === "GET"
          ? route.fulfill({ status: 503, contentType: "application/json", body: "{}" })
          : route.continue(),
      );
      await waitFor("the other window to know it", async () =>
        (await b.getByTestId("in-app-switch").isChecked()) ? null : true,
      );
      const hook = b.locator('[data-channel="http_webhook"]');
      await hook.getByRole("button", { name: "Webhook" }).click();
      await hook.getByLabel("Enabled").check();
      await hook.getByLabel("Webhook destination").fill("https://b.example/hook");
      await hook.getByRole("button", { name: "SAVE", exact: true }).first().click();
      const address = async () =>
        (await settings()).warning_notifications.channels?.http_webhook?.recipient;
      await waitFor("the other window's address", async () =>
        (await address()) === "https://b.example/hook" ? true : null,
      );
      // A plain click: the refused save puts the switch back at once, which check() would
      // take for a click that did not land.
      await inApp.click();
      await page
        .getByText("Another window changed the alert settings first", { exact: false })
        .waitFor();
      expect(await address()).toBe("https://b.example/hook");
      expect((await settings()).warning_notifications.in_app).toBe(false);

      // Once it has heard of that save, the same change goes through and keeps the address.
      await page.unroute(/\/settings$/);
      await page
        .locator('[data-channel="http_webhook"]')
        .getByText("···hook")
        .waitFor({ timeout: 20_000 });
      await inApp.check();
      await waitFor("in-app on", async () =>
        (await settings()).warning_notifications.in_app === true ? true : null,
      );
      expect(await address()).toBe("https://b.example/hook");
      await b.close();
    });

    it("in a browser the push service worker shows a local test notification on request", async () => {
      await page.context().grantPermissions(["notifications"], { origin: pages.origin });
      await open(page, "alerts_center");
      await page.getByRole("button", { name: "SW DISPLAY TEST" }).click();
      await page
        .getByText(
          "The service worker showed a local test notification. It is not provider delivery or read proof.",
        )
        .waitFor();
    });

    it("the Burn Rate view shows the backend's runway or says it is unavailable, and saves a plan", async () => {
      await open(page, "burn");
      await page
        .getByTestId("runway-header")
        .getByText("LIVE RUNWAY · CONFIDENCE-AWARE · NO LEGACY FALLBACKS")
        .waitFor();
      const runway = await api(backend.base, "/intelligence/runway?source=live&source=frontier");
      if (runway.status === 200)
        await page.getByTestId("runway-providers").locator("[data-provider]").first().waitFor();
      else await page.getByText(`Runway request failed (${runway.status})`).waitFor();

      await page.getByTestId("credit-amount").fill("120");
      await page.getByTestId("save-plan").click();
      await page.getByText("Plan saved.").waitFor();
      const plan = await (await api(backend.base, "/credits/openai")).json();
      expect(plan).toMatchObject({ credit_usd: 120, source: "user_configured" });
      await page.getByTestId("credits-plan").getByText("$120.00", { exact: false }).waitFor();
      await shot(page, "burn-runway");
    });

    it("saved keys are listed masked where the backend keeps them, and say so where it does not", async () => {
      const vault = await api(backend.base, "/vault/credentials");
      await open(page, "providers");
      if (vault.status === 404) await page.getByTestId("saved-keys-unavailable").waitFor();
      else {
        await page.locator(".saved-keys").getByRole("button", { name: "Save key" }).waitFor();
        const body = await vault.json();
        if (body.store?.available === false)
          await page.getByTestId("saved-keys-store").getByText(body.store.detail).waitFor();
      }
      await open(page, "control");
      await page.getByRole("tab", { name: "API keys" }).click();
      await page.locator(".saved-keys").waitFor();
      await shot(page, "control-api-keys");
    });

    it("in sandbox the runway is computed in the page from local plans and nothing is sent", async () => {
      await page.getByRole("radio", { name: "SANDBOX" }).click();
      await open(page, "burn");
      await page
        .getByTestId("runway-header")
        .getByText("SANDBOX RUNWAY · DEMO ◆ · LOCAL CONFIG ONLY")
        .waitFor();
      const openai = page.locator('[aria-label="OpenAI runway"]');
      await openai
        .getByText("Add plan balance and reset context before runway can be forecast.")
        .waitFor();
      await page.getByTestId("credit-amount").fill("500");
      await page.getByTestId("save-plan").click();
      await page.getByText("Sandbox plan saved in this page only.").waitFor();
      await openai.getByText("Confidence-aware likely runway forecast for this source.").waitFor();
      await expect(openai.getByTestId("runway-likely").innerText()).resolves.toMatch(
        /^\d+(\.\d)?[mhd]$/,
      );
      expect(
        await (await api(backend.base, "/credits/openai", {}, "sandbox")).json(),
      ).toMatchObject({ configured: false });
      await shot(page, "burn-sandbox");

      await open(page, "alerts_center");
      const row = page.locator('[data-channel="email"]');
      await row.getByRole("button", { name: "Email" }).click();
      await page.getByTestId("test-email").click();
      await row.getByText("Email delivery is blocked outside live mode.").waitFor();
      await expect(page.getByTestId("channel-state-email").innerText()).resolves.toMatch(
        /LIVE ONLY$/,
      );
      await shot(page, "alerts-sandbox");
      await page.getByRole("radio", { name: "LIVE" }).click();
      await open(page, "dashboard");
      await page.getByTestId("stat-requests").getByText("4").waitFor();
    });

    it("inside the shell the page shows the backend's alert and posts or sends none itself", async () => {
      expect(
        (await post({ budget_enforcement_enabled: true, budget_limit: 300, warning_limit: 0.01 }))
          .status,
      ).toBe(200);
      const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
      await context.addInitScript(`${bootstrapScript(backend.base, TOKEN)}
      window.__TARN_CALLS__ = [];
      window.__TARN_IPC__ = {
        invoke: (command, args) => {
          window.__TARN_CALLS__.push([command, args]);
          if (command === "send_native_notification") return Promise.resolve({ ok: true, status: "posted_local", detail: "" });
          return Promise.resolve(null);
        },
        listen: () => () => {},
      };`);
      const desk = await context.newPage();
      await desk.goto(`${pages.origin}/`);
      const notes = () =>
        desk.evaluate(() =>
          (
            window as unknown as { __TARN_CALLS__: [string, { title: string; body: string }][] }
          ).__TARN_CALLS__
            .filter(([c]) => c === "send_native_notification")
            .map(([, a]) => a),
        );
      const raised = async () =>
        (
          (await (await api(backend.base, "/alerts/native?after=0")).json()).events as {
            title: string;
          }[]
        ).map((e) => e.title);
      // The card is the backend's decision, word for word.
      const decided = (await (await api(backend.base, "/alerts/current")).json()).alerts[0];
      await desk.getByTestId("budget-alert").getByText(decided.message).waitFor();
      await shot(desk, "native-warning");

      // Two more polls of the same alert: the page has posted and sent nothing; the backend
      // raised the warning once for the shell to post.
      const requests = (part: string) =>
        desk.evaluate(
          (p) => performance.getEntriesByType("resource").filter((e) => e.name.includes(p)).length,
          part,
        );
      const before = await requests("/stats?source=live");
      await waitFor(
        "two more polls",
        async () => ((await requests("/stats?source=live")) >= before + 2 ? true : null),
        20000,
      );
      expect(await notes()).toEqual([]);
      expect(await requests("/notifications/dispatch")).toBe(0);
      expect((await raised()).filter((t) => t === "Tarn: spend warning")).toHaveLength(1);

      expect(
        (
          await api(backend.base, "/settings", {
            method: "POST",
            body: JSON.stringify({ kill_switch_active: true }),
          })
        ).status,
      ).toBe(200);
      await waitFor(
        "the kill-switch alert",
        async () => ((await raised()).includes("Tarn: enforcement active") ? true : null),
        20000,
      );
      expect((await raised()).filter((t) => t === "Tarn: enforcement active")).toHaveLength(1);
      expect(await notes()).toEqual([]);
      await api(backend.base, "/settings", {
        method: "POST",
        body: JSON.stringify({ kill_switch_active: false, background_monitoring: true }),
      });

      // The background smoke posts its own local test after 10 s and proves only itself.
      await open(desk, "alerts_center");
      const rung = desk.locator('[data-rung="background_smoke"]');
      await rung.getByText("NOT RUN THIS SESSION").waitFor();
      await desk.getByRole("button", { name: "Test Background Alert" }).click();
      await rung.getByText("SCHEDULED").waitFor();
      await rung.getByText("PROVEN THIS SESSION").waitFor({ timeout: 20000 });
      expect(await notes()).toHaveLength(1);
      const smoke = (await notes()).at(-1)!;
      expect(smoke.title).toBe("Background alert test");
      expect(smoke.body).toMatch(
        /^\[LOCAL SMOKE\] Tarn posted this local test notification at .+ while resident\./,
      );
      await desk.locator('[data-rung="live_spend_warning"]').getByText("NOT YET PROVEN").waitFor();
      await shot(desk, "alerts-desktop-smoke");
      await context.close();
    });

    it("an armed live proof is proven by the next live warning the shell posts while the window is hidden", async () => {
      expect(
        (
          await post({
            budget_enforcement_enabled: true,
            budget_limit: 300,
            warning_limit: 299,
            background_monitoring: true,
          })
        ).status,
      ).toBe(200);
      const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
      // A stand-in for the shell: it records the listeners, and the test hands them what the
      // shell announces after posting one of the backend's events.
      await context.addInitScript(`${bootstrapScript(backend.base, TOKEN)}
        window.__TARN_LISTENERS__ = {};
        window.__TARN_IPC__ = {
          invoke: () => Promise.resolve(null),
          listen: (event, handler) => { (window.__TARN_LISTENERS__[event] ||= []).push(handler); return () => {}; },
          window: { isVisible: () => Promise.resolve(false) },
        };`);
      const desk = await context.newPage();
      await desk.goto(`${pages.origin}/`);
      await open(desk, "alerts_center");
      const rung = desk.locator('[data-rung="live_spend_warning"]');
      await rung.getByText("NOT YET PROVEN").waitFor();
      await desk.getByTestId("arm-live-proof").click();
      await rung.getByText("ARMED · WAITING").waitFor();

      expect((await post({ warning_limit: 0.02 })).status).toBe(200);
      const event = await waitFor(
        "the backend's warning",
        async () =>
          (
            (await (await api(backend.base, "/alerts/native?after=0")).json()).events as {
              key: string;
            }[]
          ).find((e) => e.key === "budget:warning:Global:cycle:0.02") ?? null,
        20000,
      );
      await desk.evaluate((e) => {
        const w = window as unknown as {
          __TARN_LISTENERS__: Record<string, ((m: unknown) => void)[]>;
        };
        for (const h of w.__TARN_LISTENERS__["tarn://native-alert-posted"] ?? [])
          h({ payload: { ...e, status: "posted_local", ok: true, mainWindowVisible: false } });
      }, event);
      await rung.getByText("PROVEN THIS SESSION").waitFor({ timeout: 20000 });
      const record = await desk.evaluate(() =>
        JSON.parse(localStorage.getItem("tarn_live_warning_proof_record_v1")!),
      );
      expect(record).toMatchObject({
        appMode: "live",
        warningType: "global_budget_warning",
        hiddenResident: true,
        hiddenResidentSource: "desktop_current_window_is_visible",
        nativePostStatus: "posted_local",
        alertKey: "live:budget:warning:Global:cycle:0.02",
      });
      await shot(desk, "alerts-live-proof");
      await context.close();
    });
  },
);
