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

export function defconRow(level: unknown): DefconRow {
  const n = typeof level === "number" ? Math.round(level) : 5;
  return DEFCON_TABLE.find((r) => r.level === n) ?? DEFCON_TABLE[4]!;
}
