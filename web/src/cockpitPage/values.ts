import { modeRow, type AppMode } from "../bridge/mode";
import { callCostText, moneyText, remaining, runwayText, spend } from "../telemetry/spend";
import type { TelemetrySnapshot } from "../telemetry/telemetry";
import type { ProjectView } from "../telemetry/projectScope";
import { defconLevelOf, defconStyle } from "../halo/gauges";
import type { CellValue } from "./cells";

export function compactCount(n: number | null | undefined): string {
  if (typeof n !== "number" || !Number.isFinite(n)) return "--";
  const a = Math.abs(n);
  if (a >= 1e9) return `${(n / 1e9).toFixed(1)}B`;
  if (a >= 1e6) return `${(n / 1e6).toFixed(1)}M`;
  if (a >= 1e3) return `${(n / 1e3).toFixed(1)}k`;
  return String(Math.round(n));
}

export const latencyText = (ms: number) => (ms > 0 ? `${Math.round(ms)} ms` : "--");

export function frontierShort(label: string | null | undefined): string {
  const l = (label ?? "").toUpperCase();
  if (l.includes("DEMO")) return "DEMO";
  if (l.includes("DISCONNECTED") || l.includes("OFFLINE")) return "OFFLINE";
  if (l.includes("PAUSED")) return "PAUSED";
  if (l.includes("ACTIVE")) return "ACTIVE";
  if (l.includes("QUIET")) return "QUIET";
  if (l.includes("CONNECTED") || l.includes("ONLINE")) return "ONLINE";
  return "--";
}

export function budgetStatus(s: TelemetrySnapshot, liveMode: boolean): CellValue {
  const alert = s.currentBudgetAlert?.level;
  if (alert === "limit")
    return {
      text: "Limit",
      known: true,
      tone: "#F87171",
      title: "An enforced budget limit is reached.",
    };
  if (alert === "warning")
    return {
      text: "Warn",
      known: true,
      tone: "#FBBF24",
      title: "A budget warning threshold is reached.",
    };
  if (!liveMode)
    return s.settings.budget_enforcement_enabled
      ? { text: "Guarded", known: true, title: "Demo budget is armed and clear." }
      : { text: "Demo", known: true, title: "Demo budget posture." };
  if (!(s.budgetLimit > 0))
    return { text: "Off", known: true, title: "No positive budget limit is configured." };
  if (s.budgetEnforcementEnabled)
    return {
      text: "Guarded",
      known: true,
      tone: "#6EE7B7",
      title: "The enforced budget is armed and clear.",
    };
  return {
    text: "Monitor",
    known: true,
    title: "A budget is set but not enforced; spend is only monitored.",
  };
}

export interface SyncInfo {
  label: string;
  stale: boolean;
}

export const STALE_AFTER_MS = 10_000;

export function syncLabel(s: TelemetrySnapshot, liveMode: boolean, nowMs: number): SyncInfo {
  if (!liveMode) return { label: "READ ONLY", stale: false };
  if (s.syncError) return { label: "OFFLINE", stale: false };
  if (!s.lastSyncMs) return { label: "SYNC never", stale: false };
  const age = nowMs - s.lastSyncMs;
  if (age > STALE_AFTER_MS) return { label: "POLL BACKUP", stale: true };
  const secs = Math.max(0, Math.floor(age / 1000));
  return { label: `SYNC ${secs < 60 ? `${secs}s` : `${Math.floor(secs / 60)}m`}`, stale: false };
}

const ageText = (ms: number) => {
  const s = Math.max(0, Math.floor(ms / 1000));
  return s < 60 ? `${s}s` : `${Math.floor(s / 60)}m`;
};

export interface Narrative {
  eyebrow: string;
  title: string;
  detail: string;
  chips: string[];
}

export function narrative(s: TelemetrySnapshot, mode: AppMode, nowMs: number): Narrative {
  const liveMode = mode === "live";
  const label = modeRow(mode).label;
  const transport = "POLL BACKUP";
  const defcon = s.defconLevel === null ? "D--" : `D${defconLevelOf(s.defconLevel)}`;
  const sync = syncLabel(s, liveMode, nowMs);
  const hasData = liveMode ? s.lastSyncMs > 0 || s.syncError !== null : true;
  if (!hasData)
    return {
      eyebrow: "SYNC WAIT",
      title: "Waiting for live telemetry",
      detail: "The cockpit is waiting for the first verified snapshot from the backend.",
      chips: [transport],
    };
  if (s.killSwitchActive)
    return {
      eyebrow: "ACTION NEEDED",
      title: "Kill switch is active",
      detail: "Live traffic is halted until the global kill switch is cleared.",
      chips: [`TRAFFIC HALTED ${defcon}`, transport],
    };
  if (!liveMode) {
    const level = s.currentBudgetAlert?.level;
    return {
      eyebrow: "READ ONLY",
      title: `${label} demo telemetry`,
      detail:
        level === "limit"
          ? "Demo limit posture is tripped."
          : level === "warning"
            ? "Demo warning posture is active."
            : `${label} telemetry remains quarantined from live controls.`,
      chips: ["DEMO ONLY"],
    };
  }
  if (s.syncError)
    return {
      eyebrow: "SYNC DEGRADED",
      title: "Live telemetry is offline",
      detail: s.syncError,
      chips: [transport],
    };
  if (sync.stale)
    return {
      eyebrow: "SYNC DEGRADED",
      title: "Live snapshot is stale",
      detail: `Last fresh update was ${ageText(nowMs - s.lastSyncMs)} ago. Review backend sync posture before acting.`,
      chips: ["STALE", transport],
    };
  const alert = s.currentBudgetAlert;
  if (alert?.level === "limit")
    return {
      eyebrow: "ACTION NEEDED",
      title: "Budget limit reached",
      detail: alert.message,
      chips: ["LIMIT REACHED", transport],
    };
  if (alert?.level === "warning")
    return {
      eyebrow: "WATCH",
      title: "Budget pressure is rising",
      detail: alert.message,
      chips: ["WARNING ACTIVE", transport],
    };
  if (!s.budgetEnforcementEnabled || !(s.budgetLimit > 0))
    return {
      eyebrow: "POSTURE",
      title: "No enforced budget is armed",
      detail:
        "Spend is visible, but no hard global budget is currently governing operator posture.",
      chips: ["READ MONITOR", transport],
    };
  if (!s.frontierConnected)
    return {
      eyebrow: "POSTURE",
      title: "Live monitoring is nominal",
      detail: "Verified API telemetry is flowing, but Frontier signal is currently quiet.",
      chips: ["API FLOWING", "FRONTIER QUIET", transport],
    };
  return {
    eyebrow: "POSTURE",
    title: "Live operator posture is nominal",
    detail: "Verified telemetry, current rule posture, and sync transport are all healthy.",
    chips: ["LIVE NOMINAL", transport],
  };
}

const PROVIDER_COLORS: Record<string, string> = {
  openai: "#10A37F",
  anthropic: "#D97706",
  google: "#4285F4",
  xai: "#E5E7EB",
  mistral: "#F97316",
  deepseek: "#4D6BFE",
  meta: "#0866FF",
  alibaba: "#FF6A00",
  together: "#0F6FFF",
};
const MODEL_PREFIX: [RegExp, string][] = [
  [/^(gpt|o\d|chatgpt|codex)/i, "openai"],
  [/^claude/i, "anthropic"],
  [/^gemini/i, "google"],
  [/^grok/i, "xai"],
  [/^(mistral|codestral|magistral)/i, "mistral"],
  [/^deepseek/i, "deepseek"],
  [/^llama/i, "meta"],
  [/^qwen/i, "alibaba"],
];

export function providerColor(
  model: string | null,
  metrics: Record<string, Record<string, unknown>>,
): string | null {
  if (!model) return null;
  for (const [provider, m] of Object.entries(metrics))
    if (m.model === model && PROVIDER_COLORS[provider]) return PROVIDER_COLORS[provider]!;
  const hit = MODEL_PREFIX.find(([re]) => re.test(model));
  return hit ? PROVIDER_COLORS[hit[1]]! : null;
}

export type AlertLight = "critical" | "warning" | "clear";

export function alertLight(s: TelemetrySnapshot): AlertLight {
  // An unknown posture adds nothing to the light; the budget and switch states still count.
  const level = s.defconLevel === null ? null : defconLevelOf(s.defconLevel);
  if (
    s.killSwitchActive ||
    s.currentBudgetAlert?.level === "limit" ||
    (level !== null && level <= 2)
  )
    return "critical";
  if (s.currentBudgetAlert?.level === "warning" || level === 3) return "warning";
  return "clear";
}

export const DEFCON_WEIGHT = [1, 0.82, 0.62, 0.28, 0.14];

/** The text of every cell from one snapshot; "--" (unknown) wherever nothing was measured. */
export function cellValues(
  s: TelemetrySnapshot,
  liveMode: boolean,
  view: ProjectView,
  nowMs: number,
): Record<string, CellValue> {
  const known = !liveMode || s.lastSyncMs > 0;
  const u: CellValue = { text: "--", known: false };
  const v = (text: string | null | undefined, extra: Partial<CellValue> = {}): CellValue =>
    known && text && text !== "--" ? { text, known: true, ...extra } : u;
  const total = spend(s.totalSpend, s.totalSpendPartial);
  const budget = spend(liveMode ? s.budgetSpend : s.totalSpend, liveMode && s.budgetSpendPartial);
  const limit = liveMode ? s.budgetLimit : s.settings.budget_limit;
  const daily = spend(s.dailySpend, s.dailySpendPartial);
  const level = defconLevelOf(s.defconLevel);
  const d = defconStyle(level);
  const money = (x: ReturnType<typeof spend>) =>
    x.amount === null ? null : `${x.partial ? "≥" : ""}${moneyText(x.amount)}`;
  const latest =
    s.latestCallCostStatus === "available"
      ? callCostText(spend(s.latestCallCost, s.latestCallCostPartial))
      : null;
  return {
    CurrentModel: v(s.currentModel),
    SourceBadge: v(liveMode ? (s.frontierActiveModel ? "FRONTIER" : "API") : "DEMO"),
    Spend: v(money(total)),
    LatestCallCost: v(latest),
    ProjectSpend: v(view.selected?.spend != null ? moneyText(view.selected.spend) : null),
    Requests: { ...v(compactCount(s.totalRequests)), source: "totalRequests" },
    TokensTotal: v(compactCount(s.totalTokens)),
    Runway: v(limit > 0 ? runwayText(remaining(budget, limit), daily) : null),
    RPM: { ...v(compactCount(s.liveRPM)), source: "liveRPM" },
    TPM: v(compactCount(s.liveTPM)),
    Velocity: v(`${compactCount(s.liveRPM)} RPM / ${compactCount(s.liveTPM)} TPM`),
    Latency: v(latencyText(s.liveLatency)),
    Defcon: s.defconLevel === null ? u : v(`D${level} ${d.label}`, { tone: d.tone }),
    KillSwitch: v(
      s.killSwitchActive
        ? "ACTIVE"
        : (s.killSwitchSummary?.total ?? 0) > 0
          ? `${s.killSwitchSummary!.total} SCOPED`
          : "CLEAR",
      {
        tone: s.killSwitchActive ? "#F87171" : undefined,
      },
    ),
    BudgetStatus: known ? budgetStatus(s, liveMode) : u,
    SyncStatus: { text: syncLabel(s, liveMode, nowMs).label, known: true },
    FrontierStatus: v(frontierShort(s.frontierStatus?.label), {
      tone: s.frontierStatus?.color,
      title: s.frontierStatus?.detail,
    }),
    ProviderCount: v(String(s.activeProviderCount)),
    ProjectCount: v(String(s.projectCount)),
    DailySpend: v(money(daily)),
    Notifications: v(String(s.currentBudgetAlert ? 1 : 0)),
    ApiActiveModel: v(s.apiActiveModel),
    FrontierActiveModel: v(s.frontierActiveModel),
  };
}
