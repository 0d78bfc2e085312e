// The coding-agent CLIs in their non-interactive modes, each with its own real tarn-backend and
// local provider, all inside a network namespace that has only loopback (run.sh makes it), so
// nothing they try reaches past this machine. Telemetry and update checks are off as well.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { describe, test } from "node:test";
import { fileURLToPath } from "node:url";

import { expectedCost, KILL_SWITCH, NO_LIMITS, startStack, TINY_BUDGET } from "../lib/harness.mjs";
import { ROW_TOKENS, TEXT } from "../lib/provider.mjs";

const bin = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../node_modules/.bin");
const isolated = process.env.TARN_CLIENTS_ISOLATED === "1";

// Each CLI: its command, and the files and environment that point it at the proxy.
const clis = [
  {
    name: "Claude Code", provider: "anthropic", model: "claude-sonnet-5-5",
    command: ["claude", "-p", "Say hello.", "--output-format", "json", "--model", "claude-sonnet-5-5"],
    env: (stack) => ({
      ANTHROPIC_BASE_URL: stack.proxy("anthropic"), ANTHROPIC_API_KEY: "sk-ant-test",
      DISABLE_TELEMETRY: "1", DISABLE_ERROR_REPORTING: "1", DISABLE_AUTOUPDATER: "1", CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC: "1",
    }),
  },
  {
    name: "Codex", provider: "openai", model: "gpt-5.5",
    command: ["codex", "exec", "--skip-git-repo-check", "Say hello."],
    // Codex reads its base URL only from a provider entry of its configuration.
    setup: (home, stack) => fs.writeFileSync(path.join(home, "config.toml"), [
      'model = "gpt-5.5"', 'model_provider = "tarn"', "check_for_update_on_startup = false", "",
      "[analytics]", "enabled = false", "",
      "[model_providers.tarn]", 'name = "Tarn"', `base_url = "${stack.proxy("openai")}/v1"`, 'env_key = "OPENAI_API_KEY"', 'wire_api = "responses"', "",
    ].join("\n")),
    env: (stack, home) => ({ OPENAI_API_KEY: "sk-test-openai", CODEX_HOME: home }),
  },
  {
    // The built-in provider with its base URL moved: it speaks the Responses API over a WebSocket.
    name: "Codex (built-in provider)", provider: "openai", model: "gpt-5.5",
    command: ["codex", "exec", "--skip-git-repo-check", "Say hello."],
    setup: (home, stack) => fs.writeFileSync(path.join(home, "config.toml"), [
      'model = "gpt-5.5"', `openai_base_url = "${stack.proxy("openai")}/v1"`, "check_for_update_on_startup = false", "",
      "[analytics]", "enabled = false", "",
    ].join("\n")),
    env: (stack, home) => ({ OPENAI_API_KEY: "sk-test-openai", CODEX_HOME: home }),
  },
  {
    name: "Gemini CLI", provider: "google", model: "gemini-3.1-pro",
    command: ["gemini", "-p", "Say hello.", "-m", "gemini-3.1-pro"],
    setup: (home) => {
      fs.mkdirSync(path.join(home, ".gemini"));
      fs.writeFileSync(path.join(home, ".gemini/settings.json"), JSON.stringify({
        security: { auth: { selectedType: "gemini-api-key" } }, telemetry: { enabled: false },
        privacy: { usageStatisticsEnabled: false }, general: { enableAutoUpdate: false, enableAutoUpdateNotification: false },
      }));
    },
    env: (stack) => ({ GOOGLE_GEMINI_BASE_URL: stack.proxy("google"), GEMINI_API_KEY: "test-google-key", GEMINI_CLI_TRUST_WORKSPACE: "true" }),
  },
];

function run(cli, stack, home) {
  const [cmd, ...args] = cli.command;
  const env = { PATH: process.env.PATH, HOME: home, TMPDIR: home, TERM: "dumb", NO_COLOR: "1", ...cli.env(stack, home) };
  return new Promise((resolve) => {
    const child = spawn(path.join(bin, cmd), args, { env, cwd: home, stdio: ["ignore", "pipe", "pipe"] });
    let output = "";
    child.stdout.on("data", (c) => (output += c));
    child.stderr.on("data", (c) => (output += c));
    const timer = setTimeout(() => child.kill("SIGKILL"), 120_000);
    child.on("exit", (code) => { clearTimeout(timer); resolve({ code, output }); });
  });
}

const generation = (row) => !/count_tokens|countTokens|input_tokens|\/models(\/[^:]*)?$/.test(row.endpoint);

describe("coding-agent CLIs", { concurrency: true, skip: isolated ? false : "needs a network namespace with only loopback: run clients/run.sh" }, () => {
  for (const cli of clis) {
    test(`${cli.name} works through the proxy, is priced exactly and shows Tarn's refusals`, async () => {
      const stack = await startStack();
      const home = fs.mkdtempSync(path.join(os.tmpdir(), "tarn-cli-"));
      try {
        cli.setup?.(home, stack);
        const ok = await run(cli, stack, home);
        assert.equal(ok.code, 0, ok.output);
        assert.ok(ok.output.includes(TEXT), ok.output);
        const rows = await stack.rowsAfter(0, stack.provider.seen.length);
        assert.equal(rows.length, stack.provider.seen.length, "one row per call the provider answered");
        assert.ok(rows.every((r) => r.status === 200), `only answered calls leave rows: ${JSON.stringify(rows.map((r) => [r.endpoint, r.status]))}`);
        // Codex may first send a response with "generate": false, which only warms up: nothing used.
        const warmups = rows.filter((r) => generation(r) && r.total_tokens === 0);
        for (const row of warmups) assert.equal(row.cost, 0, JSON.stringify(row));
        const generated = rows.filter((r) => generation(r) && r.total_tokens > 0);
        assert.ok(generated.length >= 1, JSON.stringify(rows));
        const t = ROW_TOKENS[cli.provider];
        for (const row of generated) {
          assert.equal(row.blocked, false);
          assert.deepEqual([row.input_tokens, row.cached_input_tokens, row.cache_creation_tokens, row.output_tokens],
                           [t.input, t.cached, t.creation, t.output], row.endpoint);
          assert.ok(Math.abs(row.cost - expectedCost(cli.provider, cli.model)) < 1e-12, `${row.endpoint}: ${row.cost}`);
          assert.equal(row.cost_estimated, false);
        }
        for (const row of rows.filter((r) => !generation(r))) assert.equal(row.cost, 0, row.endpoint);

        for (const [settings, text] of [
          [KILL_SWITCH, "Kill switch is active — API calls are blocked."],
          [TINY_BUDGET, "Tarn blocked this request: Global daily budget limit of $0.01"],
        ]) {
          await stack.settings(settings);
          const seen = stack.provider.seen.length, before = (await stack.rows()).length;
          const refused = await run(cli, stack, home);
          assert.notEqual(refused.code, 0, refused.output);
          assert.ok(refused.output.includes(text), `${cli.name} shows: ${refused.output.slice(-2000)}`);
          assert.equal(stack.provider.seen.length, seen, "nothing reached the provider");
          const blocked = await stack.rowsAfter(before, 1);
          assert.ok(blocked.length >= 1 && blocked.every((r) => r.blocked && r.cost === 0), JSON.stringify(blocked));
          await stack.settings(NO_LIMITS);
        }
      } finally {
        await stack.stop();
        fs.rmSync(home, { recursive: true, force: true });
      }
    });
  }
});
