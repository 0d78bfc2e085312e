import { countdownText } from "./timeText";
import type { AgentReading, TierName } from "./usage";

export type CellState = "grounded" | "manual" | "stale" | "rolled" | "idle";

export const CELL_TONES: Record<CellState, string> = {
  grounded: "rgba(236,233,255,0.96)",
  manual: "rgba(214,210,240,0.84)",
  stale: "rgba(190,186,220,0.66)",
  rolled: "rgba(170,166,200,0.5)",
  idle: "rgba(150,146,180,0.38)",
};

export interface TierCell {
  tier: TierName;
  chip: string;
  state: CellState;
  value: string;
  reset: string;
  title: string;
}

export const AGENT_LABELS = { codex: "Codex", "claude-code": "Claude Code" } as const;

export function tierCell(r: AgentReading, tier: TierName, nowMs: number, demo: boolean): TierCell {
  const chip = tier === "session" ? "5H" : "7D";
  const w = r[tier];
  const confidence = r[`${tier}Confidence`];
  if (!w)
    return {
      tier,
      chip,
      state: "idle",
      value: "--",
      reset: "--",
      title: "No reading for this window.",
    };
  const pct = r.semantics === "remaining" ? Math.max(0, 100 - w.usedPercent) : w.usedPercent;
  const amount = `${Math.round(pct)}% ${r.semantics === "remaining" ? "left" : "used"}`;
  const reset = w.resetAtMs === null ? "--" : countdownText((w.resetAtMs - nowMs) / 1000);
  if (confidence === "rolled")
    return {
      tier,
      chip,
      state: "rolled",
      value: `reset passed · was ${amount}`,
      reset: "--",
      title: "The window has reset since this reading.",
    };
  if (demo)
    return {
      tier,
      chip,
      state: "grounded",
      value: amount,
      reset,
      title: "Synthetic demo reading.",
    };
  if (confidence === "live")
    return {
      tier,
      chip,
      state: "grounded",
      value: amount,
      reset,
      title: "Fresh reading from the agent's own telemetry.",
    };
  return {
    tier,
    chip,
    state: "stale",
    value: `last ${amount}`,
    reset,
    title: "Last trustworthy reading; the source has not reported a fresh one.",
  };
}
