// Starts the real tarn-backend, a page server for web/dist and a fake provider upstream.
// Shared by the browser tests and tools/bench-web.sh; plain JavaScript so node runs it directly.
import { spawn } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, statSync } from "node:fs";
import { createServer } from "node:http";
import { tmpdir } from "node:os";
import { extname, join, resolve } from "node:path";

const web = resolve(import.meta.dirname, "..");
export const DIST = resolve(web, "dist");
export const CATALOGUE = resolve(web, "../catalogue/models.json");
export const BACKEND_BIN =
  process.env.TARN_BACKEND_BIN ?? resolve(web, "../build/backend/tarn-backend");
export const backendAvailable = existsSync(BACKEND_BIN);
export const TOKEN = "e2e0".repeat(16);

/** @template T @param {string} what @param {() => T | Promise<T>} probe @returns {Promise<NonNullable<T>>} */
export async function waitFor(what, probe, ms = 15000) {
  const end = Date.now() + ms;
  for (;;) {
    const v = await probe();
    if (v) return /** @type {NonNullable<T>} */ (v);
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 25));
  }
}

/** @param {string} dir */
function homeIn(dir) {
  const home = join(dir, "home");
  mkdirSync(home, { recursive: true, mode: 0o700 });
  return home;
}

/**
 * @param {Record<string, string>} env
 * @param {string} [dir] the data folder (a second start on the same folder keeps the data)
 * @param {number} [port] 0 picks a free port; a restart passes the old one
 * @returns {Promise<{ base: string, port: number, dir: string, stop: () => Promise<void>, logs: () => string }>}
 */
export async function startBackend(env, dir = mkdtempSync(join(tmpdir(), "tarn-web-")), port = 0) {
  let out = "";
  let err = "";
  const child = spawn(
    BACKEND_BIN,
    ["--bind-host", "127.0.0.1", "--bind-port", String(port), "--db-path", join(dir, "tarn.db")],
    {
      env: {
        PATH: process.env.PATH ?? "",
        // a home of its own: never the agents' folders or the keyring of whoever runs the tests
        HOME: homeIn(dir),
        TARN_LOCAL_TOKEN: TOKEN,
        TARN_CATALOGUE_PATH: CATALOGUE,
        // never the real ~/.codex of whoever runs the tests
        TARN_CODEX_HOME: join(dir, "codex-home"),
        // a suite run on a shifted clock (faketime, to cross a midnight on purpose) shifts the
        // backend's clock with it
        ...Object.fromEntries(
          ["LD_PRELOAD", "FAKETIME", "FAKETIME_DONT_FAKE_MONOTONIC"]
            .filter((k) => process.env[k] !== undefined)
            .map((k) => [k, process.env[k]]),
        ),
        ...env,
      },
      stdio: ["ignore", "pipe", "pipe"],
    },
  );
  child.stdout.on("data", (c) => (out += c));
  child.stderr.on("data", (c) => (err += c));
  const bound = await waitFor("the backend to listen", () => {
    if (child.exitCode !== null) throw new Error(`backend exited ${child.exitCode}: ${err}`);
    const m = /listening on 127\.0\.0\.1:(\d+)/.exec(out);
    return m ? Number(m[1]) : null;
  });
  const stop = async () => {
    if (child.exitCode !== null || child.signalCode !== null) return;
    const exited = new Promise((r) => child.once("exit", r));
    child.kill("SIGTERM");
    const killer = setTimeout(() => child.kill("SIGKILL"), 5000);
    await exited;
    clearTimeout(killer);
  };
  return { base: `http://127.0.0.1:${bound}`, port: bound, dir, stop, logs: () => out + err };
}

const TYPES = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript",
  ".css": "text/css",
  ".svg": "image/svg+xml",
  ".png": "image/png",
  ".woff2": "font/woff2",
  ".woff": "font/woff",
  ".webmanifest": "application/manifest+json",
};

/** Serves web/dist the way the shell does: unknown paths fall back to the dashboard page. */
export async function startPageServer() {
  if (!existsSync(join(DIST, "index.html")))
    throw new Error("web/dist is missing: run `npm run build` first");
  const server = createServer((req, res) => {
    const path =
      decodeURIComponent((req.url ?? "/").split("?")[0]).replace(/\/+$/, "") || "/index.html";
    const hit = [path, `${path}.html`, `${path}/index.html`, "/index.html"]
      .map((c) => join(DIST, c))
      .find((f) => f.startsWith(DIST) && existsSync(f) && statSync(f).isFile());
    res.setHeader("Content-Type", TYPES[extname(hit)] ?? "application/octet-stream");
    res.end(readFileSync(hit));
  });
  await new Promise((r) => server.listen(0, "127.0.0.1", () => r(undefined)));
  const { port } = /** @type {import("node:net").AddressInfo} */ (server.address());
  return {
    origin: `http://127.0.0.1:${port}`,
    close: () => new Promise((r) => server.close(() => r(undefined))),
  };
}

/** A stand-in for the providers' APIs: answers chat calls with fixed token usage, records every request. */
export async function startFakeUpstream() {
  /** @type {{ method: string, url: string, headers: Record<string, string | string[] | undefined> }[]} */
  const seen = [];
  const server = createServer((req, res) => {
    seen.push({ method: req.method ?? "", url: req.url ?? "", headers: req.headers });
    let body = "";
    req.on("data", (c) => (body += c));
    req.on("end", () => {
      if (req.url?.startsWith("/probe")) {
        res.end("probe");
        return;
      }
      let model = "unknown";
      try {
        model = JSON.parse(body).model ?? model;
      } catch {
        /* not JSON: answer anyway */
      }
      res.setHeader("Content-Type", "application/json");
      if (req.url?.startsWith("/v1/messages")) {
        res.end(
          JSON.stringify({
            id: "msg_1",
            type: "message",
            role: "assistant",
            model,
            content: [{ type: "text", text: "ok" }],
            usage: { input_tokens: 2000, output_tokens: 1000 },
          }),
        );
        return;
      }
      res.end(
        JSON.stringify({
          id: "chatcmpl-1",
          object: "chat.completion",
          model,
          choices: [
            { index: 0, message: { role: "assistant", content: "ok" }, finish_reason: "stop" },
          ],
          usage: { prompt_tokens: 1000, completion_tokens: 500, total_tokens: 1500 },
        }),
      );
    });
  });
  await new Promise((r) => server.listen(0, "127.0.0.1", () => r(undefined)));
  const { port } = /** @type {import("node:net").AddressInfo} */ (server.address());
  return {
    base: `http://127.0.0.1:${port}`,
    seen,
    close: () => new Promise((r) => server.close(() => r(undefined))),
  };
}

/** The bootstrap text the shell registers for the main window. */
export function bootstrapScript(apiBase, token) {
  return `window.__TARN_API_BASE = ${JSON.stringify(apiBase)}; window.__TARN_LOCAL_TOKEN = ${JSON.stringify(token)};`;
}

/** @param {string} base @param {string} path @param {RequestInit} [init] */
export function api(base, path, init = {}, mode = "live") {
  return fetch(base + path, {
    ...init,
    headers: {
      "X-Tarn-Local-Token": TOKEN,
      "X-Tarn-Mode": mode,
      "Content-Type": "application/json",
      ...init.headers,
    },
  });
}

/** Sends one chat call through the backend's proxy, as a user's SDK would. */
export async function proxied(base, path, body, project) {
  const r = await fetch(`${base}${path}`, {
    method: "POST",
    headers: {
      Authorization: "Bearer sk-test",
      "x-api-key": "sk-test",
      "Content-Type": "application/json",
      "X-Tarn-Project": project,
    },
    body: JSON.stringify(body),
  });
  if (r.status !== 200) throw new Error(`proxied ${path} answered ${r.status}: ${await r.text()}`);
}

export function cleanup(dir) {
  rmSync(dir, { recursive: true, force: true });
}
