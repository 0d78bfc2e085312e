import { mkdirSync } from "node:fs";
import { resolve } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { type Browser, type Page } from "playwright-core";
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
import { postgresAvailable, startPostgres } from "../../harness/postgres.mjs";

const ARTIFACTS = resolve(import.meta.dirname, "../../test-results");
const GPT6 = 1000 * 2.5e-6 + 500 * 20e-6;

describe.skipIf(!backendAvailable || !postgresAvailable)(
  "shared ledger in the Billing view",
  () => {
    let pg: Awaited<ReturnType<typeof startPostgres>>;
    let upstream: Awaited<ReturnType<typeof startFakeUpstream>>;
    let pages: Awaited<ReturnType<typeof startPageServer>>;
    let laptop: Awaited<ReturnType<typeof startBackend>> | undefined;
    let build1: Awaited<ReturnType<typeof startBackend>> | undefined;
    const laptopBase = () => {
      if (!laptop) throw new Error("the laptop backend did not start");
      return laptop.base;
    };
    let browser: Browser;
    let page: Page;

    const share = async (base: string, machine: string) => {
      const current = await (await api(base, "/settings")).json();
      const saved = await api(base, "/settings", {
        method: "POST",
        body: JSON.stringify({
          enforced_limits_v1: { global: { budget: { monthly: { enabled: true, limit: 100 } } } },
          expected_limits_revision: current.limits_revision,
        }),
      });
      expect(saved.status).toBe(200);
      const ledger = await (await api(base, "/shared-ledger")).json();
      const r = await api(base, "/shared-ledger", {
        method: "POST",
        body: JSON.stringify({
          enabled: true,
          host: "127.0.0.1",
          port: pg.port,
          dbname: "tarn",
          user: "tarn",
          sslmode: "disable",
          machine,
          shared_limits: ledger.limits.map((l: { key: string }) => l.key),
        }),
      });
      expect(r.status).toBe(200);
    };

    beforeAll(async () => {
      mkdirSync(ARTIFACTS, { recursive: true });
      pg = await startPostgres();
      upstream = await startFakeUpstream();
      pages = await startPageServer();
      const env = { TARN_PROXY_UPSTREAM_OPENAI: `${upstream.base}/v1` };
      laptop = await startBackend({ ...env, TARN_DEV_ORIGINS: pages.origin });
      build1 = await startBackend(env);
      await share(laptopBase(), "laptop");
      await share(build1.base, "build-1");
      const call = { model: "gpt-6", messages: [{ role: "user", content: "hi" }] };
      for (let i = 0; i < 2; i++)
        await proxied(laptopBase(), "/proxy/openai/v1/chat/completions", call, "atlas");
      for (let i = 0; i < 3; i++)
        await proxied(build1.base, "/proxy/openai/v1/chat/completions", call, "atlas");
      await waitFor("both machines in the shared ledger", async () => {
        const s = await (await api(laptopBase(), "/shared-ledger/spend")).json();
        return s.complete && s.machines?.length === 2 ? s : null;
      });

      browser = await launchChromium();
      const context = await browser.newContext({ viewport: { width: 1400, height: 1100 } });
      await context.addInitScript(bootstrapScript(laptopBase(), TOKEN));
      page = await context.newPage();
      await page.goto(`${pages.origin}/#billing`);
    });

    afterAll(async () => {
      await browser?.close();
      for (const b of [laptop, build1]) {
        if (!b) continue;
        await b.stop();
        cleanup(b.dir);
      }
      await pages?.close();
      await upstream?.close();
      pg?.remove();
    });

    it("shows every machine's spend and the whole", async () => {
      const machines = page.getByTestId("shared-ledger-machines");
      await machines.getByText("build-1").waitFor();
      await machines.getByText("laptop (this machine)").waitFor();
      const total = await page.getByTestId("shared-ledger-total").innerText();
      expect(total).toBe(`$${(5 * GPT6).toFixed(2)}`);
      await page.getByText("Every machine's spend is in the shared ledger.").waitFor();
      await page.screenshot({ path: resolve(ARTIFACTS, "shared-ledger.png"), fullPage: true });
    });

    it("says the shared ledger is unreachable and shows no whole figure", async () => {
      pg.stop();
      await waitFor("the backend to notice", async () => {
        const s = await (await api(laptopBase(), "/shared-ledger/spend")).json();
        return s.state === "unreachable" ? s : null;
      });
      await page.reload();
      await page
        .getByTestId("shared-ledger-banner")
        .getByText(/^shared ledger unreachable/)
        .waitFor();
      expect(await page.getByTestId("shared-ledger-total").innerText()).toBe("unknown");
      expect(await page.getByTestId("shared-ledger-machines").count()).toBe(0);
      await page.getByText(/This machine alone: \$0\.03 \(local only\)/).waitFor();
      await page.screenshot({
        path: resolve(ARTIFACTS, "shared-ledger-unreachable.png"),
        fullPage: true,
      });
    });
  },
);
