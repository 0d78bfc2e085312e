import { mkdirSync } from "node:fs";
import { resolve } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { type Browser } from "playwright-core";
import { startPageServer } from "../../harness/backend.mjs";
import { launchChromium } from "../../harness/browser.mjs";

const ARTIFACTS = resolve(import.meta.dirname, "../../test-results");

// The companion pages in a plain browser: no shell, no backend.
describe("companion pages", () => {
  let browser: Browser;
  let pages: Awaited<ReturnType<typeof startPageServer>>;

  beforeAll(async () => {
    pages = await startPageServer();
    browser = await launchChromium();
  });
  afterAll(async () => {
    await browser?.close();
    await pages?.close();
  });

  it.each([
    ["/cockpit.html", "cockpit-root", "Tarn Cockpit"],
    ["/cockpit-mini.html", "mini-root", "Tarn Mini"],
    ["/halo.html", "halo-root", "Tarn HALO"],
    ["/ghost.html", "ghost-root", "Tarn Ghost"],
    ["/assistant.html", "assistant-root", "Tarn Assistant"],
    ["/halo", "halo-root", "Tarn HALO"],
  ])("%s boots, marks itself booted and has a transparent body", async (path, rootId, title) => {
    const page = await browser.newPage();
    await page.goto(pages.origin + path);
    await page.locator(`#${rootId} [role="status"]`).waitFor();
    expect(await page.title()).toBe(title);
    expect(await page.evaluate(() => window.__TARN_SURFACE_BOOTED__)).toBe(true);
    expect(await page.evaluate(() => getComputedStyle(document.body).backgroundColor)).toBe(
      "rgba(0, 0, 0, 0)",
    );
    await page.close();
  });

  it.each([
    ["/halo.html", "halo-root", "HALO ERROR"],
    ["/ghost.html", "ghost-root", "GHOST ERROR"],
    ["/cockpit-mini.html", "mini-root", "MINI ERROR"],
  ])(
    "%s replaces its content with an uncaught error or rejection",
    async (path, rootId, heading) => {
      const page = await browser.newPage();
      await page.goto(pages.origin + path);
      await page.locator(`#${rootId} [role="status"]`).waitFor();
      await page.evaluate(() =>
        setTimeout(() => {
          throw new Error("gauge exploded");
        }),
      );
      await page.locator(`#${rootId} h1`, { hasText: heading }).waitFor();
      expect(await page.locator(`#${rootId} pre`).innerText()).toContain("gauge exploded");
      await page.evaluate(() => void Promise.reject(new Error("late rejection")));
      await page.locator(`#${rootId} pre`, { hasText: "late rejection" }).waitFor();
      await page.close();
    },
  );

  it("the Ghost opens its menu and quick actions, applies a menu choice, answers the pin chord, and Escape closes what is open", async () => {
    const page = await browser.newPage({ viewport: { width: 320, height: 560 } });
    await page.goto(pages.origin + "/ghost.html");
    const ghost = page.locator("#ghost-root .ghost");
    const status = page.locator("#ghost-root [role=status]");
    await status.waitFor();
    await page.getByRole("button", { name: "Ghost quick actions" }).click();
    const quick = page.getByRole("group", { name: "Ghost quick actions" });
    await quick.waitFor();
    mkdirSync(ARTIFACTS, { recursive: true });
    await page.screenshot({ path: resolve(ARTIFACTS, "ghost-quick.png") });
    await status.click({ button: "right" });
    const menu = page.getByRole("menu", { name: "Ghost menu" });
    await menu.waitFor();
    await page.screenshot({ path: resolve(ARTIFACTS, "ghost-menu.png") });
    await menu.getByRole("menuitemcheckbox", { name: "COMPACT GHOST" }).click();
    await expect(ghost.getAttribute("class")).resolves.toMatch(/\bcompact\b/);
    await page.keyboard.press("Escape");
    await expect(menu.count()).resolves.toBe(0);
    await expect(quick.count()).resolves.toBe(0);
    // No page is monitored here: the chord reaches the pin, which says why it cannot and sends
    // nothing.
    const pins: string[] = [];
    page.on("request", (r) => r.url().includes("/page/pin") && pins.push(r.url()));
    await page.keyboard.press("Control+Shift+P");
    await status.getByText("PIN UNAVAILABLE · SELECT ONE PAGE").waitFor();
    expect(pins).toEqual([]);
    await page.close();
  });

  it("an unknown dashboard route serves the dashboard page", async () => {
    const page = await browser.newPage();
    await page.goto(pages.origin + "/limits");
    expect(await page.title()).toBe("Tarn-Monitor Dashboard");
    await page.locator("nav.sidebar").waitFor();
    await page.close();
  });
});
