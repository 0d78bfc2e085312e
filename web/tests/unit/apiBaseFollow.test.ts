// @vitest-environment jsdom
import { beforeEach, describe, expect, it, vi } from "vitest";
import type { TarnIpc } from "../../src/bridge/globals";

type Handler = (m: { event: string; payload: unknown }) => void;

// A page loaded by the shell with the backend on :41001, and the shell's event bus.
async function loadPage() {
  vi.resetModules();
  const handlers = new Map<string, Handler[]>();
  const bridge: TarnIpc = {
    invoke: async () => null,
    listen: (event, handler) => {
      handlers.set(event, [...(handlers.get(event) ?? []), handler]);
      return () => {};
    },
  };
  window.__TARN_IPC__ = bridge;
  window.__TARN_API_BASE = "http://127.0.0.1:41001";
  window.__TARN_LOCAL_TOKEN = "tok";
  const env = await import("../../src/bridge/env");
  const lifecycle = await import("../../src/bridge/backendLifecycle");
  const fetchBridge = await import("../../src/bridge/fetchBridge");
  await lifecycle.followBackendRestarts();
  const emit = (event: string, payload: unknown) =>
    (handlers.get(event) ?? []).forEach((h) => h({ event, payload }));
  return { env, fetchBridge, emit };
}

describe("a backend restarted on another port", () => {
  beforeEach(() => {
    delete window.__TARN_IPC__;
  });

  it("moves every later request to the announced base, token included", async () => {
    const { env, fetchBridge, emit } = await loadPage();
    const seen: string[] = [];
    const stop = env.onApiBaseChange((b) => seen.push(b));
    expect(env.apiUrl("/stats")).toBe("http://127.0.0.1:41001/stats");

    emit("tarn://backend-restarted", { apiBase: "http://127.0.0.1:41002", pid: 9 });
    expect(env.apiBase()).toBe("http://127.0.0.1:41002");
    expect(env.apiUrl("/stats")).toBe("http://127.0.0.1:41002/stats");
    expect(window.__TARN_API_BASE).toBe("http://127.0.0.1:41002");
    expect(seen).toEqual(["http://127.0.0.1:41002"]);

    // The request wrapper the pages use reads the base at each call: the new port gets the
    // token, the old one no longer does.
    const ctx = { apiBase: env.apiBase, mode: () => "live", token: () => "tok", buildId: null };
    const moved = fetchBridge.bridgeRequest("http://127.0.0.1:41002/stats", undefined, ctx);
    expect(new Headers(moved?.[1]?.headers).get("X-Tarn-Local-Token")).toBe("tok");
    expect(fetchBridge.bridgeRequest("http://127.0.0.1:41001/stats", undefined, ctx)).toBeNull();

    emit("tarn://backend-restarted", { apiBase: "http://127.0.0.1:41002", pid: 10 });
    expect(seen).toHaveLength(1);
    stop();
  });

  it.each([
    ["no base (the same port)", { pid: 3 }],
    ["an empty base", { apiBase: " " }],
    ["not an address", { apiBase: "127.0.0.1:41003" }],
    ["a script address", { apiBase: "javascript:alert(1)" }],
    ["a number", { apiBase: 41003 }],
    ["no payload", null],
  ])("keeps the base for %s", async (_name, payload) => {
    const { env, emit } = await loadPage();
    emit("tarn://backend-restarted", payload);
    expect(env.apiBase()).toBe("http://127.0.0.1:41001");
    expect(window.__TARN_API_BASE).toBe("http://127.0.0.1:41001");
  });
});
