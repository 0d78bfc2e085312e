import { describe, expect, it } from "vitest";
import { parseTime, readingFrom, windowState, tierConfidence, type AgentReading } from "../../src/agents/usage";
import { applyMonotonic, demoReadings, mergeClaude, nextReset, resolveUsage } from "../../src/agents/usageMemory";
import { tierCell } from "../../src/agents/stripModel";
import { countdownText, intervalText, relativeAge } from "../../src/agents/timeText";

const NOW = 1_800_000_000_000;
const min = 60_000;
const codex = (capturedAgoMs: number, extra: Record<string, unknown> = {}) => ({
  status: "ok",
  source_class: "codex_session_log",
  captured_at: NOW - capturedAgoMs,
  primary: { used_percent: 30, window_minutes: 300, resets_at: (NOW + 60 * min) / 1000 },
  secondary: { used_percent: 10, window_minutes: 10080, resets_at: (NOW + 3000 * min) / 1000 },
  ...extra,
});
const claude = (w: Record<string, unknown>, extra: Record<string, unknown> = {}) => ({
  status: "ok",
  source_class: "claude_local_snapshot",
  five_hour: { used_percent: 40, resets_at: (NOW + 60 * min) / 1000, ...w },
  ...extra,
});

describe("usage readings", () => {
  it.each([
    [1_700_000_000, 1_700_000_000_000],
    ["1700000000", 1_700_000_000_000],
    [1_700_000_000_123, 1_700_000_000_123],
    ["2026-01-10T14:20:00Z", Date.parse("2026-01-10T14:20:00+00:00")],
    ["soon", null],
    [null, null],
    [-5, null],
  ])("time %j", (input, ms) => {
    expect(parseTime(input)).toBe(ms);
  });

  it.each<[string, unknown, "codex" | "claude-code", string, string]>([
    ["codex captured 5 h ago is live (6 h window)", codex(300 * min), "codex", "live", "Connected"],
    ["codex account limits go stale after 5 min", codex(6 * min, { source_class: "codex_account_rate_limits" }), "codex", "last-known", "Stale"],
    ["codex without capture time", codex(0, { captured_at: null }), "codex", "last-known", "Unknown"],
    ["claude captured 6 min ago is last-known", claude({ captured_at: NOW - 6 * min }), "claude-code", "last-known", "Stale"],
    ["claude captured just now", claude({ captured_at: NOW - min }), "claude-code", "live", "Local Snapshot"],
    ["claude pushed has no capture time", claude({ captured_at: NOW }, { source_class: "claude_statusline_push", source_seen_at: NOW }), "claude-code", "last-known", "Stale"],
    ["capture far in the future", codex(-10 * min), "codex", "last-known", "Stale"],
    ["not available", { status: "unavailable", reason: "x" }, "codex", "none", "Unavailable"],
    ["no windows", { status: "ok", captured_at: NOW }, "codex", "none", "Unknown"],
  ])("%s", (_, entry, provider, confidence, status) => {
    const r = readingFrom(provider, entry, NOW);
    expect([r.sessionConfidence, r.telemetryStatus]).toEqual([confidence, status]);
  });

  it("a reset 100 s ago is still valid, 130 s ago rolled", () => {
    const w = (ago: number) => ({ usedPercent: 1, windowMinutes: 300, resetAtMs: NOW - ago, resetProjected: false, exhausted: false, capturedAtMs: NOW - 600_000, sourceClass: null });
    expect(windowState(w(100_000), NOW)).toBe("valid");
    expect(windowState(w(130_000), NOW)).toBe("rolled");
    expect(tierConfidence(w(130_000), NOW, 300_000, false, NOW)).toBe("rolled");
  });

  it("pushed windows keep no capture time; the source-seen time marks the source live", () => {
    const r = readingFrom("claude-code", claude({}, { source_class: "claude_statusline_push", source_seen_at: NOW - 1000, captured_at: NOW }), NOW);
    expect(r.session?.capturedAtMs).toBeNull();
    expect(r.sourceLive).toBe(true);
    expect(r.semantics).toBe("used");
  });
});

describe("memory and merge", () => {
  it("shows the remembered reading as retained (never live) when the source stops", () => {
    const first = resolveUsage({ codex: codex(min) }, {}, NOW);
    expect(first.readings.codex.sessionConfidence).toBe("live");
    const later = resolveUsage({}, first.remember, NOW + min);
    expect(later.readings.codex.sourceRetained).toBe(true);
    expect(later.readings.codex.sessionConfidence).toBe("last-known");
    expect(later.readings["claude-code"].telemetryStatus).toBe("Unavailable");
  });

  it.each<[string, Record<string, unknown>, Record<string, unknown> | null, number]>([
    ["answer lacks a window whose remembered reset is ahead", { five_hour: undefined, seven_day: { used_percent: 5 } }, { five_hour: { used_percent: 33, resets_at: (NOW + min) / 1000 } }, 33],
    ["later reset wins", { five_hour: { used_percent: 2, resets_at: (NOW + 300 * min) / 1000 } }, { five_hour: { used_percent: 90, resets_at: (NOW + 10 * min) / 1000 } }, 2],
    ["same reset, higher use wins", { five_hour: { used_percent: 35, resets_at: 1_800_003_600 } }, { five_hour: { used_percent: 40, resets_at: 1_800_003_620 } }, 40],
    ["nothing remembered", { five_hour: { used_percent: 7 } }, null, 7],
  ])("claude merge: %s", (_, answer, remembered, used) => {
    const merged = mergeClaude({ status: "ok", ...answer }, remembered && { status: "ok", ...remembered }, NOW);
    expect((merged.five_hour as { used_percent: number }).used_percent).toBe(used);
  });

  it("never shows less use within one reset time (but Codex readings pass through)", () => {
    const at = (pct: number) => readingFrom("claude-code", claude({ used_percent: pct, captured_at: NOW }), NOW);
    let shown = {};
    let out: AgentReading;
    ({ shown } = applyMonotonic(at(40), shown));
    ({ reading: out, shown } = applyMonotonic(at(35), shown));
    expect(out.session?.usedPercent).toBe(40);
    ({ reading: out } = applyMonotonic(at(100), shown));
    expect(out.session?.exhausted).toBe(true);
    const c = readingFrom("codex", codex(min), NOW);
    expect(applyMonotonic(c, { "codex:session": { ...c.session!, usedPercent: 99 } }).reading.session?.usedPercent).toBe(30);
  });

  it("next reset: earliest observed future reset; a tie goes to live, then Codex", () => {
    const c = readingFrom("codex", codex(min), NOW);
    const k = readingFrom("claude-code", claude({ captured_at: NOW - min }), NOW);
    expect(nextReset([k, c], "session", NOW)?.provider).toBe("codex");
    const projected = readingFrom("codex", codex(min, { primary: { used_percent: 1, window_minutes: 300, resets_at: (NOW + min) / 1000, reset_projected: true } }), NOW);
    expect(nextReset([projected, k], "session", NOW)?.provider).toBe("claude-code");
    expect(nextReset([], "weekly", NOW)).toBeNull();
  });
});

describe("strip cells and texts", () => {
  it("labels each state and keeps unknown as dashes", () => {
    const live = readingFrom("codex", codex(min), NOW);
    expect(tierCell(live, "session", NOW, false)).toMatchObject({ state: "grounded", value: "70% left", reset: "1h 00m" });
    const retained = resolveUsage({}, { codex: codex(min) }, NOW).readings.codex;
    expect(tierCell(retained, "session", NOW, false).value).toBe("last 70% left");
    const rolled = resolveUsage({}, { codex: codex(min) }, NOW + 70 * min).readings.codex;
    expect(tierCell(rolled, "session", NOW + 70 * min, false)).toMatchObject({ state: "rolled", value: "reset passed · was 70% left" });
    const none = readingFrom("claude-code", { status: "unavailable" }, NOW);
    expect(tierCell(none, "weekly", NOW, false)).toMatchObject({ state: "idle", value: "--" });
    const demo = demoReadings(NOW);
    expect(demo.codex.telemetryStatus).toBe("Demo");
    expect(demo["claude-code"].sourceClass).toBe("demo_synthetic");
  });

  it.each([
    [0, "Ready"],
    [59, "59s"],
    [61, "1m 01s"],
    [3661, "1h 01m"],
    [90061, "1d 01h"],
  ])("countdown %is", (s, text) => expect(countdownText(s)).toBe(text));

  it("interval and age texts", () => {
    expect([intervalText(18000), intervalText(604800), intervalText(90000), intervalText(5400), intervalText(300)]).toEqual(["5h", "7d", "1d 1h", "1h 30m", "5m"]);
    expect([relativeAge(null, NOW), relativeAge(NOW - 10_000, NOW), relativeAge(NOW - 5 * min, NOW), relativeAge(NOW - 47 * 60 * min, NOW), relativeAge(NOW - 72 * 60 * min, NOW)]).toEqual(["unknown", "just now", "5m ago", "47h ago", "3d ago"]);
  });
});
