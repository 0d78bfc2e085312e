// The browser extension as the browser tests load and pair it.

// Fixed by the "key" in extension/manifest.json.
export const EXTENSION_ID = "fdjkdbhmcagcbhgbcdpojbeaceabnjdl";

/**
 * Pairs the extension through its options page as a user does, and answers the page's final
 * status text. The settings the page loads are held back until the fields are filled, as on a
 * slow start: what the user typed must be what gets paired.
 * @param {import("playwright-core").BrowserContext} context
 * @param {number} port @param {string} secret
 * @returns {Promise<string>}
 */
export async function pairExtension(context, port, secret) {
  // The options page asks the extension's worker; a freshly loaded extension may not have one yet.
  const ours = (/** @type {import("playwright-core").Worker} */ w) =>
    w.url().startsWith(`chrome-extension://${EXTENSION_ID}/`);
  if (!context.serviceWorkers().some(ours))
    await context.waitForEvent("serviceworker", { predicate: ours });
  const options = await context.newPage();
  try {
    await options.addInitScript(() => {
      const area = globalThis.chrome.storage.local;
      const get = area.get.bind(area);
      const held = new Promise((r) => (globalThis.__releaseSettings = r));
      area.get = (...args) => held.then(() => get(...args));
    });
    await options.goto(`chrome-extension://${EXTENSION_ID}/options.html`);
    await options.fill("#port", String(port));
    await options.fill("#secret", secret);
    await options.evaluate(() => globalThis.__releaseSettings());
    // The settings have been applied once the pairing code field has its hint.
    await options.locator("#secret[placeholder]").waitFor({ state: "attached" });
    // Checked before submitting, so a page that lost the typed port never asks another one.
    const kept = await options.inputValue("#port");
    if (kept !== String(port)) throw new Error(`the options page replaced port ${port} by ${kept}`);
    await options.click("button[type=submit]");
    const status = await options.waitForFunction(() => {
      const t = document.getElementById("status")?.textContent ?? "";
      return t && t !== "Checking…" ? t : null;
    });
    return await status.jsonValue();
  } finally {
    await options.close();
  }
}
