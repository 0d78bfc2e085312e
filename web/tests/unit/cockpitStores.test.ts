import { afterEach, describe, expect, it, vi } from "vitest";
import { defaultDisplayPrefs, normalizeDisplayPrefs } from "../../src/telemetry/displayPrefs";
import {
  deriveProjectView,
  normalizeProjectScope,
  scopeForMode,
} from "../../src/telemetry/projectScope";
import { VisibilityPoller } from "../../src/telemetry/poller";
import { ShellSyncedStore, type SyncedStoreOptions } from "../../src/telemetry/syncedStore";
import { demoDataset, demoSnapshot, normalizeSandboxState } from "../../src/telemetry/demo";

describe("display preferences", () => {
  it("defaults match the documented table", () => {
    const d = defaultDisplayPrefs();
    expect(d).toMatchObject({
      showSpend: true,
      showVelocity: true,
      showLatency: false,
      enableSignalGlow: true,
      enablePrismPulseRailOnly: false,
      horizonFullLaidBack: true,
      frontierInteractionModeDisplay: "smart",
      showFrontierFastIndicator: true,
      stripVisualForm: "default",
      cockpitAppearanceBackground: "default",
      cockpitMiniShellMaterial: "solid",
      cockpitFullShellMaterial: "solid",
      cockpitAppearanceBorder: "subtle",
      cockpitDetachedBlurPolicy: "dynamic",
      cockpitFocusGlow: false,
    });
    expect(Object.keys(d)).toHaveLength(50);
  });

  it.each([
    [{ showRPM: false }, { showRPM: false, showVelocity: false }],
    [
      { showRPM: false, showVelocity: true },
      { showRPM: false, showVelocity: true },
    ],
    [{ showSpend: "yes" }, { showSpend: true }],
    [{ cockpitAppearanceBorder: "glow_edge" }, { cockpitAppearanceBorder: "glow_edge" }],
    [{ cockpitFullShellMaterial: "clear-glass" }, { cockpitFullShellMaterial: "solid" }],
    [{ cockpitMiniShellMaterial: "clear-glass" }, { cockpitMiniShellMaterial: "clear-glass" }],
    [
      { stripVisualForm: "prism", miniVisualForm: "prism", fullVisualForm: "nope" },
      { stripVisualForm: "default", miniVisualForm: "prism", fullVisualForm: "default" },
    ],
    [
      { hudVisualForm: "default", fullVisualForm: "horizon" },
      { hudVisualForm: "default", fullVisualForm: "horizon" },
    ],
  ])("normalises %j", (input, expected) => {
    expect(normalizeDisplayPrefs(input)).toMatchObject(expected);
  });

  it("keeps per-surface show keys with boolean values and drops other unknown keys", () => {
    const p = normalizeDisplayPrefs({
      showSpend__mini: false,
      showRPM__tray: true,
      showTPM__hud: "x",
      extra: 1,
    });
    expect(p.showSpend__mini).toBe(false);
    expect("showRPM__tray" in p).toBe(false);
    expect("showTPM__hud" in p).toBe(false);
    expect("extra" in p).toBe(false);
  });
});

describe("project scope", () => {
  it.each([
    ["atlas", { mode: "project", projectName: "atlas", appMode: "" }],
    ["   ", { mode: "global", projectName: "", appMode: "" }],
    [{ mode: "all" }, { mode: "all", projectName: "", appMode: "" }],
    [
      { mode: "weird", projectName: "x", appMode: "sandbox" },
      { mode: "project", projectName: "x", appMode: "sandbox" },
    ],
    [
      { mode: "weird", appMode: "demo" },
      { mode: "global", projectName: "", appMode: "" },
    ],
    [null, { mode: "global", projectName: "", appMode: "" }],
  ])("normalises %j", (input, expected) => {
    expect(normalizeProjectScope(input)).toEqual(expected);
  });

  it.each([
    [
      { mode: "project", projectName: "x", appMode: "sandbox" },
      "live",
      { mode: "global", projectName: "", appMode: "live" },
    ],
    [
      { mode: "project", projectName: "x", appMode: "live" },
      "live",
      { mode: "project", projectName: "x", appMode: "live" },
    ],
    [
      { mode: "project", projectName: "x", appMode: "" },
      "live",
      { mode: "project", projectName: "x", appMode: "" },
    ],
    [
      { mode: "global", projectName: "", appMode: "sandbox" },
      "live",
      { mode: "global", projectName: "", appMode: "sandbox" },
    ],
    [
      { mode: "all", projectName: "", appMode: "showcase" },
      "live",
      { mode: "global", projectName: "", appMode: "live" },
    ],
  ] as const)("scope %j under %s mode", (scope, mode, expected) => {
    expect(scopeForMode(scope, mode)).toEqual(expected);
  });

  const projects = {
    zeta: { spent: 5, limit: 10, spendVerified: true },
    alpha: { spent: 3, spend_source: "estimated" },
    idle: { spent: 1, active: false, spendTruth: "verified", limit: -1 },
  };

  it("lists active projects first, then by name, counting only verified live spend", () => {
    const v = deriveProjectView({ mode: "global", projectName: "", appMode: "" }, projects, "live");
    expect(v.projects.map((p) => [p.name, p.spend, p.limit])).toEqual([
      ["alpha", null, null],
      ["zeta", 5, 10],
      ["idle", 1, null],
    ]);
    expect(
      deriveProjectView({ mode: "global", projectName: "", appMode: "" }, projects, "sandbox")
        .projects[0]!.spend,
    ).toBe(3);
  });

  it.each([
    [
      { mode: "global", projectName: "" },
      {},
      "global",
      "Global cockpit view is active. This is the overall operator view, separate from explicit all-project aggregation.",
    ],
    [
      { mode: "all", projectName: "" },
      { a: {} },
      "all",
      "All Projects project view is active. Shared project posture stays visible while single-project spend stays unavailable until you choose one project.",
    ],
    [
      { mode: "all", projectName: "" },
      {},
      "all",
      "All Projects project view is active, but no projects are available in the current mode.",
    ],
    [
      { mode: "project", projectName: "" },
      { a: {} },
      "none",
      "Single Project is ready. Choose a project to bring scoped cells online.",
    ],
    [
      { mode: "project", projectName: "" },
      {},
      "none",
      "No projects are available in the current mode.",
    ],
    [
      { mode: "project", projectName: "ghost" },
      { a: {} },
      "missing",
      "ghost is unavailable in the current mode.",
    ],
    [
      { mode: "project", projectName: "zeta" },
      { zeta: {} },
      "selected",
      "zeta is the active cockpit project scope.",
    ],
  ] as const)("scope %j over %j is %s", (scope, list, selection, detail) => {
    const v = deriveProjectView({ ...scope, appMode: "" }, list, "live");
    expect(v.selection).toBe(selection);
    expect(v.detail).toBe(detail);
  });

  it("explains missing verified live spend for a selected project", () => {
    const v = deriveProjectView(
      { mode: "project", projectName: "alpha", appMode: "" },
      projects,
      "live",
    );
    expect(v.spendDetail).toBe("No verified live project spend is available for alpha yet.");
  });
});

describe("visibility-aware polling", () => {
  afterEach(() => vi.useRealTimers());

  function fakeDoc(hidden: boolean) {
    const t = new EventTarget() as EventTarget & { hidden: boolean; flip(h: boolean): void };
    t.hidden = hidden;
    t.flip = (h) => {
      t.hidden = h;
      t.dispatchEvent(new Event("visibilitychange"));
    };
    return t;
  }

  it("runs only while visible and runs at once on becoming visible", async () => {
    vi.useFakeTimers();
    const doc = fakeDoc(false);
    let runs = 0;
    const p = new VisibilityPoller(() => runs++, 3000, doc);
    p.start();
    await vi.advanceTimersByTimeAsync(0);
    expect(runs).toBe(1);
    await vi.advanceTimersByTimeAsync(6000);
    expect(runs).toBe(3);
    doc.flip(true);
    await vi.advanceTimersByTimeAsync(60_000);
    expect(runs).toBe(3);
    doc.flip(false);
    await vi.advanceTimersByTimeAsync(0);
    expect(runs).toBe(4);
    await vi.advanceTimersByTimeAsync(2999);
    expect(runs).toBe(4);
    await vi.advanceTimersByTimeAsync(1);
    expect(runs).toBe(5);
    p.stop();
    await vi.advanceTimersByTimeAsync(10_000);
    expect(runs).toBe(5);
  });

  it("a page that starts hidden does nothing until shown", async () => {
    vi.useFakeTimers();
    const doc = fakeDoc(true);
    let runs = 0;
    const p = new VisibilityPoller(() => runs++, 1000, doc);
    p.start();
    p.runNow();
    await vi.advanceTimersByTimeAsync(5000);
    expect(runs).toBe(0);
    p.stop();
  });
});

describe("shell-synced preference store", () => {
  function make(over: Partial<SyncedStoreOptions<Record<string, unknown>>> = {}) {
    const storage = new Map<string, string>();
    const saved: unknown[] = [];
    const doc = Object.assign(new EventTarget(), { hidden: true });
    const store = new ShellSyncedStore<Record<string, unknown>>({
      storageKey: "k",
      normalize: (raw) => normalizeDisplayPrefs(raw),
      equal: (a, b) => JSON.stringify(a) === JSON.stringify(b),
      read: (k) => storage.get(k) ?? null,
      write: (k, v) => void storage.set(k, v),
      desktop: () => true,
      cockpitWindow: false,
      load: async () => null,
      save: async (v) => void saved.push(v),
      listen: async () => () => {},
      target: new EventTarget(),
      doc,
      ...over,
    });
    return { store, storage, saved, doc };
  }

  it("keeps syncing until the last user stops", async () => {
    let subscribed = 0;
    const { store } = make({
      listen: async () => {
        subscribed++;
        return () => subscribed--;
      },
    });
    store.start();
    store.start();
    await Promise.resolve();
    expect(subscribed).toBe(1);
    store.stop();
    await new Promise((r) => setTimeout(r, 0));
    expect(subscribed).toBe(1);
    store.stop();
    await new Promise((r) => setTimeout(r, 0));
    expect(subscribed).toBe(0);
  });

  it("adopts and stores the shell's copy", async () => {
    const { store, storage } = make({ load: async () => ({ showRPM: false }) });
    await store.sync();
    expect(store.getSnapshot().showVelocity).toBe(false);
    expect(JSON.parse(storage.get("k")!).showRPM).toBe(false);
  });

  it("with no stored copy a main window saves its own, a cockpit window takes the event payload", async () => {
    const main = make();
    await main.store.sync();
    expect(main.saved).toHaveLength(1);
    const cockpit = make({ cockpitWindow: true });
    await cockpit.store.sync({ showSpend: false });
    expect(cockpit.saved).toHaveLength(0);
    expect(cockpit.store.getSnapshot().showSpend).toBe(false);
  });

  it("a change event reads the shell's copy only in a shown window; reads asked for meanwhile fold into one", async () => {
    let emit: (p: Record<string, unknown>) => void = () => {};
    let reads = 0;
    let release: () => void = () => {};
    const { store, doc } = make({
      listen: async (h) => {
        emit = h;
        return () => {};
      },
      load: () => {
        reads++;
        return new Promise((r) => (release = () => r({ showRPM: false })));
      },
    });
    store.start();
    await Promise.resolve();
    emit({});
    expect(reads).toBe(0);
    doc.hidden = false;
    emit({});
    emit({});
    void store.sync();
    expect(reads).toBe(1);
    release();
    await new Promise((r) => setTimeout(r, 0));
    expect(reads).toBe(2);
    release();
    await new Promise((r) => setTimeout(r, 0));
    expect(reads).toBe(2);
    expect(store.getSnapshot().showRPM).toBe(false);
    store.stop();
  });

  it("a failed read falls back to the event payload; updates are normalised and saved", async () => {
    const { store, saved } = make({ load: async () => Promise.reject(new Error("x")) });
    await store.sync({ showTPM: false });
    expect(store.getSnapshot().showTPM).toBe(false);
    store.update({ ...store.getSnapshot(), showLatency: true, junk: 1 });
    expect(saved.at(-1)).toMatchObject({ showLatency: true });
    expect(saved.at(-1)).not.toHaveProperty("junk");
  });
});

describe("demo telemetry", () => {
  const now = new Date(2026, 11, 21, 14, 30).getTime();

  it("is deterministic per mode and time and differs between modes", () => {
    expect(demoDataset("showcase", now)).toEqual(demoDataset("showcase", now));
    expect(demoDataset("sandbox", now).stats.total_cost).not.toBe(
      demoDataset("showcase", now).stats.total_cost,
    );
  });

  it("covers the month so far, agrees with itself and never claims a live link", () => {
    const d = demoDataset("showcase", now);
    expect(d.spending).toHaveLength(21);
    const sum = Math.round(d.spending.reduce((a, r) => a + r.amount, 0) * 100) / 100;
    expect(d.stats.total_cost).toBe(sum);
    expect(Object.keys(d.providers).length).toBeGreaterThanOrEqual(3);
    expect(Object.keys(d.projects).length).toBeGreaterThanOrEqual(3);
    const s = demoSnapshot("showcase", now);
    expect(s).toMatchObject({
      appMode: "showcase",
      isLive: false,
      totalSpend: sum,
      dailySpend: d.spending[20]!.amount,
    });
    expect(s.frontierStatus?.label).toBe("[DEMO]");
    expect(s.budgetLimit).toBeGreaterThan(0);
  });

  it("the runaway sandbox burns harder than the steady one", () => {
    const steady = demoSnapshot("sandbox", now, normalizeSandboxState({ preset: "steady" }));
    const runaway = demoSnapshot("sandbox", now, normalizeSandboxState({ preset: "runaway" }));
    expect(runaway.totalSpend!).toBeGreaterThan(steady.totalSpend!);
    expect(runaway.defconLevel!).toBeLessThan(steady.defconLevel!);
    expect(normalizeSandboxState({ preset: "x", budget_limit: -4, spend_multiplier: 99 })).toEqual({
      preset: "steady",
      budget_limit: 400,
      warning_limit: 300,
      budget_enforcement_enabled: true,
      spend_multiplier: 10,
    });
  });
});
