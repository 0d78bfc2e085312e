import { describe, expect, it } from "vitest";
import { forecastSource, summarize, type Plan, type SourceInput } from "../../src/runway/forecast";
import { captureSummary, confidenceNote, provenance, runwayNote } from "../../src/runway/texts";
import { demoRunway, readSandboxPlans } from "../../src/runway/demo";
import { demoDataset } from "../../src/telemetry/demo";

const NOW = Date.parse("2026-03-10T12:00:00Z");
const H = 3600000;

// Token windows chosen so that the dollar rates per hour are exact: cost per token is 1e-4.
function source(
  patch: Partial<SourceInput> = {},
  rates: [number, number, number] = [2, 2, 2],
): SourceInput {
  const perToken = 1e-4;
  return {
    provider: "openai",
    source: "api",
    provenance: "api_proxy",
    totalTokens: 400000,
    totalCost: 40,
    requests: 10,
    lastActivity: NOW - 60000,
    windows: {
      five_minutes_tokens: rates[0] / perToken / 12,
      twenty_four_hours_tokens: (rates[1] / perToken) * 24,
      seven_days_tokens: (rates[2] / perToken) * 168,
    },
    topModels: [],
    ...patch,
  };
}
const plan = (patch: Partial<Plan> = {}): Plan => ({
  configured: true,
  credit_usd: 100,
  credit_label: "",
  plan_type: "monthly",
  reset_date: null,
  source: "user_configured",
  ...patch,
});

describe("runway forecast", () => {
  it("credit 100, cost 40 at 2 $/h lasts 30 h, capped by a reset 10 h away", () => {
    const f = forecastSource(source(), plan(), NOW, "live")!;
    expect(f.remaining_usd).toBe(60);
    expect(f.runway.likely_hours).toBeCloseTo(30, 9);
    const capped = forecastSource(
      source(),
      plan({ reset_date: new Date(NOW + 10 * H).toISOString() }),
      NOW,
      "live",
    )!;
    expect(capped.runway.likely_hours).toBeCloseTo(10, 9);
    expect(capped.runway.exhaustion_date_likely).toBe(new Date(NOW + 10 * H).toISOString());
  });

  it.each([
    [plan({ plan_type: "free-tier", credit_usd: null }), [2, 2, 2], "unlimited_free_tier"],
    [plan({ credit_usd: null }), [2, 2, 2], "configure_plan"],
    [plan({ credit_usd: 30 }), [2, 2, 2], "exhausted"],
    [plan(), [0, 0, 0], "no_recent_activity"],
    [plan(), [2, 2, 2], "active"],
  ] as const)("plan %j at %j reads %s", (p, rates, status) => {
    expect(forecastSource(source({}, [...rates]), p, NOW, "live")!.runway.status).toBe(status);
  });

  it.each([
    [1.2, 1.0, "accelerating", 1.2],
    [1.1, 1.0, "steady", 1.1],
    [0.8, 1.0, "decelerating", 0.8],
    [0, 1.0, "insufficient_data", null],
  ])("24h %s vs 7d %s is %s", (day, week, direction, ratio) => {
    const f = forecastSource(source({}, [0, day, week]), plan(), NOW, "live")!;
    expect(f.pace).toEqual({ direction, ratio_24h_vs_7d: ratio });
  });

  it("a 7-day window alone is one sample, and all three hour figures agree", () => {
    const f = forecastSource(source({}, [0, 0, 2]), plan(), NOW, "live")!;
    expect(f.confidence.factors.sample_count).toBe(1);
    expect(f.confidence.explanation).toContain("single-window estimate");
    expect(f.runway.likely_hours).toBeCloseTo(30, 9);
    expect(f.runway.current_pace_hours).toBeCloseTo(30, 9);
    expect(f.runway.conservative_hours).toBeCloseTo(30, 9);
  });

  it("three hours old, stable, three samples and a full plan scores 82 HIGH", () => {
    const f = forecastSource(
      source({ lastActivity: NOW - 3 * H }),
      plan({ reset_date: "2026-04-01" }),
      NOW,
      "live",
    )!;
    expect(f.confidence).toMatchObject({ score: 82, tier: "HIGH" });
    expect(f.confidence.explanation).toBe(
      "stale telemetry · stable burn · good rate coverage · plan + reset configured",
    );
    expect(confidenceNote(f)).toBe(
      "Confidence reflects freshness, burn stability, sample depth, and plan completeness. Score 82. HIGH confidence means this forecast is well-supported.",
    );
    // With no runway to forecast, no confidence in a forecast is claimed, however good the score.
    const none = { ...f, runway: { ...f.runway, status: "configure_plan" } };
    expect(confidenceNote(none)).toBe(
      "No runway is forecast for this source, so no forecast confidence is claimed. The telemetry behind it scores 82.",
    );
  });

  it("uses the weighted, first positive and largest rate; nothing without telemetry", () => {
    const f = forecastSource(source({}, [4, 1, 1]), plan(), NOW, "sandbox")!;
    expect(f.depletion_rate_usd_per_hour.weighted).toBeCloseTo((4 * 3 + 1 * 2 + 1) / 6, 9);
    expect(f.runway.current_pace_hours).toBeCloseTo(15, 9);
    expect(f.runway.conservative_hours).toBeCloseTo(15, 9);
    expect(
      f.confidence.explanation.startsWith("demo-mode telemetry · fresh telemetry · volatile burn"),
    ).toBe(true);
    expect(
      forecastSource(source({ totalTokens: 0, totalCost: 0, requests: 0 }), plan(), NOW, "live"),
    ).toBeNull();
  });

  it("the summary names the nearest exhaustion and averages the scores", () => {
    const a = forecastSource(source(), plan(), NOW, "live")!;
    const b = forecastSource(
      source({ provider: "anthropic", lastActivity: null }),
      plan({ credit_usd: 50 }),
      NOW,
      "live",
    )!;
    expect(summarize([a, b])).toMatchObject({
      nearest_exhaustion_provider: "anthropic",
      nearest_exhaustion_hours: 5,
      aggregate_confidence_score: Math.round((a.confidence.score + b.confidence.score) / 2),
    });
    expect(summarize([])).toMatchObject({
      nearest_exhaustion_provider: null,
      aggregate_confidence: "LOW",
    });
  });
});

describe("runway texts and demo modes", () => {
  it.each([
    ["api_proxy", "[LIVE] PROXY"],
    ["user_configured", "CFG ⚙"],
    ["something_else", "EST ≈"],
  ])("provenance %s", (k, label) => expect(provenance(k).label).toBe(label));

  it("summarises capture methods and states runway notes", () => {
    expect(
      captureSummary({
        proxy_request: { stored_requests: 12 },
        polling_admin: { stored_requests: 0 },
      }),
    ).toEqual(["Proxy 12 req", "Polling 0 req"]);
    expect(runwayNote(null)).toBe(
      "No telemetry or runway context is available for this source yet.",
    );
  });

  it("sandbox plans come from page storage; showcase plans are presets whose credit the API forecast ignores", () => {
    const plans = readSandboxPlans(
      JSON.stringify({ openai: { credit_usd: 50, plan_type: "monthly" }, bad: 3 }),
    );
    expect(Object.keys(plans)).toEqual(["openai"]);
    const sandbox = demoRunway(demoDataset("sandbox", NOW), plans, NOW);
    expect(sandbox.providers.openai!.api!.remaining_usd).not.toBeNull();
    const showcase = demoRunway(demoDataset("showcase", NOW), {}, NOW);
    expect(showcase.providers.openai!.plan!.credit_usd).toBe(300);
    expect(showcase.providers.openai!.api!.runway.status).toBe("configure_plan");
  });
});
