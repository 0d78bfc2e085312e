import { describe, expect, it } from "vitest";
import {
  TriggerGate,
  contextPressure,
  defaultPrefs,
  effectiveScope,
  newPressureMemory,
  normalizePrefs,
  pinRequest,
  readinessFor,
  scopeHeader,
  triggerForKey,
  windowSize,
  type GhostPrefs,
} from "../../src/ghost/model";
import { pageProjectIdentity } from "../../src/handoff/projectIdentity";
import { clearEvidence, matchEvidence, mergeEvidence } from "../../src/ghost/sourceEvidence";

const MY_APP_PAGE = {
  provider: "chatgpt",
  provider_project_path: "/g/g-p-0123456789abcdef0123-my-app/project",
};

describe("readiness thresholds", () => {
  it.each([
    [0.5, "aggressive", "HANDOFF_NOW"],
    [0.5, "balanced", "WATCH"],
    [0.795, "balanced", "HANDOFF_NOW"],
    [0.594, "balanced", "WATCH"],
    [0.6, "balanced", "HANDOFF_SOON"],
    [0.1, "balanced", "OK"],
    [0.89, "context_dumpster", "HANDOFF_SOON"],
    [null, "balanced", "UNKNOWN"],
  ] as const)("%s with %s reads %s", (ratio, profile, state) =>
    expect(readinessFor(ratio, profile)).toBe(state),
  );
});

describe("context pressure reading", () => {
  const gauge = (id: string) => ({ monitored_page: { selected_page_id: id } });
  it.each([
    ["a ratio", { has_signal: true, page_id: "a", observed_fill_ratio: 0.82 }, "HANDOFF_NOW", 0.82],
    [
      "a band without a ratio",
      { has_signal: true, page_id: "a", band: "CONSIDER" },
      "HANDOFF_SOON",
      null,
    ],
    [
      "200k tokens and no ceiling",
      { has_signal: true, page_id: "a", estimated_tokens: 210000 },
      "HANDOFF_SOON",
      null,
    ],
    [
      "another page's reading",
      { has_signal: true, page_id: "b", observed_fill_ratio: 0.9 },
      "UNKNOWN",
      null,
    ],
    ["no reading", null, "UNKNOWN", null],
  ])("%s", (_w, pressure, state, ratio) => {
    const r = contextPressure(pressure, gauge("a"), "balanced", newPressureMemory(), 0);
    expect(r.state).toBe(state);
    expect(r.ratio).toBe(ratio);
    expect(r.dimmed).toBe(ratio === null);
  });

  it("holds the thread's highest pressure and remembers the page for 30 minutes", () => {
    const m = newPressureMemory();
    const at = (ratio: number | null, now: number) =>
      contextPressure(
        ratio === null
          ? null
          : { has_signal: true, page_id: "a", conversation_id: "c", observed_fill_ratio: ratio },
        gauge("a"),
        "balanced",
        m,
        now,
      );
    expect(at(0.7, 0).state).toBe("HANDOFF_SOON");
    expect(at(0.3, 1).state).toBe("HANDOFF_SOON");
    expect(at(0.704, 2).ratio).toBe(0.7);
    const later = at(null, 29 * 60_000);
    expect(later).toMatchObject({ state: "HANDOFF_SOON", subdued: true });
    expect(at(null, 31 * 60_000).state).toBe("UNKNOWN");
  });
});

describe("ghost scope", () => {
  const prefs = (p: Partial<GhostPrefs>): GhostPrefs => ({
    ...defaultPrefs(),
    scope: "project",
    ...p,
  });
  it("matches a ChatGPT project route slug to a configured project", () => {
    const id = pageProjectIdentity(["Other", "My App"], MY_APP_PAGE);
    expect(id).toMatchObject({
      state: "known",
      label: "My App",
      source: "configured_project_mapping",
    });
    const scope = effectiveScope(
      prefs({ projectScopeMode: "auto" }),
      ["Other", "My App"],
      MY_APP_PAGE,
    );
    expect(scopeHeader(scope, "live", id)).toMatchObject({ token: "MATCHED", name: "My App" });
  });

  it.each([
    [
      "unmatched slug",
      [],
      MY_APP_PAGE,
      { state: "known", label: "My App", source: "provider_project_slug" },
    ],
    [
      "safe provider name",
      [],
      { provider_project_id: "g-p-zz", provider_project_name: "Side Quest" },
      { source: "provider_project_metadata" },
    ],
    [
      "unsafe name",
      [],
      { provider_project_id: "g-p-zz", provider_project_name: "<script>" },
      { state: "unknown", label: "UNKNOWN" },
    ],
    [
      "no project",
      ["My App"],
      { provider: "chatgpt", path_head: "/c/abc" },
      { state: "none", source: "none" },
    ],
  ])("page identity with %s", (_w, projects, page, expected) => {
    expect(pageProjectIdentity(projects, page)).toMatchObject(expected);
  });

  it.each([
    [
      "manual project that is gone",
      { projectScopeMode: "manual", projectName: "Gone" } as const,
      "OVERVIEW",
      "Gone is not a project in LIVE, so Ghost shows Overview.",
    ],
    [
      "auto without a match",
      { projectScopeMode: "auto" } as const,
      "OVERVIEW",
      "AUTO found no grounded provider project match",
    ],
    ["none", { projectScopeMode: "none" } as const, "NO PROJECT", "No Project: only LIVE records"],
    [
      "all",
      { projectScopeMode: "all" } as const,
      "ALL PROJECTS",
      "All Projects: every LIVE project",
    ],
  ])("%s", (_w, p, name, sentence) => {
    const h = scopeHeader(effectiveScope(prefs(p), ["Kept"], null), "live", null);
    expect(h.name).toBe(name);
    expect(h.title).toContain(sentence);
  });
});

describe("ghost preferences", () => {
  it("cuts long line lists, upgrades the legacy default and reads the old key", () => {
    const seven = ["spend", "today", "budget", "rpm", "latency", "apiCost", "requests"];
    expect(normalizePrefs({ overviewLines: seven }, "live").overviewLines).toEqual(
      seven.slice(0, 5),
    );
    expect(
      normalizePrefs(
        { visibleLines: ["spend", "today", "budget", "defcon", "ctxPressure"] },
        "live",
      ).overviewLines,
    ).toEqual(["spend", "today", "budget", "sharedModel", "ctxPressure"]);
  });

  it("ignores a scope saved in another mode", () => {
    const saved = {
      scope: "project",
      projectScopeMode: "manual",
      projectName: "X",
      scopeAppMode: "sandbox",
      quietGhost: true,
    };
    expect(normalizePrefs(saved, "live")).toMatchObject({
      scope: "overview",
      projectName: null,
      quietGhost: true,
    });
    expect(normalizePrefs(saved, "sandbox")).toMatchObject({ scope: "project", projectName: "X" });
  });

  it.each([
    [false, null, 260, 180],
    [true, null, 204, 136],
    [false, 2, 260, 280],
    [true, 1, 204, 198],
  ])("compact %s with %s agent rows is %s × %s", (compact, rows, width, height) =>
    expect(windowSize(compact, rows)).toEqual({ width, height }),
  );
});

describe("triggers", () => {
  it("runs two triggers of the same kind 300 ms apart once, other kinds independently", () => {
    const g = new TriggerGate();
    expect([
      g.accept("askThread", 0),
      g.accept("askThread", 300),
      g.accept("copyOpen", 310),
      g.accept("askThread", 800),
    ]).toEqual([true, false, true, true]);
  });

  const key = (k: string, o: Partial<KeyboardEvent> = {}) => ({
    key: k,
    ctrlKey: true,
    shiftKey: true,
    altKey: false,
    metaKey: false,
    repeat: false,
    ...o,
  });
  it.each([
    [key("C"), false, "askThread"],
    [key("v"), false, "copyOpen"],
    [key("P"), false, "togglePin"],
    [key("C", { repeat: true }), false, null],
    [key("C", { metaKey: true }), false, null],
    [key("C", { shiftKey: false }), false, null],
    [key("C", { ctrlKey: false, altKey: true }), true, "askThread"],
    [key("C"), true, null],
  ])("%j on windows=%s gives %s", (e, win, kind) => expect(triggerForKey(e, win)).toBe(kind));
});

describe("pinning", () => {
  it.each([
    [{ state: "AMBIGUOUS", selected_page_id: "a" }, null],
    [{ state: "STALE", selected_page_id: "a" }, null],
    [
      { state: "SELECTED", selected_page_id: "a" },
      { mode: "live", action: "pin_current", page_id: "a" },
    ],
    [
      { state: "PINNED_STALE", selected_page_id: "a", pinned: true },
      { mode: "live", action: "unpin", page_id: "a" },
    ],
    [{}, null],
  ])("%j sends %j", (page, body) => expect(pinRequest(page, "live")).toEqual(body));
});

describe("source evidence", () => {
  const now = new Date("2026-12-21T12:00:00Z");
  const exportFile = [
    { id: "other", title: "Other", mapping: {} },
    {
      id: "abc123",
      title: "Plan",
      mapping: { a: { message: { id: "1" } }, b: { message: null }, c: { message: { id: "2" } } },
    },
  ];
  it.each([
    [
      "the matching conversation",
      exportFile,
      "abc123",
      { ok: true, record: { conversation_id: "abc123", title: "Plan", message_count: 2 } },
    ],
    ["another thread", exportFile, "zzz", { ok: false, message: "SOURCE EVIDENCE MISMATCH" }],
    ["no monitored thread", exportFile, null, { ok: false, message: "SOURCE EVIDENCE MISMATCH" }],
    ["a wrapped export", { conversations: exportFile }, "abc123", { ok: true }],
    ["not an export", [1, 2], "abc123", { ok: false, message: "INVALID SOURCE EVIDENCE" }],
    ["a string", "x", "abc123", { ok: false, message: "INVALID SOURCE EVIDENCE" }],
  ])("%s", (_w, file, conv, expected) =>
    expect(matchEvidence(file, conv, "/tmp/e.json", now)).toMatchObject(expected),
  );

  it("merges and clears per conversation, keeping the rest of the store", () => {
    const r = matchEvidence(exportFile, "abc123", "/tmp/e.json", now);
    if (!r.ok) throw new Error("expected a match");
    const merged = mergeEvidence(
      { version: 1, records: { keep: { conversation_id: "keep" } }, extra: true },
      r.record,
    );
    expect(Object.keys(merged.records as object)).toEqual(["keep", "abc123"]);
    expect(clearEvidence(merged, "abc123")).toEqual({
      version: 1,
      records: { keep: { conversation_id: "keep" } },
      extra: true,
    });
    expect(mergeEvidence("x", r.record)).toMatchObject({
      version: 1,
      records: { abc123: r.record },
    });
  });
});

describe("ghost lines", async () => {
  const { lineValue } = await import("../../src/ghost/lines");
  const { initialSnapshot } = await import("../../src/telemetry/telemetry");
  const ctx = (patch: Record<string, unknown>) => ({
    snapshot: { ...initialSnapshot(), ...patch },
    scope: { kind: "global" } as never,
    page: {},
    reading: {} as never,
    now: 0,
  });
  it.each([
    ["spend", { totalSpend: 12.5, totalSpendPartial: true }, "≥$12.50"],
    ["today", { dailySpend: 3, dailySpendPartial: true }, "≥$3.00"],
    ["apiCost", { totalSpend: 12.5, totalSpendPartial: true }, "≥$12.50"],
    ["budget", { budgetLimit: 100, budgetSpend: 40, budgetSpendPartial: true }, "≤$60.00"],
    ["defcon", { defconLevel: null }, "--"],
  ] as const)("%s keeps what is only a floor or unknown", (id, patch, text) => {
    expect(lineValue(id, ctx(patch))).toBe(text);
  });
});
