// The assistant context snapshot: the main window says which view the user is on, the detached
// assistant follows it. It travels three ways at once (page storage with a broadcast channel,
// the shell's command and event, and polling the shell), so the assistant stays informed
// whether or not both pages share storage.

import { currentViewId } from "../dashboard/views";

export { ACTIVE_NAV_KEY } from "../dashboard/views";
export const SNAPSHOT_KEY = "tarn_assistant_context_snapshot_v1";
export const CHANNEL_NAME = "tarn-assistant-context-sync";
export const SNAPSHOT_EVENT = "tarn://assistant-context-snapshot";
export const PUBLISH_EVERY_MS = 2000;
export const HIDDEN_PUBLISH_EVERY_MS = 10000;
export const FRESH_FOR_MS = 15000;

export interface ContextSnapshot {
  version: 1;
  source: "main_window";
  current_page: string;
  last_known_page: string;
  app_mode: string;
  updated_at: number;
  visibility_state: string;
  focused: boolean | null;
}

export type Freshness = "current" | "last_known" | "unknown";

export interface SnapshotView {
  status: Freshness;
  label: "Current" | "Stale / last-known" | "Last-known" | "Unknown";
  detail: string | null;
  page: string | null;
  ageSeconds: number | null;
}

export const VIEW_NAMES: Record<string, string> = {
  dashboard: "Dashboard",
  billing: "Billing",
  burn: "Burn Rate",
  limits: "Limits",
  control: "Control Center",
  analysis: "Analysis",
  flight_rules: "Flight Rules",
  assistant: "Assistant",
  sandbox: "Sandbox",
  terminal: "Terminal",
  evaluate: "Evaluate",
};

export function viewName(id: string | null): string {
  if (!id) return "Unknown";
  return VIEW_NAMES[id] ?? id.replace(/_/g, " ").replace(/\b\w/g, (c) => c.toUpperCase());
}

export function buildSnapshot(input: {
  currentPage: string | null;
  previousPage: string | null;
  mode: string;
  now: number;
  visibility: string | undefined;
  focused: boolean | null;
}): ContextSnapshot {
  const current = input.currentPage || "dashboard";
  // While the assistant view itself is open, the view before it is what the user asks about.
  const lastKnown = current === "assistant" ? input.previousPage || "dashboard" : current;
  return {
    version: 1,
    source: "main_window",
    current_page: current,
    last_known_page: lastKnown,
    app_mode: input.mode,
    updated_at: input.now,
    visibility_state: input.visibility || "unknown",
    focused: input.focused,
  };
}

/** A snapshot from any path, or null when it is not one. */
export function readSnapshot(value: unknown): ContextSnapshot | null {
  if (typeof value === "string") {
    try {
      return readSnapshot(JSON.parse(value));
    } catch {
      return null;
    }
  }
  if (typeof value !== "object" || value === null) return null;
  const v = value as Record<string, unknown>;
  if (v.version !== 1 || typeof v.current_page !== "string") return null;
  const current = currentViewId(v.current_page);
  return {
    version: 1,
    source: "main_window",
    current_page: current,
    last_known_page:
      typeof v.last_known_page === "string" ? currentViewId(v.last_known_page) : current,
    app_mode: typeof v.app_mode === "string" ? v.app_mode : "live",
    updated_at:
      typeof v.updated_at === "number" && Number.isFinite(v.updated_at) ? v.updated_at : NaN,
    visibility_state: typeof v.visibility_state === "string" ? v.visibility_state : "unknown",
    focused: typeof v.focused === "boolean" ? v.focused : null,
  };
}

/** The snapshot to hold: an older one than the held one is ignored, whichever path brought it. */
export function acceptSnapshot(
  held: ContextSnapshot | null,
  incoming: ContextSnapshot | null,
): ContextSnapshot | null {
  if (!incoming) return held;
  if (!held) return incoming;
  if (Number.isFinite(held.updated_at) && !(incoming.updated_at > held.updated_at)) return held;
  return incoming;
}

export function freshness(
  snapshot: ContextSnapshot | null,
  storedNav: string | null,
  now: number,
): SnapshotView {
  if (!snapshot) {
    if (storedNav)
      return {
        status: "last_known",
        label: "Last-known",
        detail: "no main-window snapshot",
        page: currentViewId(storedNav),
        ageSeconds: null,
      };
    return { status: "unknown", label: "Unknown", detail: null, page: null, ageSeconds: null };
  }
  if (!Number.isFinite(snapshot.updated_at))
    return {
      status: "last_known",
      label: "Stale / last-known",
      detail: "snapshot missing timestamp",
      page: snapshot.last_known_page,
      ageSeconds: null,
    };
  const age = Math.max(0, now - snapshot.updated_at);
  const ageSeconds = Math.round(age / 1000);
  if (snapshot.current_page && age <= FRESH_FOR_MS)
    return {
      status: "current",
      label: "Current",
      detail: null,
      page: snapshot.current_page,
      ageSeconds,
    };
  return {
    status: "last_known",
    label: "Stale / last-known",
    detail: "stale main-window snapshot",
    page: snapshot.last_known_page,
    ageSeconds,
  };
}
