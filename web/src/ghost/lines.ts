import { floorText, remaining, remainingText, usedText, spend } from "../telemetry/spend";
import type { TelemetrySnapshot } from "../telemetry/telemetry";
import {
  ageLabel,
  type contextPressure,
  type effectiveScope,
  type GhostPrefs,
  type LineId,
} from "./model";

// What the Ghost's lines, gauge and tracking light show: text and figures from the telemetry and
// the monitored page, kept apart from the window so they are read without one.

export const obj = (v: unknown): Record<string, unknown> =>
  v && typeof v === "object" && !Array.isArray(v) ? (v as Record<string, unknown>) : {};
export const str = (v: unknown): string | null => (typeof v === "string" && v ? v : null);

export function trackingTone(page: Record<string, unknown>): { tone: string; title: string } {
  const state = str(page.state);
  if (!state) return { tone: "neutral", title: "No reliable monitored-page snapshot yet." };
  if (state === "PINNED_STALE")
    return { tone: "neutral", title: "The pinned page is unavailable or stale." };
  if (state === "AMBIGUOUS")
    return { tone: "amber", title: "Several chat pages are close; pin the one to monitor." };
  if (state === "STALE" || page.stale === true)
    return { tone: "amber", title: "The selected page has not reported recently." };
  return { tone: "green", title: "One chat page is selected and reporting." };
}

export function gaugeRatio(
  prefs: GhostPrefs,
  ratio: number | null,
  snapshot: TelemetrySnapshot,
  scope: ReturnType<typeof effectiveScope>,
): number | null {
  if (prefs.gaugeMode === "contextPressure") return ratio;
  if (prefs.gaugeMode === "globalBudgetUsed")
    return snapshot.budgetEnforcementEnabled &&
      snapshot.budgetLimit > 0 &&
      snapshot.budgetSpend !== null
      ? snapshot.budgetSpend / snapshot.budgetLimit
      : null;
  if (prefs.gaugeMode === "projectBudgetUsed" && scope.kind === "project") {
    const p = obj(snapshot.projects[scope.name]);
    return typeof p.spent === "number" && typeof p.limit === "number" && p.limit > 0
      ? p.spent / p.limit
      : null;
  }
  return null;
}

export interface LineCtx {
  snapshot: TelemetrySnapshot;
  scope: ReturnType<typeof effectiveScope>;
  page: Record<string, unknown>;
  reading: ReturnType<typeof contextPressure>;
  now: number;
}

export function lineValue(id: LineId, { snapshot: s, scope, page, reading, now }: LineCtx): string {
  const projectSpend = scope.kind === "project" ? obj(s.projects[scope.name]) : null;
  switch (id) {
    case "spend":
      return projectSpend
        ? floorText(
            spend(
              typeof projectSpend.spent === "number" ? projectSpend.spent : null,
              projectSpend.spendPartial === true,
            ),
          )
        : floorText(spend(s.totalSpend, s.totalSpendPartial));
    case "today":
      return floorText(spend(s.dailySpend, s.dailySpendPartial));
    case "budget": {
      if (projectSpend && typeof projectSpend.limit === "number")
        return usedText({
          amount: remaining(
            spend(typeof projectSpend.spent === "number" ? projectSpend.spent : null),
            projectSpend.limit,
          ).amount,
          partial: false,
        });
      return s.budgetLimit > 0
        ? remainingText(remaining(spend(s.budgetSpend, s.budgetSpendPartial), s.budgetLimit))
        : "--";
    }
    case "defcon":
      return s.defconLevel === null ? "--" : String(s.defconLevel);
    case "rpm":
      return s.liveRPM < 1 ? s.liveRPM.toFixed(1) : String(Math.round(s.liveRPM));
    case "sharedModel":
      return s.currentModel ?? s.frontierActiveModel ?? s.apiActiveModel ?? "--";
    case "apiModel":
      return s.apiActiveModel ?? "--";
    case "frontierModel":
      return str(reading.pageId ? page.model : null) ?? s.frontierActiveModel ?? "--";
    case "requests":
      return String(s.totalRequests);
    case "latency":
      return s.liveLatency <= 0
        ? "--"
        : s.liveLatency < 1000
          ? `${Math.round(s.liveLatency)}ms`
          : `${(s.liveLatency / 1000).toFixed(1)}s`;
    case "apiCost":
      return floorText(spend(s.totalSpend, s.totalSpendPartial));
    case "ctxPressure":
      if (reading.ratio !== null) return `${Math.round(reading.ratio * 100)}% · ${reading.label}`;
      if (reading.tokens !== null)
        return `≥${reading.tokens.toLocaleString("en-US")} TOK · ${reading.label}`;
      return reading.label;
    case "ctxState":
      return `${str(page.state) ?? "NO PAGE"} · ${reading.state}`;
    case "ctxReason":
      return str(page.posture_reason) ?? "--";
    case "ctxIdentity":
      return (str(page.identity_confidence) ?? "unknown").toUpperCase();
    case "ctxSignal":
      return `${(str(page.signal_confidence) ?? "unknown").toUpperCase()}${page.stale === true ? " STALE" : ""}`;
    case "ctxPage":
      return str(page.host) ? `${page.host}${str(page.path_head) ?? ""}` : "--";
    case "ctxTitle": {
      const t = str(page.title);
      return t ? t.replace(/\s*[-–|·]\s*(ChatGPT|Claude|Gemini)\s*$/i, "") : "--";
    }
    case "ctxAge": {
      const u = typeof page.updated_ts === "number" ? page.updated_ts : null;
      return u === null ? "--" : `UPDATED ${ageLabel((now - (u > 1e11 ? u : u * 1000)) / 1000)}`;
    }
    case "ctxScore": {
      const a = typeof page.selection_score === "number" ? page.selection_score : null;
      const b = typeof page.runner_up_score === "number" ? page.runner_up_score : null;
      if (a === null) return "--";
      return `${a.toFixed(2)}${b !== null ? ` / ${b.toFixed(2)}` : ""}${page.state === "AMBIGUOUS" ? " CLOSE" : ""}`;
    }
    default:
      return "--";
  }
}
