// What most page tests run on: the built pages, the real backend whose proxy talks to a fake
// provider upstream, and a headless Chromium whose pages know the backend's address and token.
import { mkdirSync } from "node:fs";
import { resolve } from "node:path";
import {
  TOKEN,
  api,
  bootstrapScript,
  cleanup,
  proxied,
  startBackend,
  startFakeUpstream,
  startPageServer,
  waitFor,
} from "./backend.mjs";
import { launchChromium } from "./browser.mjs";

/** Where the browser tests leave their screenshots. */
export const ARTIFACTS = resolve(import.meta.dirname, "../test-results");

/**
 * @param {import("playwright-core").Page} page @param {string} name
 * @param {import("playwright-core").PageScreenshotOptions} [options]
 */
export function screenshot(page, name, options = {}) {
  mkdirSync(ARTIFACTS, { recursive: true });
  return page.screenshot({ ...options, path: resolve(ARTIFACTS, `${name}.png`) });
}

/**
 * Sends `count` priced chat calls for `project` through the proxy and waits until the backend
 * counts at least `total` calls in all.
 * @param {string} base @param {number} count @param {string} [project] @param {number} [total]
 */
export async function seedCalls(base, count, project = "atlas", total = count) {
  for (let i = 0; i < count; i++)
    await proxied(
      base,
      "/proxy/openai/v1/chat/completions",
      { model: "gpt-6", messages: [{ role: "user", content: "hi" }] },
      project,
    );
  await waitFor("seeded rows", async () =>
    (await (await api(base, "/stats?source=live")).json()).total_requests >= total ? true : null,
  );
}

/**
 * Starts the upstream, the page server, the backend (with `env` over the defaults) and the
 * browser. What started is stopped again if a later part fails to start.
 * @param {{ env?: Record<string, string> }} [options]
 */
export async function startStack({ env = {} } = {}) {
  /** @type {any} */
  const stack = {};
  stack.stop = async () => {
    await stack.browser?.close();
    await stack.backend?.stop();
    await stack.pages?.close();
    await stack.upstream?.close();
    if (stack.backend) cleanup(stack.backend.dir);
  };
  try {
    stack.upstream = await startFakeUpstream();
    stack.pages = await startPageServer();
    stack.env = {
      TARN_DEV_ORIGINS: stack.pages.origin,
      TARN_PROXY_UPSTREAM_OPENAI: `${stack.upstream.base}/v1`,
      TARN_PROXY_UPSTREAM_ANTHROPIC: stack.upstream.base,
      ...env,
    };
    stack.backend = await startBackend(stack.env);
    stack.browser = await launchChromium();
  } catch (e) {
    await stack.stop();
    throw e;
  }
  return /** @type {Stack} */ (stack);
}

/**
 * @typedef {{
 *   upstream: Awaited<ReturnType<typeof startFakeUpstream>>,
 *   pages: Awaited<ReturnType<typeof startPageServer>>,
 *   backend: Awaited<ReturnType<typeof startBackend>>,
 *   browser: import("playwright-core").Browser,
 *   env: Record<string, string>,
 *   stop: () => Promise<void>,
 * }} Stack
 */

/**
 * A browser context whose pages start with the backend's address and token, as the shell's
 * bootstrap gives them.
 * @param {Stack} stack @param {import("playwright-core").BrowserContextOptions} [options]
 */
export async function stackContext(stack, options = {}) {
  const context = await stack.browser.newContext(options);
  await context.addInitScript(bootstrapScript(stack.backend.base, TOKEN));
  return context;
}

/** Starts the stack's backend again on its data folder and port, after a test stopped it. */
export async function restartBackend(/** @type {Stack} */ stack) {
  stack.backend = await startBackend(stack.env, stack.backend.dir, stack.backend.port);
  return stack.backend;
}
