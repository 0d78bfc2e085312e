import { execFileSync } from "node:child_process";
import { mkdirSync, mkdtempSync, readFileSync, writeFileSync } from "node:fs";
import { createServer, type Server } from "node:http";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { type Browser, type BrowserContext, type Page } from "playwright-core";
import {
  backendAvailable,
  bootstrapScript,
  cleanup,
  startBackend,
  startPageServer,
  TOKEN,
  waitFor,
} from "../../harness/backend.mjs";
import { launchChromium } from "../../harness/browser.mjs";

const ARTIFACTS = resolve(import.meta.dirname, "../../test-results");
const ANSWER =
  "WHAT I'M SEEING: No spend is recorded yet this month.\nWHY IT MATTERS: Without traffic there is nothing to limit.\nNEXT STEP: Point an SDK at Tarn's proxy.";

/** A local model server in Ollama's shape, streaming its answer line by line. */
function startFakeOllama(): Promise<{
  base: string;
  prompts: string[];
  close: () => Promise<void>;
}> {
  const prompts: string[] = [];
  const server: Server = createServer((req, res) => {
    let body = "";
    req.on("data", (c) => (body += c));
    req.on("end", () => {
      if (req.url === "/api/tags") {
        res.setHeader("Content-Type", "application/json");
        res.end(JSON.stringify({ models: [{ name: "fake-llm" }] }));
        return;
      }
      prompts.push(body);
      res.setHeader("Content-Type", "application/x-ndjson");
      for (let i = 0; i < ANSWER.length; i += 9)
        res.write(
          JSON.stringify({
            model: "fake-llm",
            message: { content: ANSWER.slice(i, i + 9) },
            done: false,
          }) + "\n",
        );
      res.end(
        JSON.stringify({ model: "fake-llm", done: true, prompt_eval_count: 300, eval_count: 40 }) +
          "\n",
      );
    });
  });
  return new Promise((r) =>
    server.listen(0, "127.0.0.1", () => {
      const port = (server.address() as { port: number }).port;
      r({
        base: `http://127.0.0.1:${port}`,
        prompts,
        close: () => new Promise((c) => server.close(() => c())),
      });
    }),
  );
}

describe.skipIf(!backendAvailable)("assistant and Give to Agent against the real backend", () => {
  let model: Awaited<ReturnType<typeof startFakeOllama>>;
  let pages: Awaited<ReturnType<typeof startPageServer>>;
  let backend: Awaited<ReturnType<typeof startBackend>>;
  let browser: Browser;
  let context: BrowserContext;
  let main: Page;
  const project = mkdtempSync(join(tmpdir(), "tarn-project-"));

  beforeAll(async () => {
    mkdirSync(ARTIFACTS, { recursive: true });
    model = await startFakeOllama();
    pages = await startPageServer();
    backend = await startBackend({ TARN_DEV_ORIGINS: pages.origin });
    browser = await launchChromium();
    context = await browser.newContext({ viewport: { width: 1500, height: 1000 } });
    await context.addInitScript(bootstrapScript(backend.base, TOKEN));
    main = await context.newPage();
    await main.goto(`${pages.origin}/`);
  });

  afterAll(async () => {
    await browser?.close();
    await backend?.stop();
    await pages?.close();
    await model?.close();
    if (backend) cleanup(backend.dir);
    cleanup(project);
  });

  const shot = (page: Page, name: string) =>
    page.screenshot({ path: resolve(ARTIFACTS, `${name}.png`) });

  it("answers in the dashboard's assistant view from a local model, about the view before it", async () => {
    await main.locator('[data-view="limits"]').click();
    await main.locator('[data-view="assistant"]').click();
    const panel = main.locator(".assistant-panel");
    await panel.getByTestId("assistant-context").getByText("Limits").waitFor();
    await panel.getByLabel("Base").fill(model.base);
    await panel.getByTestId("assistant-readiness").getByText("LOCAL READY").waitFor();
    await panel.getByRole("button", { name: "LIMITS POSTURE" }).click();
    await panel.getByText("WHY IT MATTERS").waitFor();
    await panel.getByText("Point an SDK at Tarn's proxy.").waitFor();
    await panel.getByTestId("assistant-status").getByText("Final: local").waitFor();
    const sent = JSON.parse(model.prompts.at(-1)!) as { messages: { content: string }[] };
    const question = sent.messages[1]!.content;
    expect(question).toContain("view: limits");
    expect(question).not.toContain(TOKEN);
    // The custom provider: saved, tested against the same local server, then asked.
    const custom = main.getByRole("region", { name: "Custom provider" });
    await custom.getByLabel("Name").fill("Fake box");
    await custom.getByLabel("Type").selectOption("ollama");
    await custom.getByLabel("Base").fill(model.base);
    await custom.getByLabel("Model").fill("fake-llm");
    await custom.getByRole("button", { name: "Save" }).click();
    await custom.getByText("Custom provider saved.").waitFor();
    await custom.getByRole("button", { name: "Test" }).click();
    await custom.getByText(/Answered in [0-9.]+ ms \(fake-llm\)/).waitFor();
    await main
      .getByRole("region", { name: "Cloud readiness" })
      .getByText("VAULT KEY NEEDED")
      .first()
      .waitFor();
    await shot(main, "assistant-view");
  });

  it("the detached assistant follows the main window's view", async () => {
    const detached = await context.newPage();
    await detached.setViewportSize({ width: 380, height: 460 });
    await detached.goto(`${pages.origin}/assistant.html`);
    await main.locator('[data-view="billing"]').click();
    await detached.getByTestId("assistant-context").getByText("Billing").waitFor();
    await detached.getByTestId("assistant-context").getByText("Current").waitFor();
    await detached.getByRole("button", { name: "SPEND POSTURE" }).click();
    await detached.getByText("WHAT I'M SEEING").waitFor();
    await shot(detached, "assistant-detached");
    await detached.close();
  });

  it("connects a project, receives the installed hook's report and imports a pasted one", async () => {
    writeFileSync(join(project, "README.md"), "a project\n");
    await main.locator('[data-view="give_to_agent"]').click();
    const connect = main.getByRole("region", { name: "Connect an agent" });
    await connect.getByLabel("Project folder").fill(project);
    await connect.getByRole("button", { name: "Preview change" }).click();
    await connect.getByTestId("gta-preview").getByText("settings.local.json").first().waitFor();
    await connect.getByRole("button", { name: "Install" }).click();
    await connect.getByTestId("start-command").getByText(`cd '${project}' && claude`).waitFor();

    // The agent runs the hook from the settings file with its report on standard input.
    const settings = JSON.parse(
      readFileSync(join(project, ".claude/settings.local.json"), "utf8"),
    ) as {
      hooks: Record<string, { hooks: { command: string }[] }[]>;
    };
    const run = (event: string, payload: unknown) =>
      execFileSync("/bin/sh", ["-c", settings.hooks[event]!.at(-1)!.hooks[0]!.command], {
        input: JSON.stringify(payload),
      });
    run("UserPromptSubmit", { session_id: "e2e-session", prompt: "Tidy the README" });
    run("Stop", {
      session_id: "e2e-session",
      last_assistant_message: "README tidied; nothing else changed.",
    });
    await connect
      .getByTestId("first-report")
      .getByText("First report received at")
      .waitFor({ timeout: 20000 });
    await main
      .getByTestId("activity-card")
      .getByText("Tidy the README")
      .waitFor({ timeout: 20000 });
    await main
      .getByTestId("activity-card")
      .locator("blockquote")
      .getByText("README tidied; nothing else changed.")
      .waitFor();

    await connect.getByRole("button", { name: "Check pipeline" }).click();
    await connect
      .getByTestId("pipeline")
      .getByText("Tarn's reporting pipeline works — receipt")
      .waitFor();

    const report = {
      schema: "tarn.agent_report.v1",
      agent: "Claude Code",
      thread: "README pass",
      summary: "Tidied the README. Pushed with https://me:hunter2@git.example.com/repo",
      status: "Done",
      tokens: 1200,
    };
    await main
      .getByLabel("Import agent report")
      .fill("```\nTARN_AGENT_REPORT v1\n" + JSON.stringify(report) + "\n```");
    await main.getByRole("button", { name: "Import", exact: true }).click();
    await main
      .getByTestId("import-result")
      .getByText("Saved “README pass” in Agent Ops as a MANUAL lane")
      .waitFor();
    await main.getByText("Removed secret-looking text from: summary.", { exact: false }).waitFor();
    const tracked = await main.evaluate(() => ({
      lanes: JSON.parse(localStorage.getItem("tarn_execution_lanes_v2") ?? "{}").lanes ?? [],
      oldKey: localStorage.getItem("tarn.giveToAgent.importedLanes.v1"),
    }));
    expect(tracked.oldKey).toBeNull();
    expect(
      tracked.lanes.filter(
        (l: { name: string; reportProvenance?: { kind: string } }) =>
          l.name === "README pass" && l.reportProvenance?.kind === "agent_self_report",
      ),
    ).toHaveLength(1);
    await waitFor(
      "the overview",
      async () => (await main.getByTestId("activity-card").count()) > 0 || null,
    );
    await shot(main, "give-to-agent");

    const debrief = {
      schema: "tarn.agent_debrief.v1",
      agent: "Claude Code",
      thread: "README pass",
      suggestions: [
        {
          kind: "next_step",
          title: "Review links",
          proposal: { next_step: "Check every link in the README" },
        },
        {
          kind: "limit",
          title: "Cap OpenAI",
          proposal: {
            scope: "provider",
            provider: "openai",
            unit: "dollars",
            value: 20,
            based_on: "last week",
          },
        },
        {
          kind: "limit",
          title: "Rate cap",
          proposal: {
            scope: "provider",
            provider: "openai",
            unit: "rpm",
            value: 60,
            based_on: "peak 40",
          },
        },
      ],
    };
    await main
      .getByLabel("Import agent report")
      .fill("TARN_AGENT_DEBRIEF v1\n" + JSON.stringify(debrief));
    await main.getByRole("button", { name: "Import", exact: true }).click();
    const review = main.getByTestId("debrief");
    await review
      .getByText("Auto: “README pass” (matches agent + thread)", { exact: false })
      .waitFor();
    await main.getByText("skipped rather than guessed", { exact: false }).waitFor();
    await review
      .getByText("Limits → Providers → openai → RPM · per minute", { exact: false })
      .waitFor();
    await review.getByText("(saved now: no saved limit)", { exact: false }).waitFor();
    await review.getByRole("button", { name: "Apply" }).click();
    await review.getByText("Next step set on “README pass”", { exact: false }).waitFor();
    await review.scrollIntoViewIfNeeded();
    await shot(main, "give-to-agent-debrief");

    // The review survives leaving the view and reloading the window.
    await main.reload();
    await main.locator('[data-view="give_to_agent"]').click();
    await main
      .getByTestId("debrief")
      .getByText("Next step set on “README pass”", { exact: false })
      .waitFor();
  });
});
