import type { AppMode } from "../bridge/mode";

export const PROJECT_SCOPE_STORAGE_KEY = "tarn_cockpit_project_scope_v1";

export type ScopeMode = "project" | "all" | "global";
export interface CockpitProjectScope {
  mode: ScopeMode;
  projectName: string;
  appMode: AppMode | "";
}

const MODES: readonly string[] = ["live", "showcase", "sandbox"];

export function normalizeProjectScope(input: unknown): CockpitProjectScope {
  if (typeof input === "string") {
    const name = input.trim();
    return { mode: name ? "project" : "global", projectName: name, appMode: "" };
  }
  const o = typeof input === "object" && input !== null ? (input as Record<string, unknown>) : {};
  const name = typeof o.projectName === "string" ? o.projectName.trim() : "";
  const mode: ScopeMode =
    o.mode === "project" || o.mode === "all" || o.mode === "global"
      ? o.mode
      : name
        ? "project"
        : "global";
  const appMode =
    typeof o.appMode === "string" && MODES.includes(o.appMode) ? (o.appMode as AppMode) : "";
  return { mode, projectName: name, appMode };
}

export const GLOBAL_SCOPE: CockpitProjectScope = { mode: "global", projectName: "", appMode: "" };

/** A scope stamped with another application mode does not carry over to this one. */
export function scopeForMode(scope: CockpitProjectScope, mode: AppMode): CockpitProjectScope {
  if (!scope.appMode || scope.appMode === mode) return scope;
  if (scope.mode === "global" && !scope.projectName) return scope;
  return { mode: "global", projectName: "", appMode: mode };
}

export type SelectionState = "global" | "all" | "selected" | "missing" | "none";

export interface ProjectRow {
  name: string;
  active: boolean;
  spend: number | null;
  limit: number | null;
}

export interface ProjectView {
  projects: ProjectRow[];
  selection: SelectionState;
  selected: ProjectRow | null;
  detail: string;
  spendDetail: string | null;
}

const VERIFIED_KEYS = ["spend_truth", "spendTruth", "spend_source", "spendSource"];

function spendCounts(p: Record<string, unknown>, mode: AppMode): number | null {
  if (typeof p.spent !== "number" || !Number.isFinite(p.spent)) return null;
  if (mode !== "live") return p.spent;
  const verified = p.spendVerified === true || VERIFIED_KEYS.some((k) => p[k] === "verified");
  return verified ? p.spent : null;
}

export function deriveProjectView(
  scope: CockpitProjectScope,
  projects: Record<string, unknown>,
  mode: AppMode,
): ProjectView {
  const rows: ProjectRow[] = Object.entries(projects)
    .filter(([, v]) => typeof v === "object" && v !== null)
    .map(([name, v]) => {
      const p = v as Record<string, unknown>;
      const limit =
        typeof p.limit === "number" && Number.isFinite(p.limit) && p.limit >= 0 ? p.limit : null;
      const active = p.active !== false && p.status !== "inactive" && p.archived !== true;
      return { name, active, spend: spendCounts(p, mode), limit };
    })
    .sort((a, b) => Number(b.active) - Number(a.active) || a.name.localeCompare(b.name));

  if (scope.mode === "global") {
    return {
      projects: rows,
      selection: "global",
      selected: null,
      detail:
        "Global cockpit view is active. This is the overall operator view, separate from explicit all-project aggregation.",
      spendDetail: null,
    };
  }
  if (scope.mode === "all") {
    return {
      projects: rows,
      selection: "all",
      selected: null,
      detail: rows.length
        ? "All Projects project view is active. Shared project posture stays visible while single-project spend stays unavailable until you choose one project."
        : "All Projects project view is active, but no projects are available in the current mode.",
      spendDetail: null,
    };
  }
  if (!scope.projectName) {
    return {
      projects: rows,
      selection: "none",
      selected: null,
      detail: rows.length
        ? "Single Project is ready. Choose a project to bring scoped cells online."
        : "No projects are available in the current mode.",
      spendDetail: null,
    };
  }
  const selected = rows.find((r) => r.name === scope.projectName) ?? null;
  if (!selected) {
    return {
      projects: rows,
      selection: "missing",
      selected: null,
      detail: `${scope.projectName} is unavailable in the current mode.`,
      spendDetail: "Project spend is unavailable for the current scoped project.",
    };
  }
  return {
    projects: rows,
    selection: "selected",
    selected,
    detail: `${scope.projectName} is the active cockpit project scope.`,
    spendDetail:
      selected.spend === null
        ? mode === "live"
          ? `No verified live project spend is available for ${scope.projectName} yet.`
          : "Project spend is unavailable for the current scoped project."
        : null,
  };
}
