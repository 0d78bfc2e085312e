import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { type BrowserContext, type Page } from "playwright-core";
import { api, backendAvailable } from "../../harness/backend.mjs";
import {
  screenshot,
  seedCalls,
  stackContext,
  startStack,
  type Stack,
} from "../../harness/stack.mjs";
import {
  axeViolations,
  keyboardFaults,
  lowContrastTexts,
  runningAnimations,
  unnamedSymbolControls,
} from "../../harness/a11y.mjs";

// What may lie behind a transparent companion window: a white page is the worst case for the
// light texts on dark panels, a dark desktop the usual one.
const BACKDROPS = { white: "#ffffff", dark: "#1d1b2b" } as const;
const FORMS = [
  ["default", "Default", 690, 340],
  ["aperture", "Aura", 640, 350],
  ["vector", "Vector", 800, 370],
  ["horizon", "Horizon", 920, 300],
  ["prism", "Prism", 750, 320],
] as const;
const COMPANIONS = [
  ["cockpit-mini", "/cockpit-mini.html", 560, 44, '[data-testid="mini"]'],
  // The gauge itself, not the loading ring shown until the saved choice is read.
  ["halo", "/halo.html", 240, 240, '[data-testid="halo-center"]'],
  ["ghost", "/ghost.html", 260, 180, "#ghost-root *"],
  ["assistant", "/assistant.html", 380, 460, '[data-testid="assistant-readiness"]'],
] as const;

describe.skipIf(!backendAvailable)("every surface is usable by everyone", () => {
  let stack: Stack;
  let pages: Stack["pages"];
  let backend: Stack["backend"];
  let context: BrowserContext;
  let reduced: BrowserContext;

  const open = async (
    ctx: BrowserContext,
    path: string,
    width: number,
    height: number,
    backdrop: string,
    storage: Record<string, string> = {},
  ): Promise<Page> => {
    const page = await ctx.newPage();
    await page.setViewportSize({ width, height });
    await page.goto(`${pages.origin}${path}`);
    await page.evaluate((s) => {
      for (const [k, v] of Object.entries(s)) localStorage.setItem(k, v);
    }, storage);
    await page.reload();
    await page.addStyleTag({ content: `html{background:${backdrop}}` });
    return page;
  };
  const shot = (page: Page, name: string) => screenshot(page, `a11y-${name}`);

  beforeAll(async () => {
    stack = await startStack();
    ({ pages, backend } = stack);
    await seedCalls(backend.base, 3);
    const current = await (await api(backend.base, "/settings")).json();
    await api(backend.base, "/settings", {
      method: "POST",
      body: JSON.stringify({
        budget_limit: 5,
        budget_enforcement_enabled: true,
        expected_limits_revision: current.limits_revision,
      }),
    });
    context = await stackContext(stack);
    reduced = await stackContext(stack, { reducedMotion: "reduce" });
  });

  afterAll(() => stack?.stop());

  it("every dashboard view passes the audit, reads at AA contrast and names its symbol buttons", async () => {
    const page = await open(context, "/", 1600, 980, "#0b0818");
    await page.locator("nav.sidebar").waitFor();
    const ids = await page
      .locator("nav.sidebar button[data-view]")
      .evaluateAll((els) => els.map((e) => e.getAttribute("data-view")!));
    expect(ids).toHaveLength(17);
    const faults: string[] = [];
    for (const id of ids) {
      await page.locator(`button[data-view="${id}"]`).click();
      await page.locator("main.view").filter({ hasNotText: "LOADING VIEW" }).waitFor();
      await page.waitForLoadState("networkidle");
      for (const f of await axeViolations(page)) faults.push(`${id}: ${f}`);
      for (const f of await lowContrastTexts(page)) faults.push(`${id}: contrast ${f}`);
      for (const f of await unnamedSymbolControls(page)) faults.push(`${id}: unnamed ${f}`);
    }
    expect(faults).toEqual([]);
    await page.close();
  });

  it("the cockpit's texts stay readable in every form, at the lowest opacity, over a white window", async () => {
    const faults: string[] = [];
    for (const [name, backdrop] of Object.entries(BACKDROPS)) {
      const page = await open(context, "/cockpit.html", 690, 366, backdrop, {
        tarn_cockpit_detached_prefs_v1: JSON.stringify({ opacity: 0.4, pinned: true }),
      });
      await page
        .getByTestId("sync-label")
        .filter({ hasText: /^SYNC \d+s$/ })
        .waitFor();
      for (const [form, label, width, height] of FORMS) {
        await page.setViewportSize({ width, height: height + 26 });
        await page
          .getByRole("group", { name: "Visual form" })
          .getByRole("button", { name: label })
          .click();
        await page.locator(`[data-testid="cockpit"][data-form="${form}"]`).waitFor();
        await page
          .locator('[data-cell="Requests"] .cell-value')
          .filter({ hasText: /^\d+$/ })
          .first()
          .waitFor({ timeout: 5000 })
          .catch(() => undefined);
        await shot(page, `cockpit-${form}-${name}`);
        for (const f of await lowContrastTexts(page)) faults.push(`${form} over ${name}: ${f}`);
        if (name === "dark") {
          for (const f of await axeViolations(page)) faults.push(`${form}: ${f}`);
          for (const f of await unnamedSymbolControls(page)) faults.push(`${form}: unnamed ${f}`);
        }
      }
      await page.close();
    }
    expect(faults).toEqual([]);
  });

  it("the mini cockpit, HALO, Ghost and assistant pass the audit and read at AA contrast over any window", async () => {
    const faults: string[] = [];
    for (const [label, path, width, height, ready] of COMPANIONS) {
      for (const [name, backdrop] of Object.entries(BACKDROPS)) {
        const page = await open(context, path, width, height, backdrop);
        await page.locator(ready).first().waitFor();
        await page.waitForLoadState("networkidle");
        await shot(page, `${label}-${name}`);
        for (const f of await lowContrastTexts(page)) faults.push(`${label} over ${name}: ${f}`);
        if (name === "dark") {
          for (const f of await axeViolations(page)) faults.push(`${label}: ${f}`);
          for (const f of await unnamedSymbolControls(page)) faults.push(`${label}: unnamed ${f}`);
        }
        await page.close();
      }
    }
    expect(faults).toEqual([]);
  });

  // The walks take two screenshots per control: one test per window, so none runs long on a
  // loaded machine and the first fault of one window does not hide another's.
  it("every control of the cockpit is reached by Tab and shows its focus", async () => {
    const cockpit = await open(context, "/cockpit.html", 690, 366, BACKDROPS.dark);
    await cockpit.getByTestId("sync-label").waitFor();
    await cockpit.getByRole("button", { name: "WINDOW" }).click();
    expect(await keyboardFaults(cockpit)).toEqual([]);
    await cockpit.close();
  });

  it.each(COMPANIONS)(
    "every control of the %s is reached by Tab and shows its focus",
    async (_label, path, width, height, ready) => {
      const page = await open(context, path, width, height, BACKDROPS.dark);
      await page.locator(ready).first().waitFor();
      await page.waitForLoadState("networkidle");
      expect(await keyboardFaults(page)).toEqual([]);
      await page.close();
    },
  );

  it("every control of the dashboard and of its views is reached by Tab and shows its focus", async () => {
    const faults: string[] = [];
    const page = await open(context, "/", 1600, 980, "#0b0818");
    await page.locator("nav.sidebar").waitFor();
    const views = ["dashboard", "limits", "alerts_center", "assistant", "control"];
    for (const id of views) {
      await page.locator(`button[data-view="${id}"]`).click();
      await page.locator("main.view").filter({ hasNotText: "LOADING VIEW" }).waitFor();
      await page.waitForLoadState("networkidle");
      // The frame around the views (sidebar, mode switch, agent strip) is the same for every
      // view: walked once with the first, then each view from the skip link's target.
      const within = id === views[0] ? null : "main.view";
      for (const f of await keyboardFaults(page, within)) faults.push(`${id}: ${f}`);
    }
    expect(faults).toEqual([]);
    await page.close();
  }, 120_000); // five views of many controls, two screenshots each: long on a loaded machine

  it("the mode switch keeps the focus through changes made with the arrow keys", async () => {
    // A context of its own: the modes it passes through never reach the other tests' pages.
    const own = await stackContext(stack);
    const page = await open(own, "/", 1600, 980, "#0b0818");
    await page
      .getByRole("radiogroup", { name: "Application mode" })
      .getByRole("radio", { name: /LIVE/, checked: true })
      .focus();
    // A switch rebuilds the dashboard; the new mode's radio takes the focus once it stands.
    const focused = () =>
      page.evaluate(() => {
        const el = document.activeElement;
        return el?.getAttribute("aria-checked") === "true"
          ? (el.textContent ?? "")
          : `no checked radio focused but ${el?.tagName}`;
      });
    for (const [key, mode] of [
      ["ArrowRight", "SHOWCASE"],
      ["ArrowRight", "SANDBOX"],
      ["ArrowLeft", "SHOWCASE"],
      ["ArrowLeft", "LIVE"],
    ] as const) {
      await page.keyboard.press(key);
      await expect.poll(focused, { timeout: 15_000 }).toContain(mode);
    }
    await own.close();
  });

  it("with reduced motion asked for, no surface keeps anything moving", async () => {
    const faults: string[] = [];
    const surfaces = [
      ["dashboard", "/", 1600, 980, "nav.sidebar"],
      ["cockpit", "/cockpit.html", 690, 366, '[data-testid="sync-label"]'],
      ...COMPANIONS,
    ] as const;
    for (const [label, path, width, height, ready] of surfaces) {
      const page = await open(reduced, path, width, height, BACKDROPS.dark);
      await page.locator(ready).first().waitFor();
      await page.waitForLoadState("networkidle");
      for (const f of await runningAnimations(page)) faults.push(`${label}: ${f}`);
      await page.close();
    }
    expect(faults).toEqual([]);
  });

  it("without the wish the HALO breathes, and holds still as soon as the wish is made", async () => {
    const halo = await open(context, "/halo.html", 240, 240, BACKDROPS.dark, {
      tarn_app_mode: "live",
    });
    await halo.getByTestId("halo-center").waitFor();
    // Both layers breathe, and go on breathing: their animations never end.
    const endless = await halo.evaluate(() =>
      document
        .getAnimations()
        .filter((a) => a.playState === "running" && a.effect?.getTiming().iterations === Infinity)
        .map((a) => (a as CSSAnimation).animationName)
        .sort(),
    );
    expect(endless).toEqual(["halo-glow-breath", "halo-live-breath"]);
    await halo.emulateMedia({ reducedMotion: "reduce" });
    await expect.poll(() => runningAnimations(halo), { timeout: 15_000 }).toEqual([]);
    await halo.close();
  });
});
