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
import { startKeyring } from "../../harness/keyring.mjs";
import { postgresAvailable, startPostgres } from "../../harness/postgres.mjs";

const ARTIFACTS = resolve(import.meta.dirname, "../../test-results");
const GPT6 = 1000 * 2.5e-6 + 500 * 20e-6;

describe.skipIf(!backendAvailable || !postgresAvailable)(
  "shared ledger in the Billing view",
  () => {
    let pg: Awaited<ReturnType<typeof startPostgres>>;
    let keyring: Awaited<ReturnType<typeof startKeyring>> | undefined;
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
    const billing = async (base: string) => {
      const context = await browser.newContext({ viewport: { width: 1400, height: 1100 } });
      await context.addInitScript(bootstrapScript(base, TOKEN));
      const p = await context.newPage();
      await p.goto(`${pages.origin}/#billing`);
      return p;
    };
    const connection = (p: Page) => p.getByRole("region", { name: "Shared ledger connection" });
    const saved = async (base: string) => await (await api(base, "/shared-ledger")).json();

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
      keyring = await startKeyring();
      upstream = await startFakeUpstream();
      pages = await startPageServer();
      const env = {
        TARN_PROXY_UPSTREAM_OPENAI: `${upstream.base}/v1`,
        TARN_DEV_ORIGINS: pages.origin,
      };
      // The laptop keeps its secrets in a keyring; build-1's session has no Secret Service.
      laptop = await startBackend({
        ...env,
        ...keyring.env,
        TARN_NOTIFICATION_KEYCHAIN_SERVICE: `tarn-e2e-shared-ledger-${process.pid}`,
      });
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
      page = await billing(laptopBase());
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
      await keyring?.stop();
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

    it("saves the client certificate paths, keeps a refused form, and shows another window's newer save", async () => {
      const form = connection(page);
      const before = await saved(laptopBase());
      await form.getByLabel("Client certificate file").fill("laptop.crt");
      await form.getByRole("button", { name: "Save connection" }).click();
      await form.getByText("sslcert must be an absolute file path.").waitFor();
      expect(await form.getByLabel("Client certificate file").inputValue()).toBe("laptop.crt");
      expect((await saved(laptopBase())).revision).toBe(before.revision);

      await form.getByLabel("Client certificate file").fill("/etc/tarn/laptop.crt");
      await form.getByLabel("Client key file").fill("/etc/tarn/laptop.key");
      await form.getByRole("button", { name: "Save connection" }).click();
      await form.getByText("Saved.").waitFor();
      const after = await saved(laptopBase());
      expect(after.settings).toMatchObject({
        sslcert: "/etc/tarn/laptop.crt",
        sslkey: "/etc/tarn/laptop.key",
      });

      // Another window saves first; this window's save of its older form is refused and the
      // form then shows what the other window saved.
      const other = await billing(laptopBase());
      await connection(other).getByLabel("Lease (seconds)").fill("45");
      await connection(other).getByRole("button", { name: "Save connection" }).click();
      await connection(other).getByText("Saved.").waitFor();
      await other.context().close();
      await form.getByLabel("When the ledger cannot be reached").selectOption("local");
      await form.getByRole("button", { name: "Save connection" }).click();
      await form.getByText(/changed in another window first/).waitFor();
      await expect.poll(() => form.getByLabel("Lease (seconds)").inputValue()).toBe("45");
      expect(await form.getByLabel("When the ledger cannot be reached").inputValue()).toBe(
        "refuse",
      );
      expect((await saved(laptopBase())).settings).toMatchObject({
        lease_seconds: 45,
        when_unreachable: "refuse",
        sslkey: "/etc/tarn/laptop.key",
      });
      await form.screenshot({ path: resolve(ARTIFACTS, "shared-ledger-form-conflict.png") });
    });

    it("saves and clears the password in the desktop keyring, or says why it cannot", async () => {
      const form = connection(page);
      const password = form.getByTestId("shared-ledger-secret-password");
      await form.getByLabel("Server").fill("127.0.0.1 "); // an edit not saved yet
      await password.locator("input").fill("hunter2");
      await password.getByRole("button", { name: "Save password" }).click();
      await form
        .getByText("Password saved in the desktop keyring. It is never shown again.")
        .waitFor();
      await password.getByText("Password (saved)").waitFor();
      expect(await password.locator("input").inputValue()).toBe("");
      expect(await form.getByLabel("Server").inputValue()).toBe("127.0.0.1 ");
      const secrets = (await saved(laptopBase())).secrets;
      expect(secrets.password.configured).toBe(true);
      expect(JSON.stringify(secrets)).not.toContain("hunter2");
      await form.screenshot({ path: resolve(ARTIFACTS, "shared-ledger-secret-saved.png") });

      await password.getByRole("button", { name: "Clear saved password" }).click();
      await form.getByText("The saved password was removed from the desktop keyring.").waitFor();
      await password.getByText("Password (not saved)").waitFor();
      expect(await password.getByRole("button", { name: "Clear saved password" }).count()).toBe(0);
      expect((await saved(laptopBase())).secrets.password.configured).toBe(false);

      // Without a Secret Service nothing is saved, and the page says why.
      const away = await billing(build1!.base);
      const refused = connection(away).getByTestId("shared-ledger-secret-password");
      await refused.locator("input").fill("hunter2");
      await refused.getByRole("button", { name: "Save password" }).click();
      await connection(away)
        .getByRole("alert")
        .getByText(/No Secret Service is running/)
        .waitFor();
      await refused.getByText("Password (not saved)").waitFor();
      expect(await refused.locator("input").inputValue()).toBe("hunter2");
      await connection(away).screenshot({
        path: resolve(ARTIFACTS, "shared-ledger-secret-refused.png"),
      });
      await away.context().close();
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
