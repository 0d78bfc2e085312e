// Prints the pages' initial script sizes, the dashboard's paint times against the real backend
// and the CPU a hidden dashboard uses. Figures only: nothing here passes or fails on a threshold.
import { chromium } from "playwright-core";
import { printPageSizes } from "./page-sizes.mjs";
import {
  backendAvailable,
  BACKEND_BIN,
  bootstrapScript,
  cleanup,
  proxied,
  startBackend,
  startFakeUpstream,
  startPageServer,
  TOKEN,
} from "./backend.mjs";

const CHROMIUM = process.env.TARN_CHROMIUM ?? "/usr/bin/chromium";
const RUNS = Number(process.env.BENCH_PAINT_RUNS ?? 7);
const HIDDEN_SECONDS = Number(process.env.BENCH_HIDDEN_SECONDS ?? 60);

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};

async function browserFigures() {
  if (!backendAvailable) {
    console.log(`\nPaint and hidden-CPU figures skipped: no tarn-backend at ${BACKEND_BIN}.`);
    return;
  }
  const upstream = await startFakeUpstream();
  const pages = await startPageServer();
  const backend = await startBackend({
    TARN_DEV_ORIGINS: pages.origin,
    TARN_PROXY_UPSTREAM_OPENAI: `${upstream.base}/v1`,
  });
  const browser = await chromium.launch({
    executablePath: CHROMIUM,
    args: ["--no-sandbox", "--disable-gpu"],
  });
  try {
    for (let i = 0; i < 20; i++)
      await proxied(
        backend.base,
        "/proxy/openai/v1/chat/completions",
        { model: "gpt-6", messages: [] },
        "bench",
      );

    const fcp = [];
    const meaningful = [];
    for (let run = 0; run < RUNS; run++) {
      const context = await browser.newContext({ viewport: { width: 1600, height: 980 } });
      await context.addInitScript(bootstrapScript(backend.base, TOKEN));
      const page = await context.newPage();
      await page.goto(`${pages.origin}/`);
      // First meaningful paint: the backend's figures are on screen.
      await page.waitForFunction(() => {
        const el = document.querySelector('[data-testid="stat-requests"] .stat-value');
        return el && el.textContent !== "--" && el.textContent !== "0";
      });
      const t = await page.evaluate(() => ({
        fcp: performance.getEntriesByName("first-contentful-paint")[0]?.startTime ?? NaN,
        now: performance.now(),
      }));
      if (run > 0) {
        // the first run warms the disk cache and the backend; it is not counted
        if (Number.isFinite(t.fcp)) fcp.push(t.fcp);
        meaningful.push(t.now);
      }
      await context.close();
    }
    console.log(
      `\nDashboard in Chromium against the local backend (${meaningful.length} runs after one warm-up, median / max):`,
    );
    if (fcp.length)
      console.log(
        `  first contentful paint     ${median(fcp).toFixed(0)} ms / ${Math.max(...fcp).toFixed(0)} ms  (${fcp.length} runs reported it)`,
      );
    console.log(
      `  first meaningful paint     ${median(meaningful).toFixed(0)} ms / ${Math.max(...meaningful).toFixed(0)} ms  (backend figures shown)`,
    );

    const context = await browser.newContext({ viewport: { width: 1600, height: 980 } });
    await context.addInitScript(bootstrapScript(backend.base, TOKEN));
    const page = await context.newPage();
    let requests = 0;
    page.on("request", (r) => {
      if (r.url().startsWith(backend.base)) requests++;
    });
    await page.goto(`${pages.origin}/`);
    await page.waitForSelector('[data-testid="sync-status"] >> text=Synced');
    const cdp = await context.newCDPSession(page);
    await cdp.send("Performance.enable");
    const metric = async () => {
      const { metrics } = await cdp.send("Performance.getMetrics");
      const get = (n) => metrics.find((m) => m.name === n)?.value ?? 0;
      return { task: get("TaskDuration"), script: get("ScriptDuration") };
    };
    // Headless pages are never hidden by themselves: make the document report hidden, as a
    // minimised or covered window would, and announce it.
    await page.evaluate(() => {
      Object.defineProperty(document, "hidden", { configurable: true, get: () => true });
      Object.defineProperty(document, "visibilityState", {
        configurable: true,
        get: () => "hidden",
      });
      document.dispatchEvent(new Event("visibilitychange"));
    });
    await page.waitForTimeout(200);
    const before = await metric();
    const requestsBefore = requests;
    await page.waitForTimeout(HIDDEN_SECONDS * 1000);
    const after = await metric();
    console.log(`\nHidden dashboard over ${HIDDEN_SECONDS} s:`);
    console.log(
      `  main-thread task time      ${((after.task - before.task) * 1000).toFixed(1)} ms`,
    );
    console.log(
      `  script time                ${((after.script - before.script) * 1000).toFixed(1)} ms`,
    );
    console.log(`  backend requests           ${requests - requestsBefore}`);
    await context.close();
  } finally {
    await browser.close();
    await backend.stop();
    await pages.close();
    await upstream.close();
    cleanup(backend.dir);
  }
}

printPageSizes();
await browserFigures();
