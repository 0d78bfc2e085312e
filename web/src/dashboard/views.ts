export type ViewModule =
  | "main"
  | "Give To Agent"
  | "Project Nexus"
  | "Token Intelligence"
  | "Billing Summary"
  | "Limits Dashboard"
  | "Alerts"
  | "Tarn Assistant Page"
  | "Evaluate Hub";

export interface ViewDef {
  id: string;
  label: string;
  module: ViewModule;
}

// Sidebar order; the id is also what the assistant context reports.
export const VIEWS: ViewDef[] = [
  { id: "dashboard", label: "Dashboard", module: "main" },
  { id: "give_to_agent", label: "Give to Agent", module: "Give To Agent" },
  { id: "projects", label: "Projects", module: "Project Nexus" },
  { id: "burn", label: "Burn Rate", module: "Token Intelligence" },
  { id: "billing", label: "Billing", module: "Billing Summary" },
  { id: "providers", label: "Providers", module: "main" },
  { id: "models", label: "Models", module: "main" },
  { id: "limits", label: "Limits", module: "Limits Dashboard" },
  { id: "alerts_center", label: "Alerts", module: "Alerts" },
  { id: "flight_rules", label: "Flight Rules", module: "main" },
  { id: "assistant", label: "Tarn Assistant", module: "Tarn Assistant Page" },
  { id: "analysis", label: "Analysis", module: "Evaluate Hub" },
  { id: "signal", label: "Signal Intelligence", module: "main" },
  { id: "replay", label: "Replay", module: "main" },
  { id: "terminal", label: "Terminal", module: "main" },
  { id: "control", label: "Control Center", module: "main" },
  { id: "mission_guide", label: "Mission Control Guide", module: "main" },
];

export const ACTIVE_NAV_KEY = "tarn_active_nav";
export const DASHBOARD_SCOPE_KEY = "tarnDashboardScope";
export const BUDGET_ALERT_DISMISSED_KEY = "tarn_budget_alert_dismissed";

// Ids the terminal and signal views had before they were named for what they open. A stored
// last view, an old link or a snapshot written by an older page may still carry them.
const FORMER_IDS: Record<string, string> = { alerts: "terminal", threat: "signal" };

/** The current id for a view id from storage, a link or another window. */
export function currentViewId(id: string): string {
  return Object.hasOwn(FORMER_IDS, id) ? FORMER_IDS[id]! : id;
}

export function initialView(stored: string | null, hash: string): string {
  const fromHash = currentViewId(hash.replace(/^#\/?/, ""));
  if (VIEWS.some((v) => v.id === fromHash)) return fromHash;
  const last = stored === null ? null : currentViewId(stored);
  if (last && VIEWS.some((v) => v.id === last)) return last;
  return "dashboard";
}

export function terminalTitle(mode: string): string {
  return `${mode.toUpperCase()} TERMINAL & SYSTEM FEED`;
}
