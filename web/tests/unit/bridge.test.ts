// @vitest-environment jsdom
import { afterEach, describe, expect, it, vi } from "vitest";
import { resolveApiBase, withTokenQuery, isDesktop } from "../../src/bridge/env";
import { normalizeMode, storedModeForHeader } from "../../src/bridge/mode";
import {
  bridgeRequest,
  installFetchBridge,
  type BridgeContext,
} from "../../src/bridge/fetchBridge";
import {
  cockpitResizeArgs,
  invokeCommand,
  openExternalUrlCommand,
} from "../../src/bridge/commands";
import {
  getAutostartState,
  sendNativeNotification,
  setAutostartState,
  setBackgroundMonitoring,
} from "../../src/bridge/status";
import {
  cleanupSubscription,
  listenEvent,
  onCockpitDisplayPrefsChanged,
} from "../../src/bridge/events";
import { pressStartsDrag, queryWindowVisibility } from "../../src/bridge/windowOps";
import type { TarnIpc } from "../../src/bridge/globals";

function fakeShell(
  answer: (command: string, args: Record<string, unknown>) => unknown = () => null,
) {
  const calls: [string, Record<string, unknown>][] = [];
  const listeners = new Map<string, (m: { event: string; payload: unknown }) => void>();
  const bridge: TarnIpc = {
    invoke: vi.fn(async (command: string, args: Record<string, unknown> = {}) => {
      calls.push([command, args]);
      const result = answer(command, args);
      if (result instanceof Error) throw result;
      return result;
    }),
    listen: vi.fn((event: string, handler) => {
      listeners.set(event, handler);
      return () => listeners.delete(event);
    }),
    window: { isVisible: async () => true },
  };
  window.__TARN_IPC__ = bridge;
  return {
    calls,
    listeners,
    emit: (event: string, payload: unknown) => listeners.get(event)?.({ event, payload }),
  };
}

afterEach(() => {
  delete window.__TARN_IPC__;
  localStorage.clear();
});

describe("backend base URL", () => {
  it.each([
    ["  http://127.0.0.1:45123  ", "", "http://127.0.0.1:45123"],
    [undefined, "", "http://127.0.0.1:8000"],
    [42, "", "http://127.0.0.1:8000"],
    ["   ", "", "http://127.0.0.1:8000"],
    ["", " http://localhost:9000 ", "http://localhost:9000"],
    ["http://127.0.0.1:1", "http://localhost:9000", "http://127.0.0.1:1"],
  ])("injected %j, build default %j -> %s", (injected, buildDefault, expected) => {
    expect(resolveApiBase(injected, buildDefault)).toBe(expected);
  });
});

describe("token in a URL", () => {
  it.each([
    ["/stream/terminal?mode=live", "ab c", "/stream/terminal?mode=live&tarn_token=ab%20c"],
    ["/stream/terminal", "abc", "/stream/terminal?tarn_token=abc"],
    ["/stream/terminal?mode=live", "", "/stream/terminal?mode=live"],
  ])("%s with token %j", (url, token, expected) => {
    expect(withTokenQuery(url, token)).toBe(expected);
  });
});

describe("mode normalisation", () => {
  it.each([
    ["Showcase ", "showcase"],
    [" SANDBOX", "sandbox"],
    ["live", "live"],
    ["demo", "live"],
    ["", "live"],
    [null, "live"],
    [7, "live"],
  ])("%j -> %s", (raw, expected) => {
    expect(normalizeMode(raw)).toBe(expected);
  });

  it("reads the header mode from page storage and falls back to live when storage fails", () => {
    localStorage.setItem("tarn_app_mode", " sandbox");
    expect(storedModeForHeader()).toBe("sandbox");
    const spy = vi.spyOn(Storage.prototype, "getItem").mockImplementation(() => {
      throw new Error("denied");
    });
    expect(storedModeForHeader()).toBe("live");
    spy.mockRestore();
  });
});

describe("request wrapper", () => {
  const ctx = (
    token = "tok",
    mode = "live",
    buildId: string | null = "0123456789-abcdefabcdef",
  ): BridgeContext => ({
    apiBase: () => "http://127.0.0.1:8123",
    mode: () => mode,
    token: () => token,
    buildId,
  });
  const headersOf = (out: ReturnType<typeof bridgeRequest>) => {
    expect(out).not.toBeNull();
    const [input, init] = out!;
    return input instanceof Request ? input.headers : new Headers(init?.headers);
  };

  it("adds mode, token and build to backend requests", () => {
    const h = headersOf(bridgeRequest("http://127.0.0.1:8123/stats?source=live", undefined, ctx()));
    expect(h.get("X-Tarn-Mode")).toBe("live");
    expect(h.get("X-Tarn-Local-Token")).toBe("tok");
    expect(h.get("X-Tarn-Client-Build")).toBe("0123456789-abcdefabcdef");
  });

  it("never overwrites what the caller set, in options or on a request object", () => {
    const h1 = headersOf(
      bridgeRequest(
        "http://127.0.0.1:8123/demo/sandbox/state",
        { headers: { "X-Tarn-Mode": "sandbox" } },
        ctx(),
      ),
    );
    expect(h1.get("X-Tarn-Mode")).toBe("sandbox");
    const req = new Request("http://127.0.0.1:8123/settings", {
      method: "POST",
      headers: { "X-Tarn-Local-Token": "own", "Content-Type": "application/json" },
      body: "{}",
    });
    const out = bridgeRequest(req, { headers: { "X-Tarn-Mode": "showcase" } }, ctx());
    const h2 = headersOf(out);
    expect(h2.get("X-Tarn-Local-Token")).toBe("own");
    expect(h2.get("X-Tarn-Mode")).toBe("showcase");
    expect(h2.get("Content-Type")).toBe("application/json");
    expect((out![0] as Request).method).toBe("POST");
  });

  it.each([
    ["https://fonts.example.net/css2?family=Outfit"],
    ["http://127.0.0.1:9999/stats"],
    ["http://localhost:8123/stats"],
    ["http://[bad"],
  ])("passes %s through untouched", (url) => {
    expect(bridgeRequest(url, undefined, ctx())).toBeNull();
  });

  it("adds no token header with an empty token and no build header without a build id", () => {
    const h = headersOf(
      bridgeRequest("http://127.0.0.1:8123/stats", undefined, ctx("", "sandbox", null)),
    );
    expect(h.has("X-Tarn-Local-Token")).toBe(false);
    expect(h.has("X-Tarn-Client-Build")).toBe(false);
    expect(h.get("X-Tarn-Mode")).toBe("sandbox");
  });

  it("installs once and leaves other origins' calls exactly as given", async () => {
    const seen: [unknown, RequestInit | undefined][] = [];
    const target: { fetch?: typeof fetch; __TARN_MODE_FETCH_BRIDGE__?: boolean } = {
      fetch: (async (input: RequestInfo | URL, init?: RequestInit) => {
        seen.push([input, init]);
        return new Response("{}");
      }) as typeof fetch,
    };
    installFetchBridge(target, ctx());
    const wrapped = target.fetch;
    installFetchBridge(target, ctx("other"));
    expect(target.fetch).toBe(wrapped);
    expect(target.__TARN_MODE_FETCH_BRIDGE__).toBe(true);
    const init = { headers: { A: "1" } };
    await target.fetch!("https://cdn.example.org/font.woff2", init);
    await target.fetch!("http://127.0.0.1:8123/settings");
    expect(seen[0]).toEqual(["https://cdn.example.org/font.woff2", init]);
    expect(new Headers(seen[1]![1]!.headers).get("X-Tarn-Local-Token")).toBe("tok");
  });
});

describe("command wrappers", () => {
  it("return null outside the shell without calling anything", async () => {
    expect(isDesktop()).toBe(false);
    expect(await invokeCommand("load_cockpit_prefs")).toBeNull();
    expect(await openExternalUrlCommand("https://example.org")).toBeNull();
  });

  it.each([
    [420, { height: 420 }],
    [
      { width: 760, height: 430, placement: "top" },
      { width: 760, height: 430, placement: "top" },
    ],
    [{ height: 300 }, { height: 300 }],
  ])("resize_cockpit(%j) sends %j", (request, expected) => {
    expect(cockpitResizeArgs(request)).toEqual(expected);
  });

  it("pass the shell's answer and rejection through unchanged", async () => {
    const answers: Record<string, unknown> = {
      load_cockpit_prefs: { currentMode: "sandbox" },
      open_halo_cockpit: new Error("boom"),
    };
    fakeShell((cmd) => answers[cmd] ?? null);
    expect(await invokeCommand("load_cockpit_prefs")).toEqual({ currentMode: "sandbox" });
    await expect(invokeCommand("open_halo_cockpit")).rejects.toThrow("boom");
    expect(await openExternalUrlCommand("https://example.org")).toBe(true);
  });
});

describe("status wrappers", () => {
  it("answer unavailable_not_desktop outside the shell", async () => {
    expect(await sendNativeNotification("Hi")).toMatchObject({
      ok: false,
      status: "unavailable_not_desktop",
    });
    expect(await setBackgroundMonitoring(true)).toEqual({
      ok: false,
      status: "unavailable_not_desktop",
      detail: "Background monitoring lifecycle requires the Tarn desktop shell.",
    });
    expect(await getAutostartState()).toEqual({
      ok: false,
      status: "unavailable_not_desktop",
      enabled: false,
      detail: "Autostart requires the Tarn desktop shell.",
    });
  });

  it("refuse a blank notification title without calling the shell", async () => {
    const shell = fakeShell();
    expect(await sendNativeNotification("   ", "body")).toEqual({
      ok: false,
      status: "invalid_payload",
      detail: "Native desktop notification requires a non-empty title.",
    });
    expect(shell.calls).toEqual([]);
  });

  it.each([
    [
      { ok: true, status: "sent" },
      { ok: true, status: "sent", detail: "" },
    ],
    [
      { ok: 0, status: "denied", detail: "no permission" },
      { ok: false, status: "denied", detail: "no permission" },
    ],
    [
      "weird",
      {
        ok: false,
        status: "native_error",
        detail: "Native desktop notification command returned an unexpected result shape.",
      },
    ],
    [
      new Error("bus down"),
      { ok: false, status: "native_error", detail: "Native desktop notification failed: bus down" },
    ],
  ])("notification answer %j -> %j", async (answer, expected) => {
    const shell = fakeShell(() => answer);
    expect(await sendNativeNotification("  Budget  ", "   ")).toEqual(expected);
    expect(shell.calls[0]).toEqual(["send_native_notification", { title: "Budget", body: null }]);
  });

  it.each([
    [
      "get",
      { ok: true, enabled: true, status: "x" },
      { ok: true, status: "read", enabled: true, detail: "" },
    ],
    [
      "get",
      { ok: false },
      { ok: false, status: "autostart_unavailable", enabled: false, detail: "" },
    ],
    [
      "get",
      5,
      {
        ok: false,
        status: "autostart_unavailable",
        enabled: false,
        detail: "Unexpected autostart result shape.",
      },
    ],
    [
      "get",
      new Error("nope"),
      {
        ok: false,
        status: "autostart_unavailable",
        enabled: false,
        detail: "Autostart state read failed: nope",
      },
    ],
    [
      "set",
      { ok: true, enabled: true },
      { ok: true, status: "applied", enabled: true, detail: "" },
    ],
    [
      "set",
      { ok: false, status: "not_production" },
      { ok: false, status: "not_production", enabled: false, detail: "" },
    ],
    [
      "set",
      [],
      {
        ok: false,
        status: "autostart_error",
        enabled: false,
        detail: "Unexpected autostart result shape.",
      },
    ],
    [
      "set",
      new Error("denied"),
      {
        ok: false,
        status: "autostart_error",
        enabled: false,
        detail: "Autostart update failed: denied",
      },
    ],
  ])("autostart %s answer %j -> %j", async (which, answer, expected) => {
    const shell = fakeShell(() => answer);
    const result = which === "get" ? await getAutostartState() : await setAutostartState(true);
    expect(result).toEqual(expected);
    if (which === "set") expect(shell.calls[0]).toEqual(["set_autostart_state", { enabled: true }]);
  });

  it("background monitoring maps success and rejection", async () => {
    fakeShell(() => null);
    expect(await setBackgroundMonitoring(false)).toEqual({
      ok: true,
      status: "applied",
      detail: "",
    });
    fakeShell(() => new Error("locked"));
    expect(await setBackgroundMonitoring(true)).toEqual({
      ok: false,
      status: "native_error",
      detail: "Background monitoring update failed: locked",
    });
  });
});

describe("events and window queries", () => {
  it("deliver only well-formed payloads and unsubscribe", async () => {
    const shell = fakeShell();
    const got: unknown[] = [];
    const sub = onCockpitDisplayPrefsChanged((p) => got.push(p));
    await sub;
    shell.emit("tarn://cockpit-display-prefs-changed", { prefs: null });
    shell.emit("tarn://cockpit-display-prefs-changed", { prefs: { showRPM: false } });
    await cleanupSubscription(sub);
    shell.emit("tarn://cockpit-display-prefs-changed", { prefs: { showRPM: true } });
    expect(got).toEqual([{ showRPM: false }]);
  });

  it("cleanup swallows a failed subscription", async () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    await expect(cleanupSubscription(Promise.reject(new Error("gone")))).resolves.toBeUndefined();
    expect(warn).toHaveBeenCalled();
    warn.mockRestore();
  });

  it("outside the shell listeners are no-ops and visibility is unavailable", async () => {
    const unsub = await listenEvent("tarn://app-mode-changed", () => {});
    expect(() => unsub()).not.toThrow();
    expect(await queryWindowVisibility()).toEqual({
      available: false,
      visible: null,
      source: "unavailable_not_desktop",
    });
    fakeShell();
    expect(await queryWindowVisibility()).toMatchObject({ available: true, visible: true });
  });
});

describe("drag regions", () => {
  function build(html: string) {
    document.body.innerHTML = html;
    return (id: string) => pressStartsDrag(document.getElementById(id), document.body);
  }

  it.each([
    ['<div style="-webkit-app-region: drag"><span id="t">x</span></div>', true],
    ['<div style="-webkit-app-region: drag"><button id="t">x</button></div>', false],
    ['<div style="-webkit-app-region: drag"><button><i id="t">x</i></button></div>', false],
    [
      '<div style="-webkit-app-region: drag"><div data-no-drag="true"><span id="t"></span></div></div>',
      false,
    ],
    [
      '<div style="-webkit-app-region: drag"><div style="-webkit-app-region: no-drag"><b id="t"></b></div></div>',
      false,
    ],
    ['<div><span id="t">plain</span></div>', false],
    ['<div style="-webkit-app-region: drag"><a href="#" id="t">link</a></div>', false],
  ])("%s -> drag %s", (html, expected) => {
    expect(build(html)("t")).toBe(expected);
  });
});
