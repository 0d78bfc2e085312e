// The Ghost's pure rules: its lines and presets, saved preferences, readiness thresholds, the
// context pressure reading, its scope and the trigger debounce.
import { pageProjectIdentity, type ProjectIdentity } from "../handoff/projectIdentity";

export type LineId =
  | "spend"
  | "today"
  | "budget"
  | "defcon"
  | "rpm"
  | "sharedModel"
  | "apiModel"
  | "frontierModel"
  | "requests"
  | "latency"
  | "apiCost"
  | "ctxPressure"
  | "ctxState"
  | "ctxReason"
  | "ctxIdentity"
  | "ctxSignal"
  | "ctxPage"
  | "ctxTitle"
  | "ctxAge"
  | "ctxScore";

export const LINES: { id: LineId; label: string; menu?: string }[] = [
  { id: "spend", label: "SPEND" },
  { id: "today", label: "TODAY" },
  { id: "budget", label: "REMAINING" },
  { id: "defcon", label: "DEFCON" },
  { id: "rpm", label: "RPM" },
  { id: "sharedModel", label: "MODEL", menu: "SHARED LATEST" },
  { id: "apiModel", label: "API MODEL" },
  { id: "frontierModel", label: "WEB MODEL" },
  { id: "requests", label: "REQUESTS" },
  { id: "latency", label: "LATENCY" },
  { id: "apiCost", label: "API COST" },
  { id: "ctxPressure", label: "CONTEXT" },
  { id: "ctxState", label: "CONTEXT STATE" },
  { id: "ctxReason", label: "CONTEXT WHY" },
  { id: "ctxIdentity", label: "CONTEXT ID" },
  { id: "ctxSignal", label: "CONTEXT SIG" },
  { id: "ctxPage", label: "CONTEXT PAGE" },
  { id: "ctxTitle", label: "CONTEXT TITLE" },
  { id: "ctxAge", label: "CONTEXT SNAP" },
  { id: "ctxScore", label: "CONTEXT SCORE" },
];
const LINE_IDS = new Set<string>(LINES.map((l) => l.id));
export const MAX_LINES = 5;
export const DEFAULT_LINES: LineId[] = ["spend", "today", "budget", "sharedModel", "ctxPressure"];
const LEGACY_DEFAULT = ["spend", "today", "budget", "defcon", "ctxPressure"];

export type PresetId = "balanced" | "api" | "context" | "agent" | "dev" | "project";
export const PRESETS: Record<
  PresetId,
  {
    scope: "overview" | "project";
    lines: LineId[] | null;
    contextGauge: boolean;
    description: string | null;
  }
> = {
  balanced: {
    scope: "overview",
    lines: DEFAULT_LINES,
    contextGauge: false,
    description: "Spend, today, remaining, active source + model, context pressure.",
  },
  api: {
    scope: "overview",
    lines: ["spend", "today", "apiModel", "rpm", "latency"],
    contextGauge: false,
    description: "API-only telemetry: spend, today, API model, RPM, latency.",
  },
  context: {
    scope: "overview",
    lines: ["ctxPressure", "ctxState", "ctxPage", "ctxTitle", "ctxAge"],
    contextGauge: true,
    description: "Context pressure, page, title, snapshot age, state.",
  },
  agent: {
    scope: "overview",
    lines: null,
    contextGauge: false,
    description:
      "Coding-agent quota: Codex and Claude Code 5-hour + weekly, with reset or last-observed time.",
  },
  dev: {
    scope: "overview",
    lines: ["ctxIdentity", "ctxSignal", "ctxScore", "ctxReason", "ctxState"],
    contextGauge: true,
    description: "Dev internals: identity, signal, score, reason, raw state.",
  },
  project: { scope: "project", lines: DEFAULT_LINES, contextGauge: false, description: null },
};
export const HEADER_CYCLE: PresetId[] = ["balanced", "api", "context", "agent"];

export type ProfileId = "aggressive" | "balanced" | "context_dumpster";
export const PROFILES: Record<
  ProfileId,
  { label: string; short: string; watch: number; soon: number; now: number; detail: string }
> = {
  aggressive: {
    label: "Early Handoff",
    short: "EARLY",
    watch: 0.2,
    soon: 0.35,
    now: 0.5,
    detail: "Earlier warnings; safest for thread transitions.",
  },
  balanced: {
    label: "Balanced",
    short: "BALANCED",
    watch: 0.35,
    soon: 0.6,
    now: 0.8,
    detail: "Default handoff thresholds.",
  },
  context_dumpster: {
    label: "Context Dumpster",
    short: "DUMPSTER",
    watch: 0.55,
    soon: 0.75,
    now: 0.9,
    detail: "Hotter operation with all truth qualifiers preserved.",
  },
};

export type GaugeMode = "off" | "contextPressure" | "globalBudgetUsed" | "projectBudgetUsed";
export type ProjectScopeMode = "auto" | "manual" | "none" | "all";

export interface GhostPrefs {
  scope: "overview" | "project";
  preset: PresetId;
  gaugeMode: GaugeMode;
  handoffThresholdProfile: ProfileId;
  showProfileBadge: boolean;
  quietGhost: boolean;
  compactGhost: boolean;
  projectScopeMode: ProjectScopeMode;
  projectName: string | null;
  scopeAppMode: string;
  ornamentalMotion: boolean;
  overviewLines: LineId[];
  projectLines: LineId[];
}

export function defaultPrefs(): GhostPrefs {
  return {
    scope: "overview",
    preset: "balanced",
    gaugeMode: "contextPressure",
    handoffThresholdProfile: "balanced",
    showProfileBadge: false,
    quietGhost: false,
    compactGhost: false,
    projectScopeMode: "auto",
    projectName: null,
    scopeAppMode: "live",
    ornamentalMotion: true,
    overviewLines: [...DEFAULT_LINES],
    projectLines: [...DEFAULT_LINES],
  };
}

export function normalizeLines(v: unknown): LineId[] | null {
  if (!Array.isArray(v)) return null;
  const ids = v.filter((x): x is LineId => typeof x === "string" && LINE_IDS.has(x));
  const unique = ids.filter((x, i) => ids.indexOf(x) === i);
  if (!unique.length) return null;
  if (unique.length === LEGACY_DEFAULT.length && unique.every((x, i) => x === LEGACY_DEFAULT[i]))
    return [...DEFAULT_LINES];
  return unique.slice(0, MAX_LINES);
}

const pick = <T extends string>(v: unknown, allowed: readonly T[], d: T): T =>
  typeof v === "string" && (allowed as readonly string[]).includes(v) ? (v as T) : d;

/** Reads saved prefs; a scope saved in another application mode is ignored. */
export function normalizePrefs(raw: unknown, appMode: string): GhostPrefs {
  const d = defaultPrefs();
  if (!raw || typeof raw !== "object") return { ...d, scopeAppMode: appMode };
  const r = raw as Record<string, unknown>;
  const sameMode = (typeof r.scopeAppMode === "string" ? r.scopeAppMode : "live") === appMode;
  const bool = (k: string, def: boolean) => (typeof r[k] === "boolean" ? (r[k] as boolean) : def);
  return {
    scope: sameMode ? pick(r.scope, ["overview", "project"] as const, d.scope) : d.scope,
    preset: pick(r.preset, Object.keys(PRESETS) as PresetId[], d.preset),
    gaugeMode: pick(
      r.gaugeMode,
      ["off", "contextPressure", "globalBudgetUsed", "projectBudgetUsed"] as const,
      d.gaugeMode,
    ),
    handoffThresholdProfile: pick(
      r.handoffThresholdProfile,
      Object.keys(PROFILES) as ProfileId[],
      d.handoffThresholdProfile,
    ),
    showProfileBadge: bool("showProfileBadge", d.showProfileBadge),
    quietGhost: bool("quietGhost", d.quietGhost),
    compactGhost: bool("compactGhost", d.compactGhost),
    projectScopeMode: sameMode
      ? pick(r.projectScopeMode, ["auto", "manual", "none", "all"] as const, d.projectScopeMode)
      : d.projectScopeMode,
    projectName: sameMode && typeof r.projectName === "string" ? r.projectName : null,
    scopeAppMode: appMode,
    ornamentalMotion: bool("ornamentalMotion", d.ornamentalMotion),
    overviewLines:
      normalizeLines(r.overviewLines) ?? normalizeLines(r.visibleLines) ?? d.overviewLines,
    projectLines: normalizeLines(r.projectLines) ?? d.projectLines,
  };
}

export type Readiness = "OK" | "WATCH" | "HANDOFF_SOON" | "HANDOFF_NOW" | "UNKNOWN";
export const READINESS_RANK: Record<Readiness, number> = {
  UNKNOWN: 0,
  OK: 1,
  WATCH: 2,
  HANDOFF_SOON: 3,
  HANDOFF_NOW: 4,
};

export function readinessFor(ratio: number | null, profile: ProfileId): Readiness {
  if (ratio === null || !Number.isFinite(ratio)) return "UNKNOWN";
  const r = Math.round(ratio * 100) / 100;
  const p = PROFILES[profile];
  if (r >= p.now) return "HANDOFF_NOW";
  if (r >= p.soon) return "HANDOFF_SOON";
  if (r >= p.watch) return "WATCH";
  return "OK";
}

const BAND_READINESS: Record<string, Readiness> = {
  HANDOFF: "HANDOFF_NOW",
  CONSIDER: "HANDOFF_SOON",
  BUILDING: "WATCH",
  CLEAR: "OK",
};

export interface PressureReading {
  ratio: number | null;
  state: Readiness;
  label: string;
  quality: string;
  tooltip: string;
  dimmed: boolean;
  subdued: boolean;
  tokens: number | null;
  pageId: string | null;
}

export interface PressureMemory {
  // The highest pressure seen per thread, and the last trustworthy reading per page.
  bounds: Map<string, { ratio: number; state: Readiness }>;
  lastByPage: Map<string, { reading: PressureReading; atMs: number }>;
}
export const newPressureMemory = (): PressureMemory => ({
  bounds: new Map(),
  lastByPage: new Map(),
});
const REMEMBER_MS = 30 * 60_000;

const num = (v: unknown): number | null => (typeof v === "number" && Number.isFinite(v) ? v : null);
const str = (v: unknown): string | null => (typeof v === "string" && v ? v : null);

export function contextPressure(
  pressure: Record<string, unknown> | null,
  gauge: Record<string, unknown> | null,
  profile: ProfileId,
  memory: PressureMemory,
  nowMs: number,
): PressureReading {
  const page = (gauge?.monitored_page ?? null) as Record<string, unknown> | null;
  const pageId = str(page?.selected_page_id);
  const unknown = (tooltip: string): PressureReading => ({
    ratio: null,
    state: "UNKNOWN",
    label: "UNKNOWN",
    quality: "unavailable",
    tooltip,
    dimmed: true,
    subdued: false,
    tokens: null,
    pageId,
  });
  let fresh: PressureReading | null = null;
  let reason = "No context pressure evidence from the monitored page.";
  if (pressure && pressure.has_signal === true) {
    const pid = str(pressure.page_id);
    if (pid && pageId && pid !== pageId) {
      reason = "Frontier context pressure belongs to a different monitored page identity.";
    } else if (pressure.stale !== true) {
      let ratio = num(pressure.observed_fill_ratio);
      const tokens = num(pressure.estimated_tokens);
      const limit = num(pressure.context_limit);
      if (ratio === null && tokens !== null && limit) ratio = tokens / limit;
      let state = readinessFor(ratio, profile);
      const band = str(pressure.band);
      if (ratio === null && band && BAND_READINESS[band]) state = BAND_READINESS[band];
      if (
        tokens !== null &&
        tokens >= 200_000 &&
        !limit &&
        READINESS_RANK[state] < READINESS_RANK.HANDOFF_SOON
      )
        state = "HANDOFF_SOON";
      const lowerBound = !limit;
      fresh = {
        ratio: ratio === null ? null : Math.round(ratio * 100) / 100,
        state,
        label: state.replace("_", " "),
        quality: lowerBound ? "lower_bound_observed" : "observed",
        tooltip: lowerBound
          ? "Counted from what the page shows; the real context in use is at least this large."
          : "Observed context fill against the page's context ceiling.",
        dimmed: state === "UNKNOWN" || ratio === null,
        subdued: false,
        tokens,
        pageId,
      };
    }
  }
  const thread = str(pressure?.conversation_id) ?? pageId;
  if (fresh && thread) {
    const bound = memory.bounds.get(thread);
    const rises = fresh.ratio !== null && (!bound || fresh.ratio > bound.ratio + 0.005);
    if (rises && fresh.ratio !== null)
      memory.bounds.set(thread, { ratio: fresh.ratio, state: fresh.state });
    else if (bound && READINESS_RANK[bound.state] > READINESS_RANK[fresh.state])
      fresh = {
        ...fresh,
        ratio: bound.ratio,
        state: bound.state,
        label: bound.state.replace("_", " "),
        quality: "lower_bound_remembered",
      };
    if (pageId && fresh.state !== "UNKNOWN")
      memory.lastByPage.set(pageId, { reading: fresh, atMs: nowMs });
    return fresh;
  }
  if (fresh) return fresh;
  const last = pageId ? memory.lastByPage.get(pageId) : undefined;
  if (last && nowMs - last.atMs <= REMEMBER_MS)
    return {
      ...last.reading,
      subdued: true,
      dimmed: true,
      quality: "lower_bound_remembered",
      tooltip: "No fresh reading; showing the last one from this page.",
    };
  return unknown(reason);
}

export type EffectiveScope =
  | {
      kind: "overview";
      reason: "manual_project_missing" | "auto_no_match" | null;
      missingName?: string;
    }
  | { kind: "project"; name: string; how: "manual" | "auto"; identity?: ProjectIdentity }
  | { kind: "unassigned" }
  | { kind: "all" };

export function effectiveScope(
  prefs: GhostPrefs,
  projects: string[],
  page: Record<string, unknown> | null,
): EffectiveScope {
  if (prefs.scope === "overview") return { kind: "overview", reason: null };
  switch (prefs.projectScopeMode) {
    case "none":
      return { kind: "unassigned" };
    case "all":
      return { kind: "all" };
    case "manual":
      return prefs.projectName && projects.includes(prefs.projectName)
        ? { kind: "project", name: prefs.projectName, how: "manual" }
        : {
            kind: "overview",
            reason: "manual_project_missing",
            missingName: prefs.projectName ?? "",
          };
    case "auto":
    default: {
      const id = pageProjectIdentity(projects, page);
      return id.source === "configured_project_mapping"
        ? { kind: "project", name: id.label, how: "auto", identity: id }
        : { kind: "overview", reason: "auto_no_match" };
    }
  }
}

export function scopeHeader(
  scope: EffectiveScope,
  appMode: string,
  pageProject: ProjectIdentity | null,
): { token: string | null; name: string; title: string } {
  const M = appMode.toUpperCase();
  switch (scope.kind) {
    case "project":
      return scope.how === "manual"
        ? {
            token: "MANUAL",
            name: scope.name,
            title: `${scope.name} in ${M}. Manually selected; it persists until you change it, return to AUTO, or switch mode.`,
          }
        : {
            token: "MATCHED",
            name: scope.name,
            title:
              `${scope.name} in ${M}. Provider page project identity matched this configured Tarn project exactly. ${scope.identity?.reason ?? ""}`.trim(),
          };
    case "unassigned":
      return {
        token: null,
        name: "NO PROJECT",
        title: `No Project: only ${M} records attributed to no project.`,
      };
    case "all":
      return {
        token: null,
        name: "ALL PROJECTS",
        title: `All Projects: every ${M} project, excluding no-project records. Overview includes those too.`,
      };
    default: {
      let title = `Overview: everything in ${M} — all projects plus no-project records.`;
      if (scope.reason === "manual_project_missing")
        title += ` ${scope.missingName} is not a project in ${M}, so Ghost shows Overview.`;
      if (scope.reason === "auto_no_match")
        title += " AUTO found no grounded provider project match, so Ghost shows Overview.";
      if (pageProject && pageProject.visible)
        title += ` Page project: ${pageProject.label} (${pageProject.source}; awareness only, not the metric scope).`;
      return { token: null, name: "OVERVIEW", title };
    }
  }
}

export function windowSize(
  compact: boolean,
  agentRows: number | null,
): { width: number; height: number } {
  const width = compact ? 204 : 260;
  if (agentRows === null) return { width, height: compact ? 136 : 180 };
  return { width, height: compact ? 176 + 22 * agentRows : 228 + 26 * agentRows };
}

export type TriggerKind = "copyOpen" | "askThread" | "togglePin";
export const TRIGGER_DEBOUNCE_MS = 450;

/** Ignores a trigger of the same kind within 450 ms of the previous one. */
export class TriggerGate {
  private last = new Map<TriggerKind, number>();
  accept(kind: TriggerKind, nowMs: number): boolean {
    const prev = this.last.get(kind);
    this.last.set(kind, nowMs);
    return prev === undefined || nowMs - prev >= TRIGGER_DEBOUNCE_MS;
  }
}

export function triggerForKey(
  e: {
    ctrlKey: boolean;
    shiftKey: boolean;
    altKey: boolean;
    metaKey: boolean;
    repeat: boolean;
    key: string;
  },
  windowsPlatform = false,
): TriggerKind | null {
  if (e.repeat || e.metaKey || !e.shiftKey) return null;
  if (windowsPlatform ? !e.altKey || e.ctrlKey : !e.ctrlKey || e.altKey) return null;
  switch (e.key.toLowerCase()) {
    case "c":
      return "askThread";
    case "v":
      return "copyOpen";
    case "p":
      return "togglePin";
    default:
      return null;
  }
}

export function gaugeTone(v: number): "critical" | "warning" | "ok" {
  return v > 0.85 ? "critical" : v >= 0.6 ? "warning" : "ok";
}

export function ageLabel(seconds: number): string {
  if (seconds < 60) return `${Math.max(0, Math.round(seconds))}S`;
  if (seconds < 3600) return `${Math.round(seconds / 60)}M`;
  return `${Math.round(seconds / 3600)}H`;
}

/** Pinning needs one selected page, or an already pinned one to unpin. */
export function pinRequest(
  page: Record<string, unknown>,
  mode: string,
): { mode: string; action: "pin_current" | "unpin"; page_id: string } | null {
  const id = typeof page.selected_page_id === "string" ? page.selected_page_id : null;
  const pinned = page.pinned === true;
  if (!id || (!pinned && page.state !== "SELECTED")) return null;
  return { mode, action: pinned ? "unpin" : "pin_current", page_id: id };
}
