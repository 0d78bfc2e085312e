import { apiUrl, isDesktop, loadProviderState } from "../bridge";
import { normalizeSettings, isRecord, type NormalizedSettings } from "./settings";
import { spend, UNKNOWN_SPEND, type SpendValue } from "./spend";

/** A budget alert as the backend decided it (in the demo modes, as the demo generator did). */
export interface BudgetAlert {
  key: string;
  level: "limit" | "warning";
  title: string;
  message: string;
  dismissible: boolean;
  scope: string | null;
}

/** Enforcement off, yet the spend reached the configured limit or warning: shown, never raised. */
export interface NotEnforced {
  level: "limit" | "warning";
  threshold: number;
}

export interface FrontierStatus {
  label: string;
  color: string;
  detail: string;
}

export interface KillSwitchSummary {
  providers: number;
  models: number;
  projects: number;
  total: number;
  global: boolean;
}

export interface TelemetrySnapshot {
  appMode: string;
  isLive: boolean;
  liveRPM: number;
  liveTPM: number;
  liveLatency: number;
  liveLatencyLabel: string;
  liveLatencyScope: string;
  liveLatencyDetail: string;
  totalTokens: number;
  totalRequests: number;
  totalSpend: number | null;
  totalSpendPartial: boolean;
  budgetSpend: number | null;
  budgetSpendPartial: boolean;
  dailySpend: number | null;
  dailySpendPartial: boolean;
  latestCallCost: number | null;
  /** The latest call's cost is only a floor (part of it had no known price). */
  latestCallCostPartial: boolean;
  latestCallCostStatus: "pending" | "no_rows" | "no_cost" | "available" | "unavailable";
  latestCallProvider: string | null;
  latestCallModel: string | null;
  latestCallTimestamp: string | number | null;
  settings: NormalizedSettings;
  budgetEnforcementEnabled: boolean;
  budgetLimit: number;
  warningThreshold: number;
  currentBudgetAlert: BudgetAlert | null;
  budgetNotEnforced: NotEnforced | null;
  killSwitchActive: boolean;
  killSwitchSummary: KillSwitchSummary | null;
  /** null while the posture is unknown (no burn rate yet, or none in the answer). */
  defconLevel: number | null;
  frontierStatus: FrontierStatus | null;
  providerMetrics: Record<string, Record<string, unknown>>;
  activeProviders: string[];
  activeProviderCount: number;
  projects: Record<string, Record<string, unknown>>;
  projectCount: number;
  notificationSummary: Record<string, unknown> | null;
  frontierActiveModel: string | null;
  frontierConnected: boolean;
  frontierContextPressure: Record<string, unknown> | null;
  frontierRuntimeDiagnostics: Record<string, unknown> | null;
  contextGauge: Record<string, unknown> | null;
  contextGaugeFetch: Record<string, unknown> | null;
  apiActiveModel: string | null;
  currentModel: string | null;
  lastSyncMs: number;
  syncError: string | null;
  /** The fallback names of the endpoints whose last call failed; their figures are stale. */
  failedEndpoints: string[];
  /** When each endpoint last answered; absent means its figures were never known. */
  answeredAt: Partial<Record<SourceKey, number>>;
}

export function initialSnapshot(): TelemetrySnapshot {
  return {
    appMode: "live",
    isLive: false,
    liveRPM: 0,
    liveTPM: 0,
    liveLatency: 0,
    liveLatencyLabel: "LATENCY",
    liveLatencyScope: "unavailable",
    liveLatencyDetail: "",
    totalTokens: 0,
    totalRequests: 0,
    totalSpend: null,
    totalSpendPartial: false,
    budgetSpend: null,
    budgetSpendPartial: false,
    dailySpend: null,
    dailySpendPartial: false,
    latestCallCost: null,
    latestCallCostPartial: false,
    latestCallCostStatus: "pending",
    latestCallProvider: null,
    latestCallModel: null,
    latestCallTimestamp: null,
    settings: normalizeSettings({}),
    budgetEnforcementEnabled: false,
    budgetLimit: 0,
    warningThreshold: 0,
    currentBudgetAlert: null,
    budgetNotEnforced: null,
    killSwitchActive: false,
    killSwitchSummary: null,
    defconLevel: null,
    frontierStatus: null,
    providerMetrics: {},
    activeProviders: [],
    activeProviderCount: 0,
    projects: {},
    projectCount: 0,
    notificationSummary: null,
    frontierActiveModel: null,
    frontierConnected: false,
    frontierContextPressure: null,
    frontierRuntimeDiagnostics: null,
    contextGauge: null,
    contextGaugeFetch: null,
    apiActiveModel: null,
    currentModel: null,
    lastSyncMs: 0,
    syncError: null,
    failedEndpoints: [],
    answeredAt: {},
  };
}

export interface EndpointResult {
  ok: boolean;
  status: number | null;
  data: unknown;
  error: string | null;
}

export type PollKey =
  | "stats"
  | "settings"
  | "burn"
  | "background"
  | "spending"
  | "notifications"
  | "frontier"
  | "replay"
  | "alerts";

/** Every read the figures come from: the shared poll, and the dashboard's own reads. */
export type SourceKey = PollKey | "providers" | "webLimits";

export interface PollAnswers {
  results: Record<PollKey, EndpointResult>;
  providerState: unknown;
  backgroundRequest: string;
  fetchedAtMs: number;
}

export const POLL_PLAN: Record<PollKey, { path: string; name: string }> = {
  stats: { path: "/stats?source=live", name: "stats unavailable" },
  settings: { path: "/settings", name: "settings unavailable" },
  burn: { path: "/stats/burn_rate?source=live", name: "burn rate unavailable" },
  background: { path: "/background/status", name: "background status unavailable" },
  spending: { path: "/stats/spending?source=live", name: "spending unavailable" },
  notifications: { path: "/notifications/status", name: "notifications unavailable" },
  frontier: { path: "/stats?source=frontier", name: "frontier stats unavailable" },
  replay: { path: "/replay/recent?count=1", name: "recent replay unavailable" },
  alerts: { path: "/alerts/current", name: "alerts unavailable" },
};

/** The names a failing read is reported under ("… unavailable"). */
export const SOURCE_NAMES: Record<SourceKey, string> = {
  ...(Object.fromEntries(Object.entries(POLL_PLAN).map(([k, v]) => [k, v.name])) as Record<
    PollKey,
    string
  >),
  providers: "provider stats unavailable",
  webLimits: "web limits unavailable",
};

/** No backend call may hang a poll: past this, the call counts as failed. */
export const FETCH_TIMEOUT_MS = 8000;

export async function fetchJson(
  url: string,
  name: string,
  init?: RequestInit,
  timeoutMs: number = FETCH_TIMEOUT_MS,
): Promise<EndpointResult> {
  const abort = new AbortController();
  const timer = setTimeout(() => abort.abort(), timeoutMs);
  const outer = init?.signal;
  if (outer) {
    if (outer.aborted) abort.abort();
    else outer.addEventListener("abort", () => abort.abort(), { once: true });
  }
  let response: Response;
  let text: string;
  try {
    response = await fetch(url, { ...init, signal: abort.signal });
    text = await response.text();
  } catch (error) {
    return {
      ok: false,
      status: null,
      data: null,
      error: abort.signal.aborted
        ? `${name} (no answer within ${Math.round(timeoutMs / 1000)} s)`
        : error instanceof Error
          ? error.message
          : String(error),
    };
  } finally {
    clearTimeout(timer);
  }
  let data: unknown = null;
  try {
    data = text ? JSON.parse(text) : null;
  } catch {
    return { ok: false, status: response.status, data: null, error: `${name} JSON parse failed` };
  }
  return { ok: response.ok, status: response.status, data, error: response.ok ? null : name };
}

export function backgroundStatusRequest(
  mode: string,
  nowMs: number,
): { url: string; init: RequestInit } {
  const url = apiUrl(`/background/status?mode=${encodeURIComponent(mode)}&_tarn_ctx_ts=${nowMs}`);
  return {
    url,
    init: {
      cache: "no-store",
      headers: { "X-Tarn-Mode": mode, "Cache-Control": "no-cache", Pragma: "no-cache" },
    },
  };
}

export async function pollOnce(nowMs: number = Date.now()): Promise<PollAnswers> {
  const bg = backgroundStatusRequest("live", nowMs);
  const keys = Object.keys(POLL_PLAN) as PollKey[];
  const providerState = isDesktop()
    ? loadProviderState("live").catch(() => null)
    : Promise.resolve(null);
  const fetched = await Promise.all(
    keys.map((key) =>
      key === "background"
        ? fetchJson(bg.url, POLL_PLAN.background.name, bg.init)
        : fetchJson(apiUrl(POLL_PLAN[key].path), POLL_PLAN[key].name),
    ),
  );
  const results = Object.fromEntries(keys.map((k, i) => [k, fetched[i]])) as Record<
    PollKey,
    EndpointResult
  >;
  return {
    results,
    providerState: await providerState,
    backgroundRequest: `GET ${bg.url}`,
    fetchedAtMs: nowMs,
  };
}

// ---- derivations ------------------------------------------------------------------------------

const obj = (v: unknown): Record<string, unknown> => (isRecord(v) ? v : {});
const numOr = (v: unknown, fallback: number): number =>
  typeof v === "number" && Number.isFinite(v) ? v : fallback;
const numOrNull = (v: unknown): number | null =>
  typeof v === "number" && Number.isFinite(v) ? v : null;
const text = (v: unknown): string | null => (typeof v === "string" && v.trim() ? v : null);

export function localDateKey(date: Date): string {
  const y = date.getFullYear();
  const m = String(date.getMonth() + 1).padStart(2, "0");
  const d = String(date.getDate()).padStart(2, "0");
  return `${y}-${m}-${d}`;
}

export function spendingRows(data: unknown): Record<string, unknown>[] {
  if (Array.isArray(data)) return data.filter(isRecord);
  const o = obj(data);
  for (const key of ["rows", "daily", "days", "spending"]) {
    if (Array.isArray(o[key])) return (o[key] as unknown[]).filter(isRecord);
  }
  return [];
}

export function dailySpendFrom(data: unknown, today: string): SpendValue {
  const rows = spendingRows(data);
  for (let i = rows.length - 1; i >= 0; i--) {
    const row = rows[i]!;
    const day =
      typeof row.day === "string" ? row.day : typeof row.date === "string" ? row.date : "";
    if (day.slice(0, 10) !== today) continue;
    const unknownRows = numOr(row.amount_unknown_rows, 0);
    const amount = numOrNull(row.amount);
    if (amount === null) return UNKNOWN_SPEND;
    return spend(amount, row.amount_partial === true || unknownRows > 0);
  }
  return UNKNOWN_SPEND;
}

export function budgetSpendFrom(cycle: unknown): SpendValue {
  const c = obj(cycle);
  const amount = numOrNull(c.spend_usd);
  const known = numOrNull(c.spend_known_rows);
  const unknown = numOrNull(c.spend_unknown_rows);
  if (amount === null) return UNKNOWN_SPEND;
  const value = Math.max(0, amount);
  if (known === null || unknown === null) return spend(value, true);
  if (unknown > 0 && known === 0) return UNKNOWN_SPEND;
  // Rows whose own cost is a floor make the sum a floor too.
  return spend(value, unknown > 0 || c.spend_partial === true);
}

const LEVELS = new Set(["limit", "warning"]);

/**
 * The backend's alert decision ("/alerts/current"): the most severe budget alert (the kill switch
 * has its own display) and the not-enforced crossing. Nothing here compares spend with a limit.
 */
export function alertDecisionFrom(data: unknown): {
  alert: BudgetAlert | null;
  notEnforced: NotEnforced | null;
} {
  const d = obj(data);
  const list = Array.isArray(d.alerts) ? d.alerts.filter(isRecord) : [];
  const first = list.find((a) => LEVELS.has(String(a.level)) && typeof a.key === "string");
  const alert: BudgetAlert | null = first
    ? {
        key: String(first.key),
        level: first.level as BudgetAlert["level"],
        title: text(first.title) ?? "",
        message: text(first.message) ?? "",
        dismissible: first.dismissible === true,
        scope: text(first.scope),
      }
    : null;
  const n = obj(d.not_enforced);
  const notEnforced =
    LEVELS.has(String(n.level)) && typeof n.threshold === "number"
      ? { level: n.level as NotEnforced["level"], threshold: n.threshold }
      : null;
  return { alert, notEnforced };
}

function countTruthy(v: unknown): number {
  return Object.values(obj(v)).filter(Boolean).length;
}

export function frontierStatusFrom(
  isLive: boolean,
  settings: NormalizedSettings,
  background: Record<string, unknown>,
): FrontierStatus {
  if (!isLive) {
    return {
      label: "[DEMO]",
      color: "#C4B5FD",
      detail: "Demo modes never reflect real browser extension connectivity.",
    };
  }
  const rec = settings.background_recording;
  if (!rec.enabled || !rec.frontier_enabled) {
    return {
      label: "FRONTIER LINK PAUSED",
      color: "#FCD34D",
      detail: "Frontier heartbeat checks pause when Background Recording is turned off.",
    };
  }
  const frontier = obj(background.frontier);
  const connected = background.extension_connected === true || frontier.connected === true;
  const detail = text(background.extension_detail) ?? text(frontier.detail);
  return connected
    ? {
        label: "FRONTIER LINK CONNECTED",
        color: "#6EE7B7",
        detail: detail ?? "Extension heartbeat is current.",
      }
    : {
        label: "FRONTIER LINK DISCONNECTED",
        color: "#FCA5A5",
        detail: detail ?? "No Frontier heartbeat has been seen yet.",
      };
}

const PRESSURE_NUMERIC = [
  "score",
  "turn_count",
  "context_limit",
  "observed_fill_ratio",
  "estimated_tokens",
  "estimated_input_tokens",
  "estimated_output_tokens",
  "confidence",
];
const PRESSURE_TEXT = [
  "page_id",
  "band",
  "state",
  "model",
  "provider",
  "conversation_id",
  "evidence_source",
];

export function contextPressureFrom(
  isLive: boolean,
  background: Record<string, unknown>,
): Record<string, unknown> | null {
  const p = obj(obj(background.frontier).context_pressure);
  if (!isLive || p.has_signal !== true) return null;
  const out: Record<string, unknown> = { has_signal: true, stale: p.stale === true };
  for (const key of PRESSURE_TEXT) if (typeof p[key] === "string") out[key] = p[key];
  for (const key of PRESSURE_NUMERIC) {
    const v = p[key];
    if (typeof v === "number" && Number.isFinite(v) && v >= 0) out[key] = v;
  }
  for (const key of ["size_evidence", "ledger_evidence", "page"])
    if (isRecord(p[key])) out[key] = p[key];
  return out;
}

function modelOf(o: Record<string, unknown>): string | null {
  return (
    text(o.active_model) ??
    text(o.current_model) ??
    text(o.last_model) ??
    text(obj(o.latest_call).model) ??
    null
  );
}

export interface DeriveContext {
  nowMs: number;
  today: string;
}

const failedCall = (r: EndpointResult) => !r.ok && r.error !== null;

/** Project map: the native provider state's projects, else the settings' own, each joined with
 * the spend the backend measured for the requests that carried the project header. */
export function projectsFrom(
  providerState: unknown,
  settingsProjects: unknown,
  projectSpend: unknown,
): Record<string, Record<string, unknown>> {
  const native = obj(providerState).projects;
  const base = (
    isRecord(native) ? native : isRecord(settingsProjects) ? settingsProjects : {}
  ) as Record<string, unknown>;
  const out: Record<string, Record<string, unknown>> = {};
  for (const [name, p] of Object.entries(base)) out[name] = isRecord(p) ? { ...p } : {};
  for (const [name, m] of Object.entries(obj(projectSpend))) {
    if (!isRecord(m)) continue;
    const cost = numOrNull(m.cost);
    out[name] = {
      active: true,
      ...out[name],
      requests: numOr(m.requests, 0),
      tokens: numOr(m.tokens, 0),
      spent: cost,
      spendPartial: m.cost_partial === true,
      // Measured by the backend from the proxied rows, so it is the verified figure.
      spend_source: cost === null ? "unknown" : "verified",
    };
  }
  return out;
}

/** Builds the next snapshot; throws when the backend answered neither stats nor settings. */
export function deriveSnapshot(
  prev: TelemetrySnapshot,
  answers: PollAnswers,
  ctx: DeriveContext,
): TelemetrySnapshot {
  const r = answers.results;
  const isLive = r.stats.ok || r.settings.ok;
  if (!isLive)
    throw new Error(
      r.stats.error && r.stats.status !== null ? r.stats.error : "Backend unreachable",
    );

  const statsOk = r.stats.ok;
  const stats = statsOk ? obj(r.stats.data) : {};
  const settings = r.settings.ok ? normalizeSettings(r.settings.data) : prev.settings;
  const burn = r.burn.ok ? obj(r.burn.data) : {};
  const background = r.background.ok ? obj(r.background.data) : {};
  const frontierStats = r.frontier.ok ? obj(r.frontier.data) : {};

  const answeredAt = { ...prev.answeredAt };
  const failedEndpoints: string[] = [];
  for (const key of Object.keys(r) as PollKey[]) {
    if (r[key].ok) answeredAt[key] = ctx.nowMs;
    else if (failedCall(r[key])) failedEndpoints.push(POLL_PLAN[key].name);
  }

  const total = statsOk
    ? spend(numOrNull(stats.total_cost), stats.cost_partial === true)
    : spend(prev.totalSpend, prev.totalSpendPartial);
  const daily = r.spending.ok
    ? dailySpendFrom(r.spending.data, ctx.today)
    : spend(prev.dailySpend, prev.dailySpendPartial);
  const budget = statsOk
    ? budgetSpendFrom(stats.tarn_budget_cycle)
    : spend(prev.budgetSpend, prev.budgetSpendPartial);

  const enforcement = settings.budget_enforcement_enabled;
  const budgetLimit = Math.max(0, settings.budget_limit);
  const decision = r.alerts.ok ? alertDecisionFrom(r.alerts.data) : null;
  const warningThreshold = enforcement
    ? Math.max(
        0,
        budgetLimit > 0 ? Math.min(settings.warning_limit, budgetLimit) : settings.warning_limit,
      )
    : 0;

  let providerMetrics = prev.providerMetrics;
  let activeProviders = prev.activeProviders;
  if (statsOk) {
    providerMetrics = {};
    for (const [k, v] of Object.entries(obj(stats.providers)))
      if (isRecord(v)) providerMetrics[k] = v;
    activeProviders = Object.entries(providerMetrics)
      .filter(([, v]) => numOr(v.requests, 0) > 0 || numOr(v.cost, numOr(v.total_cost, 0)) > 0)
      .map(([k]) => k);
  }

  const projects =
    statsOk || r.settings.ok || answers.providerState !== null
      ? projectsFrom(
          answers.providerState,
          settings.raw.projects,
          statsOk ? stats.project_spend : undefined,
        )
      : prev.projects;
  // Stats failing this round must not wipe the measured spend of the projects it knew.
  if (!statsOk)
    for (const [name, p] of Object.entries(prev.projects))
      if (p.spend_source === "verified" || p.spend_source === "unknown")
        projects[name] = { ...projects[name], ...p };

  let latestCallCost: number | null = null;
  let latestCallCostPartial = false;
  let latestCallCostStatus: TelemetrySnapshot["latestCallCostStatus"] = "unavailable";
  let latestCall: Record<string, unknown> = {};
  if (r.replay.ok) {
    const entries = obj(r.replay.data).entries;
    const first = Array.isArray(entries) ? entries.find(isRecord) : undefined;
    if (!first) latestCallCostStatus = "no_rows";
    else {
      latestCall = first;
      const cost = numOrNull(first.cost ?? first.cost_usd);
      if (cost === null || cost < 0) latestCallCostStatus = "no_cost";
      else {
        latestCallCostStatus = "available";
        latestCallCost = cost;
        latestCallCostPartial = first.cost_partial === true;
      }
    }
  }

  const gauge = isRecord(background.context_gauge) ? background.context_gauge : null;
  const diagnostics = obj(obj(background.frontier).runtime_diagnostics);
  const apiActiveModel = statsOk ? modelOf(stats) : prev.apiActiveModel;
  const frontierActiveModel = text(diagnostics.model) ?? modelOf(frontierStats);
  const ks = {
    providers: countTruthy(settings.raw.provider_killswitches),
    models: countTruthy(settings.raw.model_killswitches),
    projects: countTruthy(settings.raw.project_killswitches),
  };
  // Requests and tokens per minute over the same 60 seconds; the five-minute burn velocity
  // stands in only when the stats carry no token rate.
  const liveTPM = statsOk
    ? numOr(stats.tpm, numOr(burn.total_burn_velocity, prev.liveTPM))
    : prev.liveTPM;

  let defconLevel = prev.defconLevel;
  if (r.burn.ok) {
    const d = numOrNull(burn.defcon);
    defconLevel = d !== null && d >= 1 && d <= 5 ? Math.round(d) : null;
  }

  return {
    ...prev,
    appMode: "live",
    isLive: true,
    liveRPM: statsOk ? numOr(stats.rpm, 0) : prev.liveRPM,
    liveTPM,
    liveLatency: statsOk ? numOr(stats.latency, 0) : prev.liveLatency,
    liveLatencyLabel: statsOk ? (text(stats.latency_label) ?? "LATENCY") : prev.liveLatencyLabel,
    liveLatencyScope: statsOk
      ? (text(stats.latency_scope) ?? "unavailable")
      : prev.liveLatencyScope,
    liveLatencyDetail: statsOk
      ? typeof stats.latency_detail === "string"
        ? stats.latency_detail
        : ""
      : prev.liveLatencyDetail,
    totalTokens: statsOk ? numOr(stats.total_tokens, numOr(stats.tokens, 0)) : prev.totalTokens,
    totalRequests: statsOk
      ? numOr(stats.total_requests, numOr(stats.requests, 0))
      : prev.totalRequests,
    totalSpend: total.amount,
    totalSpendPartial: total.partial,
    budgetSpend: budget.amount,
    budgetSpendPartial: budget.partial,
    dailySpend: daily.amount,
    dailySpendPartial: daily.partial,
    latestCallCost,
    latestCallCostPartial,
    latestCallCostStatus,
    latestCallProvider: text(latestCall.provider),
    latestCallModel: text(latestCall.model),
    latestCallTimestamp:
      typeof latestCall.timestamp === "string" || typeof latestCall.timestamp === "number"
        ? latestCall.timestamp
        : null,
    settings,
    budgetEnforcementEnabled: enforcement,
    budgetLimit,
    warningThreshold,
    currentBudgetAlert: decision ? decision.alert : prev.currentBudgetAlert,
    budgetNotEnforced: decision ? decision.notEnforced : prev.budgetNotEnforced,
    killSwitchActive: settings.kill_switch_active,
    killSwitchSummary: {
      ...ks,
      total: ks.providers + ks.models + ks.projects,
      global: settings.kill_switch_active,
    },
    defconLevel,
    frontierStatus: frontierStatusFrom(true, settings, background),
    providerMetrics,
    activeProviders,
    activeProviderCount: activeProviders.length,
    projects,
    projectCount: Object.keys(projects).length,
    notificationSummary: r.notifications.ok ? obj(r.notifications.data) : prev.notificationSummary,
    frontierActiveModel,
    frontierConnected:
      frontierStatusFrom(true, settings, background).label === "FRONTIER LINK CONNECTED",
    frontierContextPressure: contextPressureFrom(true, background),
    frontierRuntimeDiagnostics: Object.keys(diagnostics).length ? diagnostics : null,
    contextGauge: gauge,
    contextGaugeFetch: {
      error: r.background.ok
        ? gauge
          ? null
          : "context gauge snapshot unavailable"
        : r.background.error,
      status: r.background.status,
      fetchedAtMs: answers.fetchedAtMs,
      request: answers.backgroundRequest,
    },
    apiActiveModel,
    currentModel: frontierActiveModel ?? apiActiveModel,
    lastSyncMs: ctx.nowMs,
    syncError: null,
    failedEndpoints,
    answeredAt,
  };
}

/** A failed poll keeps every figure and says why. */
export function failedSnapshot(prev: TelemetrySnapshot, error: unknown): TelemetrySnapshot {
  const message = error instanceof Error && error.message ? error.message : "Backend unreachable";
  return { ...prev, isLive: false, syncError: message };
}

export type Staleness = "never" | "fresh" | "recent" | "stale";

export function staleness(lastSyncMs: number, nowMs: number): Staleness {
  if (!lastSyncMs) return "never";
  const age = nowMs - lastSyncMs;
  if (age < 5000) return "fresh";
  if (age < 15000) return "recent";
  return "stale";
}
