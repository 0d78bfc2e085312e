import { spawn, type ChildProcess } from "node:child_process";
import { existsSync, mkdtempSync, readFileSync, rmSync, statSync } from "node:fs";
import { createServer, type Server } from "node:http";
import type { AddressInfo } from "node:net";
import { tmpdir } from "node:os";
import { extname, join, resolve } from "node:path";

const web = resolve(import.meta.dirname, "../..");
export const BACKEND_BIN = process.env.TARN_BACKEND_BIN ?? resolve(web, "../build/backend/tarn-backend");
export const backendAvailable = existsSync(BACKEND_BIN);
export const TOKEN = "e2e0".repeat(16);

async function waitFor<T>(what: string, probe: () => T | null | undefined | Promise<T | null | undefined>, ms = 15000): Promise<T> {
  const end = Date.now() + ms;
  for (;;) {
    const v = await probe();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 25));
  }
}

export interface Backend {
  base: string;
  port: number;
  dir: string;
  stop: () => Promise<void>;
  logs: () => string;
}

export async function startBackend(env: Record<string, string>, dir = mkdtempSync(join(tmpdir(), "tarn-e2e-"))): Promise<Backend> {
  let out = "";
  let err = "";
  const child: ChildProcess = spawn(BACKEND_BIN, ["--bind-host", "127.0.0.1", "--bind-port", "0", "--db-path", join(dir, "tarn.db")], {
    env: { PATH: process.env.PATH ?? "", HOME: process.env.HOME ?? dir, TARN_LOCAL_TOKEN: TOKEN, ...env },
    stdio: ["ignore", "pipe", "pipe"],
  });
  child.stdout!.on("data", (c) => (out += c));
  child.stderr!.on("data", (c) => (err += c));
  const port = await waitFor("the backend to listen", () => {
    const m = /listening on 127\.0\.0\.1:(\d+)/.exec(out);
    if (child.exitCode !== null) throw new Error(`backend exited ${child.exitCode}: ${err}`);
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
  return { base: `http://127.0.0.1:${port}`, port, dir, stop, logs: () => out + err };
}

const TYPES: Record<string, string> = {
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
export async function startPageServer(): Promise<{ origin: string; close: () => Promise<void> }> {
  const dist = resolve(web, "dist");
  const server: Server = createServer((req, res) => {
    let path = decodeURIComponent((req.url ?? "/").split("?")[0]!).replace(/\/+$/, "") || "/index.html";
    const candidates = [path, `${path}.html`, `${path}/index.html`, "/index.html"];
    const hit = candidates.map((c) => join(dist, c)).find((f) => f.startsWith(dist) && existsSync(f) && statSync(f).isFile())!;
    path = hit;
    res.setHeader("Content-Type", TYPES[extname(hit)] ?? "application/octet-stream");
    res.end(readFileSync(hit));
  });
  await new Promise<void>((r) => server.listen(0, "127.0.0.1", r));
  const { port } = server.address() as AddressInfo;
  return { origin: `http://127.0.0.1:${port}`, close: () => new Promise((r) => server.close(() => r())) };
}

/** The bootstrap text the shell registers for the main window. */
export function bootstrapScript(apiBase: string, token: string): string {
  return `window.__TARN_API_BASE = ${JSON.stringify(apiBase)}; window.__TARN_LOCAL_TOKEN = ${JSON.stringify(token)};`;
}

export async function api(base: string, path: string, init: RequestInit = {}, mode = "live"): Promise<Response> {
  return fetch(base + path, {
    ...init,
    headers: { "X-Tarn-Local-Token": TOKEN, "X-Tarn-Mode": mode, "Content-Type": "application/json", ...(init.headers as object) },
  });
}

export function cleanup(dir: string): void {
  rmSync(dir, { recursive: true, force: true });
}

export { waitFor };
