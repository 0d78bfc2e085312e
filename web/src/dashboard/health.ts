import { SOURCE_NAMES, type SourceKey, type TelemetrySnapshot } from "../telemetry/telemetry";

/**
 * One reading of how far the figures on screen can be trusted, shared by every view:
 * - "demo": generated figures of a demo mode;
 * - "starting": no answer yet, so nothing is known;
 * - "unreachable": the last poll got neither stats nor settings; figures are the last known ones;
 * - "degraded": the backend answers, but some endpoints failed and their figures are stale;
 * - "ok": every endpoint of the last poll answered.
 */
export type BackendHealth = "demo" | "starting" | "unreachable" | "degraded" | "ok";

export function backendHealth(mode: string, s: TelemetrySnapshot): BackendHealth {
  if (mode !== "live") return "demo";
  if (s.syncError !== null && !s.isLive) return "unreachable";
  if (!s.lastSyncMs) return "starting";
  return s.failedEndpoints.length ? "degraded" : "ok";
}

const clock = (ms: number) => new Date(ms).toLocaleTimeString();

/** The sync line above the figures: never "Synced" unless every endpoint answered. */
export function syncText(mode: string, s: TelemetrySnapshot): string {
  switch (backendHealth(mode, s)) {
    case "demo":
      return `Generated ${mode} telemetry · refreshed every 5 s`;
    case "starting":
      return "Waiting for the local backend…";
    case "unreachable":
      return s.lastSyncMs
        ? `BACKEND UNREACHABLE · ${s.syncError} · showing figures from ${clock(s.lastSyncMs)} · retrying`
        : `BACKEND UNREACHABLE · ${s.syncError} · retrying`;
    case "degraded":
      return `Partly synced ${clock(s.lastSyncMs)} · ${s.failedEndpoints.join(", ")} · those figures are stale`;
    case "ok":
      return `Synced ${clock(s.lastSyncMs)}`;
  }
}

/**
 * A figure's standing: "unknown" when its endpoint never answered, "stale" when its last call
 * failed (or the backend is gone), else "fresh".
 */
export type FigureState = "unknown" | "stale" | "fresh";

export function figureState(mode: string, s: TelemetrySnapshot, key: SourceKey): FigureState {
  if (mode !== "live") return "fresh";
  if (s.answeredAt[key] === undefined) return "unknown";
  if (backendHealth(mode, s) === "unreachable" || s.failedEndpoints.includes(SOURCE_NAMES[key]))
    return "stale";
  return "fresh";
}

/** The provider figures come from "/stats/providers", else from the stats' own list. */
export function providersState(mode: string, s: TelemetrySnapshot): FigureState {
  const own = figureState(mode, s, "providers");
  const stats = figureState(mode, s, "stats");
  if (own === "fresh" || stats === "fresh") return "fresh";
  return own === "unknown" && stats === "unknown" ? "unknown" : "stale";
}

/** The least trustworthy of several figures' states. */
export function worstState(...states: FigureState[]): FigureState {
  return states.includes("unknown") ? "unknown" : states.includes("stale") ? "stale" : "fresh";
}

/** When the figures of a read were last known, for "as of" notes. */
export function knownAt(s: TelemetrySnapshot, ...keys: SourceKey[]): number | null {
  const times = keys.map((k) => s.answeredAt[k]).filter((t): t is number => t !== undefined);
  return times.length ? Math.max(...times) : null;
}
