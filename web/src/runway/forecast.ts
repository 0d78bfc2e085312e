// How long a plan balance lasts at the current burn, with a confidence tier instead of false
// precision. The backend computes the same record for live data; the page computes it for the
// demo modes.
export interface Plan {
  configured: boolean;
  credit_usd: number | null;
  credit_label: string;
  plan_type: string;
  reset_date: string | null;
  source: string;
}

export interface Windows {
  five_minutes_tokens: number;
  twenty_four_hours_tokens: number;
  seven_days_tokens: number;
}

export interface SourceInput {
  provider: string;
  source: "api" | "frontier";
  provenance: string;
  totalTokens: number;
  totalCost: number;
  requests: number;
  lastActivity: string | number | null;
  windows: Windows;
  topModels: { model: string; tokens: number; cost: number; requests: number }[];
  captureMethods?: Record<string, { stored_requests: number }>;
}

export type Tier = "HIGH" | "MEDIUM" | "LOW";

export interface SourceForecast {
  provider: string;
  source: string;
  provenance: string;
  total_tokens: number;
  total_cost: number;
  remaining_usd: number | null;
  last_activity: string | null;
  freshness: {
    timestamp: string | null;
    status: string;
    age_minutes: number | null;
    score: number;
  };
  burn_rate_tokens_per_hour: { "5min": number; "24h": number; "7d": number };
  depletion_rate_usd_per_hour: { "5min": number; "24h": number; "7d": number; weighted: number };
  pace: { direction: string; ratio_24h_vs_7d: number | null };
  runway: {
    status: string;
    likely_hours: number | null;
    current_pace_hours: number | null;
    conservative_hours: number | null;
    exhaustion_date_likely: string | null;
    exhaustion_date_current_pace: string | null;
    exhaustion_date_conservative: string | null;
  };
  confidence: {
    tier: Tier;
    score: number;
    factors: {
      data_freshness: number;
      rate_volatility: number;
      sample_count: number;
      plan_completeness: number;
    };
    explanation: string;
  };
  top_models: SourceInput["topModels"];
  telemetry?: { capture_methods: Record<string, { stored_requests: number }> };
}

export const tierOf = (score: number): Tier =>
  score >= 72 ? "HIGH" : score >= 48 ? "MEDIUM" : "LOW";

function freshness(last: string | number | null, nowMs: number) {
  const t = typeof last === "number" ? last : typeof last === "string" ? Date.parse(last) : NaN;
  if (!Number.isFinite(t))
    return { timestamp: null, status: "none", age_minutes: null, score: 0.1 };
  const age = Math.max(0, (nowMs - t) / 60000);
  const [status, score] =
    age <= 5
      ? ["live", 1]
      : age <= 60
        ? ["recent", 0.7]
        : age <= 1440
          ? ["stale", 0.4]
          : ["cold", 0.1];
  return {
    timestamp: new Date(t).toISOString(),
    status: status as string,
    age_minutes: Math.round(age * 10) / 10,
    score: score as number,
  };
}

function volatility(rates: number[]): number {
  if (rates.length < 2) return 0;
  const mean = rates.reduce((a, b) => a + b, 0) / rates.length;
  const variance = rates.reduce((a, b) => a + (b - mean) ** 2, 0) / rates.length;
  return mean > 0 ? Math.sqrt(variance) / mean : 0;
}

const round4 = (v: number) => Math.round(v * 10000) / 10000;

export function forecastSource(
  input: SourceInput,
  plan: Plan | null,
  nowMs: number,
  mode: string,
): SourceForecast | null {
  if (!(input.totalTokens > 0) && !(input.totalCost > 0) && !(input.requests > 0)) return null;
  const tok = {
    "5min": input.windows.five_minutes_tokens * 12,
    "24h": input.windows.twenty_four_hours_tokens / 24,
    "7d": input.windows.seven_days_tokens / 168,
  };
  const perToken =
    input.totalCost > 0 && input.totalTokens > 0 ? input.totalCost / input.totalTokens : 0;
  const usd = {
    "5min": tok["5min"] * perToken,
    "24h": tok["24h"] * perToken,
    "7d": tok["7d"] * perToken,
  };
  const weights: [number, number][] = [
    [usd["5min"], 3],
    [usd["24h"], 2],
    [usd["7d"], 1],
  ];
  const positive = weights.filter(([r]) => r > 0);
  const weighted = positive.length
    ? positive.reduce((a, [r, w]) => a + r * w, 0) / positive.reduce((a, [, w]) => a + w, 0)
    : 0;
  const current = [usd["5min"], usd["24h"], usd["7d"]].find((r) => r > 0) ?? 0;
  const conservative = Math.max(usd["5min"], usd["24h"], usd["7d"]);

  const fresh = freshness(input.lastActivity, nowMs);
  const vol = volatility(positive.map(([r]) => r));
  const samples = positive.length;
  const credit =
    plan && typeof plan.credit_usd === "number" && plan.credit_usd > 0 ? plan.credit_usd : null;
  const resetMs = plan?.reset_date ? Date.parse(plan.reset_date) : NaN;
  const completeness =
    credit !== null && Number.isFinite(resetMs) ? 1 : credit !== null ? 0.5 : 0.1;
  const volScore = vol < 0.15 ? 1 : vol < 0.3 ? 0.7 : vol < 0.5 ? 0.4 : 0.2;
  const sampleScore = [0, 0.3, 0.6, 1][samples]!;
  const score = Math.min(
    100,
    Math.max(
      0,
      Math.round(fresh.score * 30 + volScore * 25 + sampleScore * 25 + completeness * 20),
    ),
  );

  const remaining = credit === null ? null : round4(credit - input.totalCost);
  let status: string;
  if (plan?.plan_type === "free-tier" && credit === null) status = "unlimited_free_tier";
  else if (credit === null) status = "configure_plan";
  else if (remaining! <= 0) status = "exhausted";
  else if (!samples) status = "no_recent_activity";
  else status = "active";

  const resetCap = Number.isFinite(resetMs) ? Math.max(0, (resetMs - nowMs) / 3600000) : null;
  const hours = (rate: number): number | null => {
    if (remaining === null) return null;
    if (remaining <= 0) return 0;
    if (!(rate > 0)) return null;
    const h = remaining / rate;
    return resetCap !== null ? Math.min(h, resetCap) : h;
  };
  const date = (h: number | null) =>
    h === null ? null : new Date(nowMs + h * 3600000).toISOString();
  const likely = hours(weighted);
  const currentHours = hours(current);
  const conservativeHours = hours(conservative);

  const ratio = tok["24h"] > 0 && tok["7d"] > 0 ? tok["24h"] / tok["7d"] : null;
  const direction =
    ratio === null
      ? "insufficient_data"
      : ratio > 1.15
        ? "accelerating"
        : ratio < 0.85
          ? "decelerating"
          : "steady";

  const parts: string[] = [];
  if (mode !== "live") parts.push("demo-mode telemetry");
  if (fresh.status === "live") parts.push("fresh telemetry");
  else if (fresh.status === "recent") parts.push("recent telemetry");
  else parts.push("stale telemetry");
  parts.push(vol < 0.15 ? "stable burn" : vol < 0.3 ? "moderate volatility" : "volatile burn");
  parts.push(
    [
      "no recent burn samples",
      "single-window estimate",
      "partial rate coverage",
      "good rate coverage",
    ][samples]!,
  );
  parts.push(
    completeness === 1
      ? "plan + reset configured"
      : completeness === 0.5
        ? "plan configured"
        : "plan missing",
  );

  const out: SourceForecast = {
    provider: input.provider,
    source: input.source,
    provenance: input.provenance,
    total_tokens: input.totalTokens,
    total_cost: input.totalCost,
    remaining_usd: remaining,
    last_activity: fresh.timestamp,
    freshness: fresh,
    burn_rate_tokens_per_hour: tok,
    depletion_rate_usd_per_hour: { ...usd, weighted },
    pace: { direction, ratio_24h_vs_7d: ratio === null ? null : round4(ratio) },
    runway: {
      status,
      likely_hours: likely,
      current_pace_hours: currentHours,
      conservative_hours: conservativeHours,
      exhaustion_date_likely: date(likely),
      exhaustion_date_current_pace: date(currentHours),
      exhaustion_date_conservative: date(conservativeHours),
    },
    confidence: {
      tier: tierOf(score),
      score,
      factors: {
        data_freshness: fresh.score,
        rate_volatility: round4(vol),
        sample_count: samples,
        plan_completeness: completeness,
      },
      explanation: parts.join(" · "),
    },
    top_models: [...input.topModels].sort((a, b) => b.tokens - a.tokens).slice(0, 3),
  };
  if (input.captureMethods) out.telemetry = { capture_methods: input.captureMethods };
  return out;
}

export interface Summary {
  nearest_exhaustion_provider: string | null;
  nearest_exhaustion_source: string | null;
  nearest_exhaustion_hours: number | null;
  nearest_exhaustion_confidence: Tier;
  aggregate_confidence: Tier;
  aggregate_confidence_score: number | null;
}

export function summarize(sources: SourceForecast[]): Summary {
  const withHours = sources.filter((s) => typeof s.runway.likely_hours === "number");
  const nearest = withHours.sort((a, b) => a.runway.likely_hours! - b.runway.likely_hours!)[0];
  const score = sources.length
    ? Math.round(sources.reduce((a, s) => a + s.confidence.score, 0) / sources.length)
    : null;
  return {
    nearest_exhaustion_provider: nearest?.provider ?? null,
    nearest_exhaustion_source: nearest?.source ?? null,
    nearest_exhaustion_hours: nearest?.runway.likely_hours ?? null,
    nearest_exhaustion_confidence: nearest?.confidence.tier ?? "LOW",
    aggregate_confidence: score === null ? "LOW" : tierOf(score),
    aggregate_confidence_score: score,
  };
}
