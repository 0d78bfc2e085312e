import { describe, expect, it } from "vitest";
import {
  MSG_CONFLICT,
  MSG_LOCAL_FAILED,
  MSG_NATIVE_FAILED,
  MSG_READ_FAILED,
  NativeLimitsStore,
  READ_RETRY_MS,
  type StoreDeps,
} from "../../src/limits/nativeStore";

type Handler = (args: Record<string, unknown>) => unknown;

function harness(
  opts: { shell?: Record<string, Handler>; quota?: number; items?: Record<string, string> } = {},
) {
  const items = new Map(Object.entries(opts.items ?? {}));
  const calls: { command: string; args: Record<string, unknown> }[] = [];
  const timers: { fn: () => void; ms: number }[] = [];
  const events: string[] = [];
  const deps: StoreDeps = {
    getItem: (k) => items.get(k) ?? null,
    setItem: (k, v) => {
      if (opts.quota !== undefined && v.length > opts.quota) throw new Error("QuotaExceededError");
      items.set(k, v);
    },
    removeItem: (k) => void items.delete(k),
    invoke: opts.shell
      ? async (command, args) => {
          calls.push({ command, args });
          const h = opts.shell![command];
          if (!h) throw new Error(`no handler ${command}`);
          return h(args);
        }
      : null,
    setTimer: (fn, ms) => timers.push({ fn, ms }),
    clearTimer: () => {},
    dispatch: (m) => events.push(m),
  };
  return { deps, items, calls, timers, events };
}

const saves = (calls: { command: string; args: Record<string, unknown> }[]) =>
  calls.filter((c) => c.command === "save_provider_state");

describe("native limits store", () => {
  it("while the native read fails, saves stay in page storage, then the retry adopts the native copy", async () => {
    let failing = true;
    const h = harness({
      shell: {
        load_provider_state_with_revision: () => {
          if (failing) throw new Error("io");
          return { policy_revision: "00000000000000aa", state: { limits: { openai: 5 } } };
        },
        save_provider_state: () => "00000000000000bb",
      },
    });
    const store = new NativeLimitsStore("live", h.deps);
    await store.start();
    expect(store.info.message).toBe(MSG_READ_FAILED);
    const r = await store.update({ limits: { openai: 9 } });
    expect(r).toEqual({ ok: false, message: MSG_READ_FAILED });
    expect(JSON.parse(h.items.get("tarn_provider_live")!)).toEqual({ limits: { openai: 9 } });
    expect(saves(h.calls)).toEqual([]);
    expect(h.timers.map((t) => t.ms)).toEqual([READ_RETRY_MS]);

    failing = false;
    h.timers[0]!.fn();
    await new Promise((r) => setTimeout(r, 0));
    expect(store.state).toEqual({ limits: { openai: 5 } });
    expect(store.info).toMatchObject({
      nativeReadOk: true,
      revision: "00000000000000aa",
      message: null,
    });
    await store.update({ limits: { openai: 6 } });
    expect(saves(h.calls)[0]!.args).toEqual({
      mode: "live",
      state: { limits: { openai: 6 } },
      basePolicyRevision: "00000000000000aa",
    });
    expect(store.info.revision).toBe("00000000000000bb");
  });

  it.each([
    [
      "a conflict",
      "Limits changed in another Tarn window. Nothing was saved natively; reopen this window to review the current limits.",
      MSG_CONFLICT,
    ],
    [
      "a refusal by the backend",
      "Native limit settings were not saved: canonical validation failed or is unavailable. Review the current limits.",
      MSG_NATIVE_FAILED,
    ],
  ])("reports %s and dispatches it as an event", async (_name, shellError, message) => {
    const h = harness({
      shell: {
        load_provider_state_with_revision: () => ({ policy_revision: "r1", state: null }),
        save_provider_state: () => {
          throw new Error(shellError);
        },
      },
    });
    const store = new NativeLimitsStore("sandbox", h.deps);
    await store.start();
    expect(await store.update({ limits: { a: 1 } })).toEqual({ ok: false, message });
    expect(h.events).toEqual([message]);
    expect(store.info.revision).toBe("r1");
  });

  it("saves one after another, each from the revision the previous one returned", async () => {
    let n = 0;
    const h = harness({
      shell: {
        load_provider_state_with_revision: () => ({ policy_revision: "r0", state: null }),
        save_provider_state: async () => {
          await new Promise((r) => setTimeout(r, 5));
          return `r${++n}`;
        },
      },
    });
    const store = new NativeLimitsStore("live", h.deps);
    await store.start();
    await Promise.all([store.update({ a: 1 }), store.update({ a: 2 }), store.update({ a: 3 })]);
    expect(saves(h.calls).map((c) => c.args.basePolicyRevision)).toEqual(["r0", "r1", "r2"]);
  });

  it("drops project logos from the native copy, and from page storage when the full copy does not fit", async () => {
    const logo = "x".repeat(500);
    const h = harness({
      quota: 200,
      shell: {
        load_provider_state_with_revision: () => ({ policy_revision: "r", state: null }),
        save_provider_state: () => "r2",
      },
    });
    const store = new NativeLimitsStore("live", h.deps);
    await store.start();
    await store.update({ projects: { a: { limit: 5, logo } } });
    expect(saves(h.calls)[0]!.args.state).toEqual({ projects: { a: { limit: 5 } } });
    expect(JSON.parse(h.items.get("tarn_provider_live")!)).toEqual({
      projects: { a: { limit: 5 } },
    });
  });

  it("outside the shell a full storage fails the change; inside it only warns", async () => {
    const outside = new NativeLimitsStore("showcase", harness({ quota: 0 }).deps);
    expect(await outside.update({ a: 1 })).toEqual({ ok: false, message: MSG_LOCAL_FAILED });
    expect(outside.state).toEqual({});
    const h = harness({
      quota: 0,
      shell: {
        load_provider_state_with_revision: () => ({ policy_revision: "r", state: null }),
        save_provider_state: () => "r2",
      },
    });
    const inside = new NativeLimitsStore("showcase", h.deps);
    await inside.start();
    expect(await inside.update({ a: 1 })).toEqual({ ok: true, message: null });
    expect(inside.info.message).toBe(
      "Browser cache for showcase is not updating. The native store stays authoritative; the cache refreshes on a later save or restart.",
    );
    expect(saves(h.calls)).toHaveLength(1);
  });

  it("a live store without its copy adopts the older single copy once", () => {
    const h = harness({ items: { tarn_provider: JSON.stringify({ limits: { x: 1 } }) } });
    expect(new NativeLimitsStore("live", h.deps, { projects: {} }).state).toEqual({
      projects: {},
      limits: { x: 1 },
    });
    expect(h.items.has("tarn_provider")).toBe(false);
    expect(
      new NativeLimitsStore("sandbox", harness({ items: { tarn_provider: "{}" } }).deps).state,
    ).toEqual({});
  });
});
