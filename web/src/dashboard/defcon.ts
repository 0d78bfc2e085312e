export interface DefconRow {
  level: number;
  label: string;
  color: string;
  description: string;
  flashing: boolean;
}

export const DEFCON_TABLE: DefconRow[] = [
  {
    level: 1,
    label: "DEFCON 1",
    color: "#EF4444",
    description: "CRITICAL BURN — EMERGENCY CUTOFF RECOMMENDED",
    flashing: true,
  },
  {
    level: 2,
    label: "DEFCON 2",
    color: "#F97316",
    description: "SEVERE — Approaching rate limit threshold",
    flashing: false,
  },
  {
    level: 3,
    label: "DEFCON 3",
    color: "#F59E0B",
    description: "ELEVATED — Above-average burn velocity",
    flashing: false,
  },
  {
    level: 4,
    label: "DEFCON 4",
    color: "#22D3EE",
    description: "GUARDED — Normal operational tempo",
    flashing: false,
  },
  {
    level: 5,
    label: "DEFCON 5",
    color: "#10B981",
    description: "NOMINAL — All systems within safe parameters",
    flashing: false,
  },
];

/** Shown whenever the posture cannot be known: no burn rate has answered, or it named no level. */
export const DEFCON_UNKNOWN: DefconRow = {
  level: 0,
  label: "DEFCON --",
  color: "#94A3B8",
  description: "UNKNOWN — Burn posture unavailable",
  flashing: false,
};

export function defconRow(level: unknown): DefconRow {
  const n = typeof level === "number" && Number.isFinite(level) ? Math.round(level) : null;
  return DEFCON_TABLE.find((r) => r.level === n) ?? DEFCON_UNKNOWN;
}

/**
 * The posture as far as it is known: a level whose burn rate is not answering (or whose backend
 * is gone) is no longer the posture, so it is shown as unknown, with the last known level named.
 */
export function postureRow(level: unknown, state: "fresh" | "stale" | "unknown"): DefconRow {
  if (state === "fresh") return defconRow(level);
  if (state === "unknown") return DEFCON_UNKNOWN;
  const last = defconRow(level);
  if (last === DEFCON_UNKNOWN) return DEFCON_UNKNOWN;
  return {
    ...DEFCON_UNKNOWN,
    description: `UNKNOWN — the burn rate is not answering; last known ${last.label}`,
  };
}
