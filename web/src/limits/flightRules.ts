// What the proxy does with a live request that would cross an active limit.
export type ActionMode = "observe" | "block" | "reroute_same_provider_model";

export interface FlightRules {
  action_mode: ActionMode;
  observe_override: boolean;
  fallback_model: string;
  provider_fallback_models: Record<string, string>;
}

const MODES: ActionMode[] = ["observe", "block", "reroute_same_provider_model"];

export const MODE_LABELS: Record<ActionMode, string> = {
  observe: "OBSERVE",
  reroute_same_provider_model: "REROUTE",
  block: "STANDARD ENFORCEMENT",
};

export function normalizeFlightRules(input: unknown): FlightRules {
  const r =
    typeof input === "object" && input !== null && !Array.isArray(input)
      ? (input as Record<string, unknown>)
      : {};
  const mode: ActionMode = MODES.includes(r.action_mode as ActionMode)
    ? (r.action_mode as ActionMode)
    : r.observe_override === true
      ? "observe"
      : "block";
  const fallbacks: Record<string, string> = {};
  const raw = r.provider_fallback_models;
  if (typeof raw === "object" && raw !== null && !Array.isArray(raw)) {
    for (const [k, v] of Object.entries(raw)) {
      const key = k.trim().toLowerCase();
      if (key && typeof v === "string" && v.trim()) fallbacks[key] = v.trim();
    }
  }
  return {
    action_mode: mode,
    observe_override: mode === "observe",
    fallback_model: typeof r.fallback_model === "string" ? r.fallback_model.trim() : "",
    provider_fallback_models: fallbacks,
  };
}

export const rerouteArmed = (r: FlightRules): boolean =>
  r.action_mode === "reroute_same_provider_model" &&
  (r.fallback_model !== "" || Object.keys(r.provider_fallback_models).length > 0);

export interface Callout {
  title: string;
  detail: string;
}

export function flightCallout(appMode: string, rules: FlightRules): Callout {
  if (appMode !== "live")
    return {
      title: `${appMode.toUpperCase()} is informational only`,
      detail:
        "Real observe, standard enforcement, and reroute execution require Live proxied API traffic.",
    };
  if (rules.action_mode === "reroute_same_provider_model" && !rerouteArmed(rules))
    return {
      title: "Reroute is selected but not armed",
      detail: "Add a same-provider fallback model ID before expecting a live reroute attempt.",
    };
  return { title: "Current mode is testable from Live", detail: "" };
}

export function ageText(ms: number, now: number): string {
  const s = Math.max(0, Math.floor((now - ms) / 1000));
  if (s < 60) return `${s}s ago`;
  if (s < 3600) return `${Math.floor(s / 60)}m ago`;
  if (s < 48 * 3600) return `${Math.floor(s / 3600)}h ago`;
  return `${Math.floor(s / 86400)}d ago`;
}

const timeOf = (v: unknown): number | null => {
  if (typeof v === "number" && Number.isFinite(v)) return v < 1e12 ? v * 1000 : v;
  if (typeof v === "string") {
    const t = Date.parse(v);
    return Number.isNaN(t) ? null : t;
  }
  return null;
};

/** The "Last Action" counter from the backend's flight-rule stats. */
export function lastActionText(stats: Record<string, unknown>, now: number): string {
  const reroute = timeOf(stats.last_reroute_at);
  const observed = timeOf(stats.last_observed_at);
  if (reroute !== null && (observed === null || reroute >= observed)) {
    const status =
      typeof stats.last_reroute_status === "string"
        ? stats.last_reroute_status.replace(/_/g, " ")
        : "reroute";
    return `${status} · ${ageText(reroute, now)}`;
  }
  if (observed !== null) return `observed · ${ageText(observed, now)}`;
  return "never";
}
