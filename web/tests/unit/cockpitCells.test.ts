import { describe, expect, it } from "vitest";
import { defaultDisplayPrefs, normalizeDisplayPrefs } from "../../src/telemetry/displayPrefs";
import { initialSnapshot, type TelemetrySnapshot } from "../../src/telemetry/telemetry";
import { dedupe, fullCockpitSize, miniCockpitWidth, planCells, sizeChanged, type CellValue, type MiniContent } from "../../src/cockpitPage/cells";
import { cellValues, compactCount, frontierShort, latencyText, narrative, syncLabel, alertLight } from "../../src/cockpitPage/values";
import { deriveProjectView, GLOBAL_SCOPE } from "../../src/telemetry/projectScope";

const prefs = (patch: Record<string, unknown> = {}) => normalizeDisplayPrefs({ ...patch }) as Record<string, unknown>;
const rendered = (surface: "mini" | "full" | "strip" | "hud", p: Record<string, unknown>, form?: string) =>
  planCells(surface, p, form).filter((c) => c.status === "rendered" || c.status === "required").map((c) => c.def.id);

describe("cell planning", () => {
  it("uses each surface's defaults and order", () => {
    expect(rendered("full", prefs())).toEqual([
      "CurrentModel", "Spend", "Defcon", "LatestCallCost", "Requests", "Runway", "RPM", "TPM", "ApiActiveModel", "FrontierActiveModel",
    ]);
    expect(rendered("mini", prefs())).toEqual(["CurrentModel", "Spend", "ProjectSpend"]);
    expect(rendered("strip", prefs())).toEqual(["CurrentModel", "Spend", "Velocity", "ProjectSpend", "Defcon"]);
    expect(rendered("hud", prefs())).toEqual(["CurrentModel", "SourceBadge", "Spend", "ProjectSpend", "Defcon", "Requests", "LatestCallCost"]);
  });

  it.each<[string, Record<string, unknown>, string, boolean]>([
    ["a per-surface key wins over the shared key", { showSpend: false, showSpend__full: true }, "Spend", true],
    ["a shared false deselects", { showDefcon: false }, "Defcon", false],
    ["a shared true equal to its default keeps the surface default", { showRPM: true }, "RPM", true],
    ["a shared true away from its default selects", { showLatency: true }, "Latency", true],
    ["a per-surface false deselects", { showRunway__full: false }, "Runway", false],
  ])("%s", (_, patch, cell, shown) => {
    expect(rendered("full", prefs(patch)).includes(cell)).toBe(shown);
  });

  it("marks cells past the mini maximum as overflow and the rest as full", () => {
    const eight = ["showSpend", "showLatestCallCost", "showProjectSpend", "showRPM", "showTPM", "showLatency", "showDefcon", "showSyncStatus"];
    const p = prefs({ showCurrentModel__mini: false, ...Object.fromEntries(eight.map((k) => [`${k}__mini`, true])) });
    const plan = planCells("mini", p);
    expect(plan.filter((c) => c.status === "rendered").length).toBe(6);
    expect(plan.filter((c) => c.status === "overflow").map((c) => c.def.id)).toEqual(["SyncStatus", "Latency"]);
    expect(plan.filter((c) => c.status === "selectable")).toEqual([]);
    expect(new Set(plan.filter((c) => c.status === "full").map((c) => c.def.id))).toContain("Requests");
  });

  it("fills up to the minimum with the next cells in order", () => {
    const off = prefs({ showSpend: false, showDefcon: false, showLatestCallCost__full: false, showRequests: false, showRunway: false, showRPM: false, showTPM: false });
    expect(rendered("full", off).length - 1).toBe(6);
  });

  it("mini forms narrow the lanes; horizon shows requests, rpm and defcon until turned off", () => {
    expect(rendered("mini", prefs(), "vector")).toEqual(["CurrentModel"]);
    expect(rendered("mini", prefs(), "horizon")).toEqual(["CurrentModel", "Spend", "Defcon", "RPM"]);
    expect(rendered("mini", prefs({ showDefcon__mini: false }), "horizon")).toEqual(["CurrentModel", "Spend", "RPM", "Requests"]);
    expect(rendered("mini", prefs({ showApiActiveModel__mini: true }), "aperture")).toEqual(["CurrentModel", "Spend", "ProjectSpend", "ApiActiveModel"]);
  });
});

describe("de-duplication", () => {
  const val = (text: string, source?: string): CellValue => ({ text, known: true, source });
  it.each<[string, string[], Record<string, CellValue>, string[]]>([
    ["requests and rpm on one field render requests only", ["Spend", "Requests", "RPM", "TPM"],
      { Requests: val("12", "totalRequests"), RPM: val("12", "totalRequests") }, ["Spend", "Requests", "TPM"]],
    ["requests and rpm on their own fields both render", ["Requests", "RPM"],
      { Requests: val("12", "totalRequests"), RPM: val("12", "liveRPM") }, ["Requests", "RPM"]],
    ["unknown fields are never taken as shared", ["Requests", "RPM"], { Requests: val("12"), RPM: val("12") }, ["Requests", "RPM"]],
    ["rpm alone stays", ["RPM"], { Requests: val("3", "x"), RPM: val("3", "x") }, ["RPM"]],
    ["an explicit model hides the summary outside mini", ["CurrentModel", "ApiActiveModel"], {}, ["ApiActiveModel"]],
    ["equal spend cells render once", ["Spend", "ProjectSpend"], { Spend: val("$4.00"), ProjectSpend: val("$4.00") }, ["Spend"]],
  ])("%s", (_, ids, values, out) => {
    expect(dedupe(ids, values, "full")).toEqual(out);
  });

  it("the live requests and rpm cells read different fields, so both stay", () => {
    const v = cellValues({ ...initialSnapshot(), lastSyncMs: 1, totalRequests: 40, liveRPM: 40 }, true, deriveProjectView(GLOBAL_SCOPE, {}, "live"), 2);
    expect(dedupe(["Requests", "RPM"], v, "full")).toEqual(["Requests", "RPM"]);
    expect([v.Requests!.text, v.RPM!.text]).toEqual(["40", "40"]);
  });
});

describe("window sizes", () => {
  it.each([
    ["default", {}, { width: 690, height: 340 }],
    ["horizon", {}, { width: 920, height: 300 }],
    ["vector", { showAgentTrackerFull: true }, { width: 800, height: 396 }],
    ["prism", { enablePrismPulseRailOnly: true }, { width: 980, height: 60, placement: "topCenter" }],
    ["unknown", {}, { width: 690, height: 340 }],
  ])("full %s", (form, patch, size) => {
    expect(fullCockpitSize(form, { ...defaultDisplayPrefs(), ...patch })).toEqual(size);
  });

  it("asks again only for a change of 2 or more", () => {
    expect(sizeChanged(null, { width: 690, height: 340 })).toBe(true);
    expect(sizeChanged({ width: 690, height: 340 }, { width: 691, height: 340 })).toBe(false);
    expect(sizeChanged({ width: 690, height: 340 }, { width: 920, height: 300 })).toBe(true);
  });

  const content: MiniContent = { hero: "$12.40", model: true, metrics: 2, spendLanes: 1, activity: true, policyChip: true, alertBanner: false, scopeLabel: "GLOBAL", texts: ["12", "D5"] };
  it.each([
    ["vector", {}, 380],
    ["vector", { hero: "$123,456,789.00" }, 410],
    ["vector", { hero: "x".repeat(40) }, 420],
    ["horizon", {}, 324 + 124 + 54 + 18 + 112 + 52],
    ["horizon", { metrics: 0, model: false, policyChip: false }, 430],
    ["default", {}, 80 + 62 + 119 + 75 + 118 + 77 + 98],
    ["default", { metrics: 6, alertBanner: true }, 800],
    ["aperture", { model: false, activity: false, policyChip: false }, 560],
    ["prism", { hero: "", texts: [] }, 190],
    // A model name past 13 characters widens the bar (7.3 px a character, up to 22 in all).
    ["default", { modelText: "gpt-6" }, 80 + 62 + 119 + 75 + 118 + 77 + 98],
    ["default", { modelText: "chatgpt-4o-latest" }, 80 + 62 + 119 + 29 + 75 + 118 + 77 + 98],
    ["default", { modelText: "x".repeat(40) }, 80 + 62 + 119 + 66 + 75 + 118 + 77 + 98],
    ["horizon", { modelText: "chatgpt-4o-latest" }, 324 + 124 + 54 + 18 + 112 + 29 + 52],
  ])("mini %s %j", (form, patch, width) => {
    expect(miniCockpitWidth(form, { ...content, ...patch })).toBe(width);
  });
});

const live = (patch: Partial<TelemetrySnapshot> = {}): TelemetrySnapshot => ({
  ...initialSnapshot(),
  isLive: true,
  lastSyncMs: 100_000,
  budgetEnforcementEnabled: true,
  budgetLimit: 100,
  frontierConnected: true,
  ...patch,
});

describe("labels, narrative and values", () => {
  it.each<[string, TelemetrySnapshot, string, number, string]>([
    ["no poll yet", initialSnapshot(), "live", 0, "SYNC never"],
    ["fresh", live(), "live", 103_500, "SYNC 3s"],
    ["minutes", live(), "live", 100_000 + 9_000, "SYNC 9s"],
    ["eleven seconds", live(), "live", 111_000, "POLL BACKUP"],
    ["error", live({ syncError: "down" }), "live", 101_000, "OFFLINE"],
    ["demo", initialSnapshot(), "sandbox", 0, "READ ONLY"],
  ])("sync label: %s", (_, s, mode, now, label) => {
    expect(syncLabel(s, mode === "live", now).label).toBe(label);
  });

  it.each<[string, TelemetrySnapshot, "live" | "sandbox", number, string, string]>([
    ["waiting", initialSnapshot(), "live", 0, "SYNC WAIT", "Waiting for live telemetry"],
    ["kill switch", live({ killSwitchActive: true }), "live", 101_000, "ACTION NEEDED", "Kill switch is active"],
    ["sandbox", live(), "sandbox", 101_000, "READ ONLY", "SANDBOX demo telemetry"],
    ["error", live({ syncError: "Backend unreachable" }), "live", 101_000, "SYNC DEGRADED", "Live telemetry is offline"],
    ["stale", live(), "live", 111_000, "SYNC DEGRADED", "Live snapshot is stale"],
    ["limit", live({ currentBudgetAlert: { key: "g", level: "limit", title: "t", message: "m", dismissible: false, scope: null } }), "live", 101_000, "ACTION NEEDED", "Budget limit reached"],
    ["warning", live({ currentBudgetAlert: { key: "g", level: "warning", title: "t", message: "m", dismissible: true, scope: null } }), "live", 101_000, "WATCH", "Budget pressure is rising"],
    ["no budget", live({ budgetEnforcementEnabled: false }), "live", 101_000, "POSTURE", "No enforced budget is armed"],
    ["frontier quiet", live({ frontierConnected: false }), "live", 101_000, "POSTURE", "Live monitoring is nominal"],
    ["nominal", live(), "live", 101_000, "POSTURE", "Live operator posture is nominal"],
  ])("narrative: %s", (_, s, mode, now, eyebrow, title) => {
    const n = narrative(s, mode, now);
    expect([n.eyebrow, n.title]).toEqual([eyebrow, title]);
  });

  it("formats counts, latency, frontier states and lights", () => {
    expect([999, 1000, 1_250_000, 3_400_000_000].map(compactCount)).toEqual(["999", "1.0k", "1.3M", "3.4B"]);
    expect([latencyText(0), latencyText(412.6)]).toEqual(["--", "413 ms"]);
    expect(["[DEMO]", "FRONTIER LINK PAUSED", "FRONTIER LINK CONNECTED", "FRONTIER LINK DISCONNECTED"].map(frontierShort)).toEqual(["DEMO", "PAUSED", "ONLINE", "OFFLINE"]);
    expect([alertLight(live({ defconLevel: 2 })), alertLight(live({ defconLevel: 3 })), alertLight(live())]).toEqual(["critical", "warning", "clear"]);
    // A burn rate nobody measured is no posture: no DEFCON cell value, no D5 chip.
    const unknown = live({ defconLevel: null });
    expect(cellValues(unknown, true, { selected: null } as never, 101_000).Defcon).toEqual({ text: "--", known: false });
    expect(alertLight(unknown)).toBe("clear");
    expect(narrative(live({ defconLevel: null, killSwitchActive: true }), "live", 101_000).chips[0]).toBe("TRAFFIC HALTED D--");
  });

  it("shows unknown as a faint dash, never as zero", () => {
    const view = deriveProjectView(GLOBAL_SCOPE, {}, "live");
    const before = cellValues(initialSnapshot(), true, view, 0);
    for (const id of ["Spend", "Requests", "RPM", "Defcon", "DailySpend", "ProviderCount"]) expect([before[id]!.text, before[id]!.known, before[id]!.tone]).toEqual(["--", false, undefined]);
    const after = cellValues(live({ totalSpend: 12.5, totalSpendPartial: true, dailySpend: null }), true, view, 100_500);
    expect(after.Spend!.text).toBe("≥$12.50");
    expect(after.DailySpend!.text).toBe("--");
    expect(after.ProjectSpend!.text).toBe("--");
    expect(after.BudgetStatus!.text).toBe("Guarded");
    // The last call's cost keeps its floor mark and its own precision, as Replay shows it.
    const call = (cost: number, partial: boolean) =>
      cellValues(live({ latestCallCost: cost, latestCallCostPartial: partial, latestCallCostStatus: "available" }), true, view, 100_500).LatestCallCost!.text;
    expect([call(0.001, true), call(0.0000347, false)]).toEqual(["≥$0.0010", "$0.000035"]);
  });
});
