// Starts the real tarn-backend in front of the local provider and reads back what it recorded.
import { spawn } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";

import { ROW_TOKENS, startProvider } from "./provider.mjs";

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../..");
const TOKEN = "c".repeat(64);
const catalogue = JSON.parse(fs.readFileSync(path.join(root, "catalogue/models.json"), "utf8"));

// Dollars for one generation of `model` as the local provider reports it, from the catalogue.
export function expectedCost(provider, model) {
  const m = catalogue.models.find((e) => e.provider === provider && e.apiModelId === model);
  if (!m?.costPer1M) throw new Error(`no catalogue price for ${provider} ${model}`);
  const t = ROW_TOKENS[provider], p = m.costPer1M;
  return (t.input * p.input + t.output * p.output + t.cached * (p.cachedInput ?? 0) + t.creation * (p.cacheWrite ?? 0)) / 1e6;
}

export async function startStack() {
  const provider = await startProvider();
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "tarn-clients-"));
  const exe = process.env.TARN_BACKEND ?? path.join(root, "build/backend/tarn-backend");
  const child = spawn(exe, ["--bind-host", "127.0.0.1", "--bind-port", "0", "--db-path", path.join(dir, "tarn.db")], {
    env: {
      PATH: process.env.PATH, HOME: dir, TZ: "UTC", TARN_LOCAL_TOKEN: TOKEN, TARN_ISOLATED_TEST_IDENTITY: "1",
      TARN_RUNTIME_DIR: dir,
      ...Object.fromEntries(["ASAN_OPTIONS", "UBSAN_OPTIONS"].filter((k) => process.env[k]).map((k) => [k, process.env[k]])),
      TARN_PROXY_UPSTREAM_OPENAI: `http://127.0.0.1:${provider.port}/v1`,
      TARN_PROXY_UPSTREAM_ANTHROPIC: `http://127.0.0.1:${provider.port}`,
      TARN_PROXY_UPSTREAM_GOOGLE: `http://127.0.0.1:${provider.port}`,
    },
    stdio: ["ignore", "pipe", "pipe"],
  });
  let output = "";
  const port = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`tarn-backend did not start:\n${output}`)), 20_000);
    const read = (chunk) => {
      output += chunk;
      const m = output.match(/listening on 127\.0\.0\.1:(\d+)/);
      if (m) { clearTimeout(timer); resolve(Number(m[1])); }
    };
    child.stdout.on("data", read);
    child.stderr.on("data", read);
    child.on("exit", (code) => { clearTimeout(timer); reject(new Error(`tarn-backend exited ${code}:\n${output}`)); });
  });
  const base = `http://127.0.0.1:${port}`;
  const headers = { "X-Tarn-Local-Token": TOKEN, "X-Tarn-Mode": "live", "Content-Type": "application/json" };
  const call = async (p, init = {}) => {
    const res = await fetch(base + p, { ...init, headers });
    const body = await res.json();
    if (!res.ok) throw new Error(`${p}: ${res.status} ${JSON.stringify(body)}`);
    return body;
  };
  return {
    provider,
    base,
    proxy: (name) => `${base}/proxy/${name}`,
    // Every recorded row, oldest first.
    rows: async () => (await call("/replay/recent?count=500")).entries.reverse(),
    // Waits until `n` rows beyond `after` are recorded (rows are written in batches).
    rowsAfter: async (after, n, ms = 10_000) => {
      const until = Date.now() + ms;
      for (;;) {
        const all = (await call("/replay/recent?count=500")).entries.reverse();
        if (all.length >= after + n || Date.now() > until) return all.slice(after);
        await new Promise((r) => setTimeout(r, 50));
      }
    },
    settings: async (patch) => {
      const now = await call("/settings");
      return call("/settings", { method: "POST", body: JSON.stringify({ ...patch, expected_limits_revision: now.limits_revision ?? 0 }) });
    },
    stats: () => call("/stats?source=live"),
    // Stops the backend, which must end cleanly (a sanitizer's report fails it too).
    stop: async () => {
      child.kill("SIGTERM");
      const code = await new Promise((r) => (child.exitCode !== null ? r(child.exitCode) : child.on("exit", r)));
      await provider.close();
      fs.rmSync(dir, { recursive: true, force: true });
      if (code !== 0) throw new Error(`tarn-backend exited ${code}:\n${output.slice(-4000)}`);
    },
    output: () => output,
  };
}

// The limit settings each refusal case uses, and a call to undo them.
export const KILL_SWITCH = { kill_switch_active: true };
export const TINY_BUDGET = { enforced_limits_v1: { global: { budget: { daily: { enabled: true, limit: 0.01 } } } } };
export const NO_LIMITS = { kill_switch_active: false, enforced_limits_v1: {} };
