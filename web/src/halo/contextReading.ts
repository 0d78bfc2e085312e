// The HALO's view of context pressure: the best evidence for a fill ratio, graded against the
// default (balanced) handoff thresholds. The Ghost keeps the richer per-thread memory; the HALO
// only shows what the latest snapshot supports.
export type ContextState = "HANDOFF_NOW" | "HANDOFF_SOON" | "WATCH" | "OK" | "UNKNOWN";

export interface ContextReading {
  ratio: number | null;
  state: ContextState;
  dimmed: boolean;
}

const BANDS: Record<string, ContextState> = {
  HANDOFF: "HANDOFF_NOW",
  CONSIDER: "HANDOFF_SOON",
  BUILDING: "WATCH",
  CLEAR: "OK",
};
const BAND_RATIO: Record<string, number> = {
  HANDOFF: 0.85,
  CONSIDER: 0.65,
  BUILDING: 0.4,
  CLEAR: 0.15,
};

const num = (v: unknown): number | null =>
  typeof v === "number" && Number.isFinite(v) && v >= 0 ? v : null;

export function gradeRatio(ratio: number | null): ContextState {
  if (ratio === null) return "UNKNOWN";
  const r = Math.round(ratio * 100) / 100;
  if (r >= 0.8) return "HANDOFF_NOW";
  if (r >= 0.6) return "HANDOFF_SOON";
  if (r >= 0.35) return "WATCH";
  return "OK";
}

export function contextReading(
  pressure: Record<string, unknown> | null,
  monitored: Record<string, unknown> | null,
): ContextReading {
  if (!pressure) return { ratio: null, state: "UNKNOWN", dimmed: true };
  const pageId = typeof pressure.page_id === "string" ? pressure.page_id : null;
  const monitoredId = monitored && typeof monitored.page_id === "string" ? monitored.page_id : null;
  if (pageId && monitoredId && pageId !== monitoredId)
    return { ratio: null, state: "UNKNOWN", dimmed: true };
  let ratio = num(pressure.observed_fill_ratio);
  if (ratio !== null && ratio > 1) ratio = ratio <= 100 ? ratio / 100 : null;
  if (ratio === null) {
    const tokens = num(pressure.estimated_tokens);
    const limit = num(pressure.context_limit);
    if (tokens !== null && limit !== null && limit > 0) ratio = tokens / limit;
  }
  const band = typeof pressure.band === "string" ? pressure.band.toUpperCase() : "";
  if (ratio === null && BANDS[band]) {
    return { ratio: BAND_RATIO[band]!, state: BANDS[band]!, dimmed: pressure.stale === true };
  }
  const state = gradeRatio(ratio);
  return { ratio, state, dimmed: ratio === null || pressure.stale === true };
}
