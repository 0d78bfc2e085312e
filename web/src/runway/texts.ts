import type { SourceForecast, Tier } from "./forecast";

export const PROVENANCE: Record<string, [string, string]> = {
  api_verified: ["[LIVE] API", "Verified API/gateway telemetry for this provider."],
  api_proxy: [
    "[LIVE] PROXY",
    "Live API telemetry captured from requests routed through Tarn's local proxy.",
  ],
  api_polling: [
    "[LIVE] POLL",
    "Live API telemetry captured from provider-polled admin usage endpoints.",
  ],
  api_assistant: [
    "[LIVE] ASSIST",
    "Live API telemetry captured from successful Tarn Assistant cloud requests.",
  ],
  api_mixed: [
    "[LIVE] MIX",
    "Live API telemetry intentionally combines proxy-captured requests, provider-polled admin usage, and any successful Tarn Assistant cloud requests.",
  ],
  api_legacy: [
    "[LIVE] LEGACY",
    "Live API telemetry exists, but some rows predate modern capture-method tagging.",
  ],
  frontier_estimated: [
    "[DOM] FRONTIER",
    "Estimated browser/DOM telemetry from tracked Frontier sessions.",
  ],
  demo_api: ["[DEMO] API", "Demo API telemetry generated in the current demo mode only."],
  demo_frontier: [
    "[DEMO] DOM",
    "Demo Frontier/browser telemetry generated in the current demo mode only.",
  ],
  demo_configured: ["[DEMO]", "Demo-only configured plan context for this mode."],
  user_configured: ["CFG ⚙", "User-configured live plan or balance context."],
};

export function provenance(key: unknown): { label: string; description: string } {
  const row = typeof key === "string" ? PROVENANCE[key] : undefined;
  const [label, description] = row ?? [
    "EST ≈",
    "Derived state from the currently available telemetry and plan context.",
  ];
  return { label, description };
}

const CAPTURE: [string, string][] = [
  ["proxy_request", "Proxy"],
  ["polling_admin", "Polling"],
  ["assistant_cloud", "Assistant"],
  ["legacy_unknown", "Legacy"],
];

export function captureSummary(methods: unknown): string[] {
  if (typeof methods !== "object" || methods === null) return [];
  const m = methods as Record<string, { stored_requests?: unknown }>;
  return CAPTURE.filter(([k]) => typeof m[k]?.stored_requests === "number").map(
    ([k, name]) => `${name} ${m[k]!.stored_requests as number} req`,
  );
}

const TIER_WORDS: Record<Tier, string> = {
  HIGH: "well-supported",
  MEDIUM: "usable with some uncertainty",
  LOW: "thinly supported and should be treated cautiously",
};

/** Whether the source has a runway forecast at all; a confidence tier speaks only of one. */
export const forecastable = (f: SourceForecast) => f.runway.status === "active";

export function confidenceNote(f: SourceForecast): string {
  if (!forecastable(f))
    return `No runway is forecast for this source, so no forecast confidence is claimed. The telemetry behind it scores ${f.confidence.score}.`;
  return `Confidence reflects freshness, burn stability, sample depth, and plan completeness. Score ${f.confidence.score}. ${f.confidence.tier} confidence means this forecast is ${TIER_WORDS[f.confidence.tier]}.`;
}

const RUNWAY_NOTES: Record<string, string> = {
  configure_plan: "Add plan balance and reset context before runway can be forecast.",
  no_recent_activity:
    "Telemetry exists, but there is not enough recent burn to project depletion yet.",
  cost_incomplete:
    "Some monitored spend has no knowable cost, so the remaining balance and runway cannot be forecast.",
  exhausted: "Configured balance for this source is already at or below zero.",
  unlimited_free_tier: "This source is treated as free-tier without an enforced balance cap.",
  active: "Confidence-aware likely runway forecast for this source.",
};

export function runwayNote(f: SourceForecast | null | undefined): string {
  if (!f) return "No telemetry or runway context is available for this source yet.";
  return RUNWAY_NOTES[f.runway.status] ?? "Runway is unavailable with the current source data.";
}

export function paceNote(direction: string): string {
  switch (direction) {
    case "accelerating":
      return "Recent burn is running above the 7-day baseline, so depletion pressure is increasing.";
    case "decelerating":
      return "Recent burn is running below the 7-day baseline, so depletion pressure is easing.";
    case "steady":
      return "Recent burn is tracking close to the 7-day baseline.";
    default:
      return "Pace compares recent burn against the 7-day baseline. There is not enough signal yet to classify direction.";
  }
}

export const HEADERS: Record<string, string> = {
  live: "LIVE RUNWAY · CONFIDENCE-AWARE · NO LEGACY FALLBACKS",
  showcase: "SHOWCASE RUNWAY · DEMO ◆ · READ-ONLY PLANS",
  sandbox: "SANDBOX RUNWAY · DEMO ◆ · LOCAL CONFIG ONLY",
};

export const EMPTY_STATES: Record<string, string> = {
  live: "NO LIVE TOKEN INTELLIGENCE YET",
  showcase: "NO SHOWCASE TOKEN INTELLIGENCE YET",
  sandbox: "SANDBOX STARTS EMPTY",
};

export function hoursText(h: number | null | undefined): string {
  if (typeof h !== "number" || !Number.isFinite(h)) return "--";
  if (h < 1) return `${Math.round(h * 60)}m`;
  if (h < 48) return `${h.toFixed(1)}h`;
  return `${(h / 24).toFixed(1)}d`;
}
