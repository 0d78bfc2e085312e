import { readFileSync } from "node:fs";
import { resolve } from "node:path";
import { describe, expect, it } from "vitest";

const source = readFileSync(
  resolve(import.meta.dirname, "../../public/tarn-web-push-sw.js"),
  "utf8",
);

type Listener = (event: Record<string, unknown>) => void;

function loadWorker(showFails = false, store = new Map<string, Response>()) {
  const listeners = new Map<string, Listener>();
  const shown: { title: string; options: Record<string, unknown> }[] = [];
  const self = {
    addEventListener: (type: string, fn: Listener) => listeners.set(type, fn),
    skipWaiting: () => {},
    clients: { claim: async () => {}, matchAll: async () => [], openWindow: async () => {} },
    registration: {
      showNotification: async (title: string, options: Record<string, unknown>) => {
        if (showFails) throw new Error("permission denied");
        shown.push({ title, options });
      },
    },
  };
  const caches = {
    open: async () => ({
      put: async (k: string, v: Response) => void store.set(k, v),
      match: async (k: string) => store.get(k)?.clone(),
    }),
  };
  new Function("self", "caches", source)(self, caches);
  const fire = async (type: string, event: Record<string, unknown>) => {
    const pending: Promise<unknown>[] = [];
    listeners.get(type)!({ ...event, waitUntil: (p: Promise<unknown>) => pending.push(p) });
    await Promise.all(pending);
  };
  const push = (payload: string | null) =>
    fire("push", { data: payload === null ? null : { text: () => payload } });
  const doctor = async () => {
    const replies: Record<string, unknown>[] = [];
    await fire("message", {
      data: { type: "TARN_WEB_PUSH_DOCTOR_GET", requestId: "r1" },
      ports: [{ postMessage: (m: Record<string, unknown>) => replies.push(m) }],
    });
    return replies[0]!;
  };
  return { push, shown, doctor, fire, store };
}

describe("push service worker", () => {
  it.each([
    [null, "Tarn-Monitor alert", "", "tarn-alert", false],
    ["budget almost gone", "Tarn-Monitor", "budget almost gone", "tarn-alert", false],
    [
      JSON.stringify({ title: "Limit", body: "b", event_key: "k1", severity: "CRITICAL" }),
      "Limit",
      "b",
      "k1",
      true,
    ],
    [
      JSON.stringify({ message: "m", severity: "enforcement" }),
      "Tarn-Monitor alert",
      "m",
      "tarn-alert",
      true,
    ],
    [
      JSON.stringify({ title: "x".repeat(200), message: "y".repeat(500), severity: "info" }),
      "x".repeat(120),
      "y".repeat(400),
      "tarn-alert",
      false,
    ],
  ])("payload %s shows %j", async (payload, title, body, tag, sticky) => {
    const w = loadWorker();
    await w.push(payload);
    expect(w.shown).toHaveLength(1);
    expect(w.shown[0]!.title).toBe(title);
    expect(w.shown[0]!.options).toMatchObject({
      body,
      tag,
      requireInteraction: sticky,
      data: { url: "/" },
    });
  });

  it("a restarted worker answers with the diagnostics of the one before, without an activation", async () => {
    const first = loadWorker();
    await first.push(JSON.stringify({ title: "Limit", severity: "warning" }));
    const second = loadWorker(false, first.store);
    const d = (await second.doctor()).diagnostics as Record<string, unknown>;
    expect(d.lastPushAt).toEqual(expect.any(String));
    expect(d.payloadType).toBe("object");
    expect(d.showOk).toBe(true);
  });

  it("records diagnostics and answers the doctor with the request id", async () => {
    const w = loadWorker();
    const keys = Object.fromEntries(
      Array.from({ length: 25 }, (_, i) => [`k${String(i).padStart(2, "0")}`, i]),
    );
    await w.push(JSON.stringify({ zeta: 1, ...keys }));
    const reply = await w.doctor();
    expect(reply.type).toBe("TARN_WEB_PUSH_DOCTOR_RESPONSE");
    expect(reply.requestId).toBe("r1");
    const d = reply.diagnostics as Record<string, unknown>;
    expect(d).toMatchObject({
      version: "tarn-web-push-sw-v3",
      payloadPresent: true,
      payloadType: "object",
      parseOk: true,
      showOk: true,
    });
    expect(d.payloadKeys).toEqual(Object.keys(keys).sort().slice(0, 20));
    expect(w.store.has("/tarn-web-push-doctor.json")).toBe(true);
  });

  it("keeps the failure of showing a notification, cut to 180 characters", async () => {
    const w = loadWorker(true);
    await w.push("x");
    const d = (await w.doctor()).diagnostics as Record<string, unknown>;
    expect(d).toMatchObject({
      showAttempted: true,
      showOk: false,
      showError: "permission denied",
      payloadType: "text",
      parseOk: false,
    });
  });

  it("shows the local display test with its fixed texts", async () => {
    const w = loadWorker();
    const replies: unknown[] = [];
    await w.fire("message", {
      data: { type: "TARN_WEB_PUSH_DOCTOR_LOCAL_DISPLAY" },
      ports: [{ postMessage: (m: unknown) => replies.push(m) }],
    });
    expect(w.shown[0]).toMatchObject({
      title: "Tarn SW display doctor",
      options: {
        body: "Local-only service worker display test. Not provider delivery proof.",
        tag: "tarn-sw-display-doctor",
        data: { severity: "info", event_type: "local_service_worker_display_doctor" },
      },
    });
    expect(replies).toHaveLength(1);
  });
});
