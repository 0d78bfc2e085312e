import { describe, expect, it } from "vitest";
import { choiceFromPrefs, computeReading, prefsToSave, type HaloInput, type OptionId } from "../../src/halo/gauges";
import { arcPath, glowLevel, point, railAlpha, RINGS, stepRatio } from "../../src/halo/geometry";
import { labelMode, showsMenu } from "../../src/halo/sizing";
import { contextReading } from "../../src/halo/contextReading";

import { armedLive } from "./haloInput";
const at = (patch: Partial<HaloInput>): HaloInput => ({ ...armedLive, ...patch });

describe("HALO gates and option rules", () => {
  it.each<[string, OptionId, Partial<HaloInput>, string, string, string | null]>([
    ["before the first poll", "budgetPressure", { isLive: false, polled: false }, "connecting", "SYNC", "CONNECTING"],
    ["before the first poll (defcon)", "defcon", { isLive: false, polled: false }, "connecting", "SYNC", "CONNECTING"],
    ["sync error", "budgetUsed", { syncError: "down", isLive: false }, "offline", "OFFLINE", "BACKEND UNREACHABLE"],
    ["poll done, no live answer", "defcon", { isLive: false, polled: true }, "offline", "OFFLINE", "BACKEND UNREACHABLE"],
    ["enforcement off", "budgetPressure", { enforcement: false }, "standby", "STANDBY", "ENFORCEMENT OFF"],
    ["enforcement off (project)", "projectSpend", { enforcement: false }, "standby", "STANDBY", "ENFORCEMENT OFF"],
    ["enforcement off keeps defcon", "defcon", { enforcement: false, defconLevel: 2 }, "armed", "D2", "ELEVATED"],
    ["no positive limit", "budgetRemaining", { budgetLimit: 0 }, "standby", "STANDBY", "NO LIMIT"],
    ["unknown spend", "budgetPressure", { budgetSpend: null }, "unavailable", "—", "SPEND UNKNOWN"],
    ["no project data", "projectPressure", { projectSpend: null }, "unavailable", "—", "NO PROJECT DATA"],
    ["pressure", "budgetPressure", {}, "armed", "40.0%", null],
    ["partial pressure is a floor", "budgetPressure", { budgetSpendPartial: true }, "armed", "≥40.0%", null],
    ["remaining", "budgetRemaining", {}, "armed", "$60.00", "REMAINING"],
    ["used", "budgetUsed", {}, "armed", "$40.00", "USED"],
    ["project pressure", "projectPressure", {}, "armed", "25.0%", null],
    ["project remaining", "projectRemaining", { projectSpend: 130 }, "armed", "$0.00", "REMAINING"],
    ["project spend", "projectSpend", {}, "armed", "$25.00", "SPENT"],
    ["defcon 2.6 reads D3", "defcon", { defconLevel: 2.6 }, "armed", "D3", "GUARDED"],
    ["unknown burn rate is no posture", "defcon", { defconLevel: null }, "unavailable", "—", "POSTURE UNKNOWN"],
    ["sandbox context is simulated", "contextPressure", { liveMode: false }, "sim", "SIM", "LIVE ONLY"],
    ["no context signal", "contextPressure", {}, "unavailable", "—", "NO CONTEXT SIGNAL"],
  ])("%s", (_, option, patch, kind, display, sub) => {
    const r = computeReading(option, at(patch));
    expect([r.kind, r.display]).toEqual([kind, display]);
    if (sub !== null) expect(r.subLabel).toBe(sub);
  });

  it("grades ratios and tones", () => {
    expect(computeReading("defcon", at({ defconLevel: 2.6 })).ratio).toBe(0.5);
    expect(computeReading("budgetPressure", at({ budgetSpend: 85 })).tone).toBe("#FCD34D");
    expect(computeReading("budgetPressure", at({ budgetSpend: 120 })).ratio).toBe(1);
    expect(computeReading("budgetRemaining", at({ budgetSpend: 60 })).tone).toBe("#6EE7B7");
    expect(computeReading("budgetPressure", at({ budgetSpend: 60 })).tone).toBe("#FBBF24");
  });

  it("demo modes skip the live gate but keep the budget gate", () => {
    expect(computeReading("defcon", at({ liveMode: false, isLive: false, polled: false })).display).toBe("D5");
    expect(computeReading("budgetUsed", at({ liveMode: false, isLive: false, enforcement: false })).subLabel).toBe("ENFORCEMENT OFF");
  });

  it("reads context pressure from the best evidence", () => {
    const r = computeReading(
      "contextPressure",
      at({ frontierContextPressure: { has_signal: true, estimated_tokens: 90_000, context_limit: 100_000 }, contextGauge: { monitored_page: { stale: true } } }),
    );
    expect([r.display, r.subLabel, r.tone]).toEqual(["90%", "NOW · STALE", "#F87171"]);
    expect(contextReading({ band: "CONSIDER" }, null).state).toBe("HANDOFF_SOON");
    expect(contextReading({ observed_fill_ratio: 0.795 }, null).state).toBe("HANDOFF_NOW");
    expect(contextReading({ page_id: "a", observed_fill_ratio: 0.5 }, { page_id: "b" }).state).toBe("UNKNOWN");
  });
});

describe("HALO saved choice", () => {
  it.each([
    ["nothing stored", null, 1, ["budgetPressure", "projectPressure", "defcon"]],
    ["only unknown options", { gauges: [{ option: "nope" }], gaugeCount: 2 }, 1, ["budgetPressure", "projectPressure", "defcon"]],
    ["count above three", { gaugeCount: 7, gauges: [{ family: "system", option: "defcon" }] }, 3, ["defcon", "projectPressure", "defcon"]],
    ["family derived from the option", { gaugeCount: 2, gauges: [{ option: "budgetUsed" }, { option: "contextPressure" }] }, 2, ["budgetUsed", "contextPressure", "defcon"]],
    ["legacy binding", { gaugeBinding: "projectSpend", gaugeCount: 3 }, 1, ["projectSpend", "projectPressure", "defcon"]],
    ["legacy unknown binding", { gaugeBinding: "x" }, 1, ["budgetPressure", "projectPressure", "defcon"]],
  ])("%s", (_, prefs, count, options) => {
    const c = choiceFromPrefs(prefs);
    expect(c.gaugeCount).toBe(count);
    expect(c.gauges.map((g) => g.option)).toEqual(options);
  });

  it("saves only the count and the three slots", () => {
    const saved = prefsToSave(choiceFromPrefs({ gauges: [{ option: "budgetUsed" }], gaugeCount: 2, x: 1, y: 2 }));
    expect(Object.keys(saved)).toEqual(["gaugeCount", "gauges"]);
    expect(saved.gauges[0]).toEqual({ family: "global", option: "budgetUsed" });
    expect(saved.gauges).toHaveLength(3);
  });
});

describe("HALO drawing and size rules", () => {
  it("moves 8% per frame and snaps within 0.002", () => {
    expect(stepRatio(0, 1)).toBeCloseTo(0.08);
    expect(stepRatio(0.999, 1)).toBe(1);
    expect(stepRatio(0.5, 0.5015)).toBe(0.5015);
    let v = 0;
    let frames = 0;
    while (v !== 1 && frames < 1000) [v, frames] = [stepRatio(v, 1), frames + 1];
    expect(frames).toBeLessThan(100);
  });

  it("draws clockwise from twelve o'clock over 240 degrees", () => {
    const [x, y] = point(98, 90);
    expect([x, y].map((n) => Math.round(n))).toEqual([218, 120]);
    expect(arcPath(98, 150, 390)).toMatch(/ A 98 98 0 1 1 /);
    expect(arcPath(98, 150, 200)).toMatch(/ A 98 98 0 0 1 /);
    expect(glowLevel(0)).toBeCloseTo(0.15);
    expect(railAlpha(RINGS[0]!, "standby")).toBeCloseTo(0.1805);
    expect(railAlpha(RINGS[0]!, "unavailable")).toBeCloseTo(0.05225);
  });

  it.each([
    [240, "full", true],
    [140, "full", true],
    [120, "compact", true],
    [110, "compact", true],
    [100, "none", true],
    [90, "none", false],
  ])("a %ipx window: labels %s, menu %s", (side, labels, menu) => {
    expect(labelMode(side)).toBe(labels);
    expect(showsMenu(side)).toBe(menu);
  });
});
