// One copyable answer to "which backend is this surface talking to, and does the browser
// extension's telemetry reach it?", graded PASS / WATCH / FAIL with one next action.
import { apiBase, loadRuntimeDoctorContext, isDesktop } from "../bridge";
import type { ProjectIdentity } from "./projectIdentity";

type Rec = Record<string, unknown>;
const obj = (v: unknown): Rec =>
  v && typeof v === "object" && !Array.isArray(v) ? (v as Rec) : {};
const str = (v: unknown): string | null => (typeof v === "string" && v.trim() ? v : null);
const num = (v: unknown): number | null => (typeof v === "number" && Number.isFinite(v) ? v : null);

export const PAGE_STALE_SECONDS = 90;

export interface FrontendIdentity {
  actualAppId: string | null;
  actualAppName: string | null;
  expectedAppId: string | null;
  expectedAppName: string | null;
  source: string;
  runtimeMode: string | null;
  dev: boolean | null;
  unavailableReason: string | null;
  required?: boolean;
}

export function ghostIdentity(): FrontendIdentity {
  return {
    actualAppId: "tarn-monitor",
    actualAppName: "Tarn-Monitor",
    expectedAppId: "tarn-monitor",
    expectedAppName: "Tarn-Monitor",
    source: "ghost_surface_frontend_identity",
    runtimeMode: "production",
    dev: false,
    unavailableReason: null,
    required: true,
  };
}

export interface StatusFetch {
  ok: boolean;
  status: number | null;
  statusText: string | null;
  payload: unknown;
  parsed: boolean;
  parseError: string | null;
  error: string | null;
  request: Rec;
}

function unreachable(request: Rec, error: string): StatusFetch {
  return {
    ok: false,
    status: null,
    statusText: null,
    payload: null,
    parsed: false,
    parseError: null,
    error,
    request,
  };
}

export async function fetchDoctorStatus(
  apiBase: string | null,
  modeIn: string,
  nowMs = Date.now(),
): Promise<StatusFetch> {
  const mode = (modeIn || "live").toLowerCase();
  const request: Rec = { apiBase, mode, headerMode: mode, endpoint: "/background/status" };
  if (!apiBase) return unreachable(request, "doctor api base unavailable");
  const url = `${apiBase.replace(/\/+$/, "")}/background/status?mode=${encodeURIComponent(mode)}&_tarn_doctor_ts=${nowMs}`;
  request.url = url.replace(/_tarn_doctor_ts=\d+/, "_tarn_doctor_ts=present");
  request.query = { mode, _tarn_doctor_ts: "present" };
  request.headers = { "X-Tarn-Mode": mode, "Cache-Control": "no-cache", Pragma: "no-cache" };
  const ctl = new AbortController();
  const timer = setTimeout(() => ctl.abort(), 3000);
  try {
    const r = await fetch(url, {
      cache: "no-store",
      signal: ctl.signal,
      headers: { "X-Tarn-Mode": mode, "Cache-Control": "no-cache", Pragma: "no-cache" },
    });
    const text = await r.text();
    let payload: unknown = null;
    let parseError: string | null = null;
    try {
      payload = JSON.parse(text);
    } catch (e) {
      parseError = e instanceof Error ? e.message : String(e);
    }
    return {
      ok: r.ok,
      status: r.status,
      statusText: r.statusText,
      payload,
      parsed: parseError === null && obj(payload) === payload,
      parseError,
      error: r.ok ? null : `HTTP ${r.status} ${r.statusText}`.trim(),
      request,
    };
  } catch (e) {
    return unreachable(request, e instanceof Error ? e.message : String(e));
  } finally {
    clearTimeout(timer);
  }
}

export async function runtimeContext(): Promise<Rec> {
  const fallback = {
    apiBase: apiBase() || null,
    apiBaseSource: "browser_api_base",
    repo: {},
    preflight: {
      status: "unavailable",
      headline: "Backend owner evidence is unavailable outside the desktop shell.",
    },
  };
  if (!isDesktop()) return fallback;
  try {
    const ctx = await loadRuntimeDoctorContext();
    return obj(ctx) === ctx ? (ctx as Rec) : fallback;
  } catch {
    return fallback;
  }
}

export interface DoctorSnapshot {
  kind: "tarn_doctor_snapshot";
  version: 1;
  capturedAt: string;
  repo: Rec;
  runtime: { apiBase: string | null; apiBaseSource: string };
  frontend: Rec;
  statusReachable: boolean;
  statusParsed: boolean;
  statusError: string | null;
  request: Rec;
  preflight: Rec;
  backendPort: Rec;
  mode: Rec;
  page: Rec;
  project: Rec;
  model: Rec;
  frontier: Rec;
  context: Rec;
  result: { level: "PASS" | "WATCH" | "FAIL"; reasons: string[]; nextAction: string };
}

function cleanBase(v: unknown): string | null {
  const s = str(v);
  if (!s || !/^https?:\/\//i.test(s)) return null;
  return s.replace(/\/+$/, "");
}

export function pageAgeSeconds(updated: unknown, nowMs: number): number | null {
  const n = num(updated);
  if (n === null) return null;
  const ms = n > 100_000_000_000 ? n : n * 1000;
  return Math.max(0, (nowMs - ms) / 1000);
}

export interface SnapshotInput {
  payload: unknown;
  reachable: boolean;
  parsed: boolean;
  statusError: string | null;
  request: Rec;
  context: Rec;
  frontend: FrontendIdentity;
  capturedAtMs: number;
  project?: ProjectIdentity | null;
  openTarget?: { same_project_new_chat?: boolean; reason?: string } | null;
  modelLabel?: (model: string) => string | null;
}

export function buildSnapshot(i: SnapshotInput): DoctorSnapshot {
  const s = obj(i.payload);
  const gauge = obj(s.context_gauge);
  const mp = obj(gauge.monitored_page);
  const frontier = obj(s.frontier);
  const pressure = obj(frontier.context_pressure);
  const diag = obj(frontier.runtime_diagnostics);
  const size = obj(pressure.size_evidence);
  const ctxRepo = obj(i.context.repo);
  const repo = {
    path: str(ctxRepo.path),
    branch: str(ctxRepo.branch),
    commit: str(ctxRepo.commit),
  };
  const apiBase = cleanBase(i.context.apiBase) ?? cleanBase(i.request.apiBase);
  const pre = obj(i.context.preflight);
  const preflight = {
    available:
      (str(pre.status) ?? "unavailable") !== "unavailable" || !!pre.owner || num(pre.port) !== null,
    host: str(pre.host),
    port: num(pre.port),
    status: str(pre.status) ?? "unavailable",
    headline: str(pre.headline) ?? "Backend owner evidence unavailable.",
    nextAction: str(pre.nextAction),
    owner: pre.owner
      ? { pid: obj(pre.owner).pid ?? null, processName: obj(pre.owner).processName ?? null }
      : null,
  };
  const bp = obj(i.context.backendPort);
  const bpStatus = ["shared", "split", "unknown"].includes(String(bp.status))
    ? String(bp.status)
    : "unavailable";
  const backendPort = {
    available: bpStatus !== "unavailable",
    status: bpStatus,
    expectedPort: num(bp.expectedPort),
    actualPort: num(bp.actualPort),
    sharedWithExtension:
      typeof bp.sharedWithExtension === "boolean" ? bp.sharedWithExtension : null,
    headline: str(bp.headline) ?? "Backend port evidence is unavailable outside the desktop shell.",
    nextAction: str(bp.nextAction),
    extensionPortOwner: bp.extensionPortOwner ?? null,
  };
  const fe = i.frontend;
  const frontend = {
    available: !!fe.actualAppId,
    required: fe.required === true,
    actualAppId: fe.actualAppId,
    actualAppName: fe.actualAppName,
    expectedAppId: fe.expectedAppId,
    expectedAppName: fe.expectedAppName,
    source: fe.source || "unavailable",
    mismatch: !!fe.actualAppId && fe.actualAppId !== fe.expectedAppId,
    unavailableReason: fe.actualAppId
      ? null
      : (fe.unavailableReason ?? "frontend identity marker unavailable"),
    runtimeMode: fe.runtimeMode,
    dev: fe.dev,
  };
  const requested = str(i.request.mode)?.toLowerCase() ?? null;
  const headerMode = str(i.request.headerMode)?.toLowerCase() ?? null;
  const statusMode = str(s.mode)?.toLowerCase() ?? null;
  const gaugeMode = str(gauge.mode)?.toLowerCase() ?? null;
  const effective = gaugeMode ?? statusMode;
  const observedModes = [
    ...new Set(
      [requested, headerMode, statusMode, gaugeMode, effective].filter((m): m is string => !!m),
    ),
  ];
  const mode = {
    requested,
    headerMode,
    statusMode,
    contextGaugeMode: gaugeMode,
    effective: effective ?? "unavailable",
    evidence: gaugeMode
      ? "context_gauge.mode"
      : statusMode
        ? "status.mode"
        : "unavailable - backend did not report mode evidence",
    mixed: observedModes.length > 1,
    observedModes,
  };
  const selectedId = str(mp.selected_page_id);
  const state = str(mp.state) ?? "unavailable";
  const age = selectedId ? pageAgeSeconds(mp.updated_ts, i.capturedAtMs) : null;
  const stale =
    mp.stale === true ||
    state === "STALE" ||
    state === "PINNED_STALE" ||
    (age !== null && age > PAGE_STALE_SECONDS);
  const candidates = Array.isArray(mp.candidates) ? mp.candidates.length : null;
  const page = {
    state,
    selectedPageId: selectedId,
    stale,
    current: !!selectedId && !stale && (state === "SELECTED" || state === "AMBIGUOUS"),
    ageSeconds: age,
    provider: str(mp.provider),
    host: str(mp.host),
    pathHead: str(mp.path_head),
    title: str(mp.title),
    identityConfidence: str(mp.identity_confidence),
    signalConfidence: str(mp.signal_confidence),
    pinned: mp.pinned === true,
    pinState: str(mp.pin_state),
    candidateCount: num(mp.candidate_count) ?? candidates,
    posture: str(mp.posture),
  };
  const model = str(diag.model) ?? str(pressure.model);
  const modelRec = {
    provider: str(diag.provider) ?? str(pressure.provider) ?? str(frontier.last_provider),
    model,
    label: model ? (i.modelLabel?.(model) ?? model) : null,
    source: str(diag.model_readout_source) ?? "unknown",
    turnCount: num(diag.turn_count) ?? num(pressure.turn_count),
    reasons: Array.isArray(diag.runtime_reasons) ? diag.runtime_reasons : [],
  };
  const lastSignal = num(diag.last_signal_at) ?? num(frontier.last_signal_at);
  const frontierRec = {
    enabled: frontier.enabled ?? null,
    connected: frontier.connected ?? null,
    state: str(frontier.state) ?? "unavailable",
    heartbeatFreshness: str(diag.heartbeat_freshness) ?? "unavailable",
    lastSignalAt: lastSignal,
    lastSignalAgeSeconds:
      lastSignal !== null
        ? pageAgeSeconds(lastSignal, i.capturedAtMs)
        : num(diag.seconds_since_last_signal),
    runtimeReasons: modelRec.reasons,
    runtimeWarning: str(frontier.runtime_warning),
    runtimeEvidence: frontier.runtime_evidence ?? null,
  };
  const source =
    str(pressure.evidence_source) ??
    str(size.evidence_source) ??
    str(diag.selected_pressure_source) ??
    (pressure.has_signal === true ? "frontier_runtime" : null);
  const confidence =
    str(pressure.evidence_confidence) ?? str(size.evidence_confidence) ?? str(pressure.confidence);
  const evidence =
    source || confidence
      ? `${source ?? "source unavailable"} / ${confidence ?? "confidence unavailable"}`
      : "unavailable - no context pressure evidence reported";
  const fill = num(pressure.observed_fill_ratio) ?? num(diag.lower_bound_observed_fill_ratio);
  const tokens = num(diag.lower_bound_estimated_tokens) ?? num(size.estimated_tokens);
  const observed = [
    fill !== null ? `>=${Math.round(fill * 100)}% observed` : null,
    tokens !== null ? `>=${Math.round(tokens).toLocaleString()} estimated tokens` : null,
  ].filter(Boolean);
  const updated = num(pressure.updated_ts);
  const context = {
    state: str(pressure.state) ?? "unavailable",
    band: str(pressure.band),
    posture: str(mp.posture),
    monitoredPageState: state,
    evidence,
    evidenceSource: source,
    evidenceConfidence: confidence,
    observed: observed.length
      ? observed.join(", ")
      : "unavailable - no observed lower-bound size signal",
    stale: pressure.stale === true,
    detail: str(pressure.limit_notice),
    updatedAt: updated,
    updatedAgeSeconds: updated !== null ? pageAgeSeconds(updated, i.capturedAtMs) : null,
  };
  const snap: DoctorSnapshot = {
    kind: "tarn_doctor_snapshot",
    version: 1,
    capturedAt: new Date(i.capturedAtMs).toISOString(),
    repo: { ...repo, available: !!(repo.path || repo.branch || repo.commit) },
    runtime: {
      apiBase,
      apiBaseSource: str(i.context.apiBaseSource) ?? (apiBase ? "request_url" : "unavailable"),
    },
    frontend,
    statusReachable: i.reachable,
    statusParsed: i.parsed,
    statusError: i.statusError,
    request: i.request,
    preflight,
    backendPort,
    mode,
    page,
    project: {
      state: i.project?.state ?? "unavailable",
      label: i.project?.label ?? null,
      source: i.project?.source ?? null,
      reason: i.project?.reason ?? null,
      providerProjectId: i.project?.providerProjectId ?? null,
      providerProjectUrlPath: i.project?.providerProjectUrlPath ?? null,
      sameProjectOpenTargetAvailable: i.openTarget?.same_project_new_chat === true,
      openTargetReason: i.openTarget?.reason ?? null,
    },
    model: modelRec,
    frontier: frontierRec,
    context,
    result: { level: "WATCH", reasons: [], nextAction: "" },
  };
  snap.result = grade(snap);
  return snap;
}

export function grade(s: DoctorSnapshot): DoctorSnapshot["result"] {
  const bp = s.backendPort;
  if (!s.statusReachable)
    return {
      level: "FAIL",
      reasons: ["backend status endpoint unreachable"],
      nextAction: "run the doctor snapshot again after restarting the intended Tarn backend",
    };
  if (!s.statusParsed)
    return {
      level: "FAIL",
      reasons: ["backend status response could not be parsed as JSON"],
      nextAction: "restart app/backend, then rerun the doctor snapshot",
    };
  if (bp.status === "split") {
    const expected = bp.expectedPort ?? 8000;
    return {
      level: "FAIL",
      reasons: [
        `split backend: desktop on :${bp.actualPort ?? "?"}, browser extension posts to :${expected} — Frontier telemetry does not reach this desktop`,
      ],
      nextAction: str(bp.nextAction) ?? `free :${expected}, then relaunch Tarn`,
    };
  }
  if (s.preflight.status === "stale_packaged_backend_warning")
    return {
      level: "FAIL",
      reasons: ["backend owner is an installed packaged Tarn runtime, not this repo checkout"],
      nextAction: "quit the packaged Tarn app/backend, then restart from the current repo",
    };
  const reasons: string[] = [];
  const add = (r: string) => void (reasons.includes(r) || reasons.push(r));
  const ownerUnconfirmed =
    s.preflight.available === true &&
    !["current_repo_dev_backend", "packaged_app_own_backend"].includes(String(s.preflight.status));
  if (ownerUnconfirmed) add(`backend owner not confirmed current repo (${s.preflight.status})`);
  const fe = s.frontend;
  const identityBad = (fe.required && !fe.available) || fe.mismatch === true;
  if (fe.required && !fe.available)
    add(`frontend identity unavailable${fe.unavailableReason ? ` (${fe.unavailableReason})` : ""}`);
  else if (fe.mismatch)
    add(
      `frontend identity mismatch (actual ${fe.actualAppId ?? "unknown"}, expected ${fe.expectedAppId ?? "unknown"})`,
    );
  const m = s.mode;
  const modeBad = m.mixed === true || m.effective === "unavailable" || m.requested !== m.effective;
  if (modeBad) add("requested mode and effective backend mode do not match");
  const p = s.page;
  if (!p.selectedPageId) add("no selected monitored page");
  else if (p.state !== "SELECTED") add(`selected page state is ${p.state ?? "unknown"}`);
  if (p.selectedPageId && p.stale) add("selected page heartbeat is stale");
  const fresh = String(s.frontier.heartbeatFreshness);
  if (fresh !== "current") add(`extension/runtime heartbeat is ${fresh}`);
  for (const r of (s.frontier.runtimeReasons as unknown[]) ?? []) if (typeof r === "string") add(r);
  if (!reasons.length) return { level: "PASS", reasons: [], nextAction: "no action needed" };
  let next: string;
  if (
    m.mixed === true ||
    (m.requested && m.effective !== "unavailable" && m.requested !== m.effective)
  )
    next = `switch Tarn back to ${m.requested ?? "the intended"} mode and rerun the doctor snapshot`;
  else if (identityBad)
    next =
      "stop stale development servers of the Tarn pages and relaunch from the Tarn checkout, then rerun the doctor snapshot";
  else if (fresh === "none" || fresh === "stale" || s.frontier.state === "disconnected")
    next = "reload the extension/runtime bridge, then refresh the target chat";
  else if (!p.selectedPageId) next = "focus/open the intended ChatGPT page, then refresh if needed";
  else if (p.stale)
    next =
      "refresh the monitored page or send one short message only if needed to trigger a heartbeat";
  else if (ownerUnconfirmed)
    next =
      str(s.preflight.nextAction) ?? "verify the actual backend owner before manual validation";
  else next = "refresh the target chat/page, then rerun the doctor snapshot";
  return { level: "WATCH", reasons, nextAction: next };
}

function ownerToken(s: DoctorSnapshot): string {
  if (!s.preflight.available) return "OWNER UNAVAILABLE";
  const st = String(s.preflight.status ?? "");
  if (st === "current_repo_dev_backend" || st === "packaged_app_own_backend") return "OWNER OK";
  const t = st || "OWNER WATCH";
  return (t.length > 18 ? `${t.slice(0, 15)}...` : t).toUpperCase();
}

export function oneLineSummary(s: DoctorSnapshot): string {
  const parts = [
    s.result.level || "WATCH",
    `${s.mode.requested ?? "unknown"}/${s.mode.effective === "unavailable" ? "unknown" : s.mode.effective}`,
    s.page.state && s.page.state !== "unavailable" ? String(s.page.state) : "PAGE UNKNOWN",
    s.model.label ? String(s.model.label) : "MODEL UNAVAILABLE",
    ownerToken(s),
  ];
  if (s.backendPort.status === "split")
    parts.push(`SPLIT :${s.backendPort.actualPort ?? "?"}≠:${s.backendPort.expectedPort ?? 8000}`);
  return parts.join(" · ");
}

export function ageText(seconds: number | null | undefined): string {
  if (seconds === null || seconds === undefined || !Number.isFinite(seconds)) return "unavailable";
  if (seconds < 1) return "<1s";
  if (seconds < 60) return `${Math.floor(seconds)}s`;
  const m = Math.floor(seconds / 60);
  const r = Math.floor(seconds % 60);
  return r ? `${m}m ${r}s` : `${m}m`;
}

export function reportText(s: DoctorSnapshot): string {
  const repo = s.repo;
  const repoLine =
    repo.branch && repo.commit
      ? `${repo.path ?? "repo unavailable"} · ${repo.branch} @ ${repo.commit}`
      : ((repo.path as string | null) ?? "unavailable");
  const fe = s.frontend;
  const feLine = [
    fe.mismatch ? "mismatch" : fe.available ? "match" : "unavailable",
    fe.actualAppId ? ` · actual ${fe.actualAppId}` : "",
    fe.expectedAppId ? ` · expected ${fe.expectedAppId}` : "",
    fe.unavailableReason ? ` · ${fe.unavailableReason}` : "",
  ].join("");
  const where = s.page.host
    ? `${s.page.host}${s.page.pathHead ?? ""}`
    : ((s.page.provider as string | null) ?? "page unavailable");
  return [
    "Tarn Doctor Snapshot",
    "Diagnostic runtime proof only. Missing fields stay unavailable; this is not magical certainty.",
    `Captured: ${s.capturedAt}`,
    `Repo: ${repoLine}`,
    `API base: ${s.runtime.apiBase ?? (s.request.apiBase as string | null) ?? "unavailable"}`,
    `Status endpoint: ${s.statusReachable ? "reachable" : `unreachable (${s.statusError ?? "no response"})`}`,
    `Backend owner: ${s.preflight.headline}`,
    `Backend port: ${s.backendPort.headline}`,
    `Frontend: ${feLine}`,
    `Mode: requested ${s.mode.requested ?? "unknown"} / header ${s.mode.headerMode ?? "unknown"} / effective ${s.mode.effective}`,
    `Mode evidence: ${s.mode.evidence}`,
    `Page: ${s.page.state} · ${where}`,
    `Heartbeat: ${s.page.current ? "current" : "not current"}; page age ${ageText(s.page.ageSeconds as number | null)}; frontier ${s.frontier.heartbeatFreshness} (${ageText(s.frontier.lastSignalAgeSeconds as number | null)} ago)`,
    `Model: ${s.model.label ?? "unavailable"}${s.model.source ? ` · ${s.model.source}` : ""}`,
    `Context: ${s.context.band ?? s.context.state} / ${s.context.posture ?? "unknown"} · ${s.context.evidence}`,
    `Observed lower bound: ${s.context.observed}`,
    `Conditions: ${s.result.reasons.length ? s.result.reasons.join("; ") : "no blocking smoke signals"}`,
    `Next action: ${s.result.nextAction}`,
    "",
    "JSON:",
    JSON.stringify(s, null, 2),
  ].join("\n");
}

export interface HealthRow {
  label: string;
  display: string;
  tone: "ok" | "warning" | "critical" | "muted";
  title: string;
}

export function healthRows(s: DoctorSnapshot): HealthRow[] {
  const n = s.result.reasons.length;
  const lvl = s.result.level;
  const differ = s.mode.mixed === true || s.mode.requested !== s.mode.effective;
  const p = s.page;
  const hasPage = !!p.selectedPageId || (p.state && p.state !== "unavailable");
  return [
    {
      label: "HEALTH",
      display: n ? `${lvl} · ${n} ${n === 1 ? "REASON" : "REASONS"}` : lvl,
      tone:
        lvl === "PASS" ? "ok" : lvl === "FAIL" ? "critical" : lvl === "WATCH" ? "warning" : "muted",
      title: n
        ? `Reasons: ${s.result.reasons.join("; ")}. Next action: ${s.result.nextAction}.`
        : "No health reasons reported.",
    },
    {
      label: "BACKEND",
      display: s.statusReachable ? "REACHABLE" : "UNREACHABLE",
      tone: s.statusReachable ? "ok" : "critical",
      title: s.statusReachable
        ? "Backend status endpoint responded."
        : `Backend status endpoint is unreachable; values below reflect the last attempt, not live truth. ${s.runtime.apiBase ?? ""} ${s.statusError ?? ""}`.trim(),
    },
    {
      label: "MODE",
      display: differ
        ? `${s.mode.requested ?? "unknown"}/${s.mode.effective}`
        : String(s.mode.requested),
      tone: differ ? "warning" : "ok",
      title: differ
        ? `Requested mode ${s.mode.requested} does not match effective backend mode ${s.mode.effective}.`
        : `Requested and effective mode agree: ${s.mode.requested}.`,
    },
    {
      label: "PAGE",
      display: hasPage
        ? `${p.state} · ${p.selectedPageId ? (p.stale ? "STALE" : "FRESH") : "UNKNOWN"}`
        : "UNAVAILABLE",
      tone: !hasPage ? "muted" : p.stale || p.state !== "SELECTED" ? "warning" : "ok",
      title: hasPage
        ? `Monitored page state ${p.state}; heartbeat ${p.selectedPageId ? (p.stale ? "stale" : "fresh") : "unknown"}.`
        : "No monitored page snapshot is available.",
    },
    {
      label: "MODEL",
      display: s.model.label ? String(s.model.label) : "UNAVAILABLE",
      tone: s.model.label ? "ok" : "muted",
      title: s.model.label
        ? `Detected model evidence: ${s.model.label}.`
        : "No grounded model evidence is available.",
    },
  ];
}

export function portLabel(bp: Rec): {
  text: string;
  tone: "ok" | "fail" | "muted";
  detail: string | null;
} {
  const status = String(bp.status ?? "");
  if (status === "shared")
    return {
      text: `:${bp.actualPort} · SHARED WITH EXTENSION`,
      tone: "ok",
      detail: str(bp.headline),
    };
  if (status === "split") {
    const owner = obj(bp.extensionPortOwner);
    const pid = num(owner.pid);
    return {
      text: `SPLIT · DESKTOP :${bp.actualPort ?? "?"} ≠ EXTENSION :${bp.expectedPort ?? 8000}${pid !== null ? ` · :${bp.expectedPort ?? 8000} held by pid ${pid}` : ""}`,
      tone: "fail",
      detail: [str(bp.headline), str(bp.nextAction)].filter(Boolean).join(" "),
    };
  }
  if (status === "unknown") return { text: "UNKNOWN", tone: "muted", detail: str(bp.headline) };
  return { text: "UNAVAILABLE", tone: "muted", detail: str(bp.headline) };
}
