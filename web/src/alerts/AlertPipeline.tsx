// The page's part in the alerts: it shows what the backend decided and what the desktop posted.
// The backend decides every alert, has the shell post its one desktop notification per key and
// cooldown, and sends it over the user's channels; no page posts or sends an alert itself, so
// which windows are open or hidden changes nothing.
import { useEffect, useMemo, useRef, useState } from "react";
import { isDesktop, type AppMode } from "../bridge";
import { listenEvent } from "../bridge/events";
import { readStorage, writeStorage } from "../bridge/storage";
import { BUDGET_ALERT_DISMISSED_KEY } from "../dashboard/views";
import { spend } from "../telemetry/spend";
import type { BudgetAlert, TelemetrySnapshot } from "../telemetry/telemetry";
import { deriveAlertRecord, NO_BREACH, type AlertRecord } from "./derive";
import { normalizeAlertSettings, type AlertSettings } from "./settings";
import { evaluateLiveProof, PROOF_RECORD_KEY } from "./liveProof";

const DISMISSED_KEY = BUDGET_ALERT_DISMISSED_KEY;
/** What the shell announces after it posted one of the backend's alerts. */
export const NATIVE_POSTED_EVENT = "tarn://native-alert-posted";

export interface AlertState {
  settings: AlertSettings;
  alert: BudgetAlert | null;
  record: AlertRecord;
}

export function alertStateFrom(
  s: TelemetrySnapshot,
  webLimits: unknown,
  mode: string,
  nowMs: number,
): AlertState {
  const settings = normalizeAlertSettings(s.settings.raw.warning_notifications);
  const record = deriveAlertRecord({
    mode,
    inApp: settings.in_app,
    alert: s.currentBudgetAlert,
    webLimits,
    notEnforced: s.budgetNotEnforced,
    spend: spend(s.budgetSpend, s.budgetSpendPartial),
    limit: s.settings.budget_limit,
    nowMs,
  });
  return { settings, alert: s.currentBudgetAlert, record };
}

// ---- what the desktop posted this session (the Alerts view shows them) ------------------------

export interface NativePost {
  key: string;
  kind: string;
  source: string;
  level: string;
  title: string;
  body: string;
  status: string | null;
  ok: boolean;
  /** The main window's visibility when the shell posted, or null when it could not say. */
  mainWindowVisible: boolean | null;
  spend: number | null;
  threshold: number | null;
}

const str = (v: unknown) => (typeof v === "string" ? v : "");
const num = (v: unknown) => (typeof v === "number" && Number.isFinite(v) ? v : null);

export function nativePostFrom(payload: unknown): NativePost | null {
  if (typeof payload !== "object" || payload === null) return null;
  const p = payload as Record<string, unknown>;
  if (!str(p.key) || !str(p.title)) return null;
  return {
    key: str(p.key),
    kind: str(p.kind),
    source: str(p.source),
    level: str(p.level),
    title: str(p.title),
    body: str(p.body),
    status: typeof p.status === "string" ? p.status : null,
    ok: p.ok === true,
    mainWindowVisible: typeof p.mainWindowVisible === "boolean" ? p.mainWindowVisible : null,
    spend: num(p.spend),
    threshold: num(p.threshold),
  };
}

const posts: NativePost[] = [];
const postListeners = new Set<() => void>();
export const sessionPosts = (): readonly NativePost[] => posts;
export function onSessionPost(fn: () => void): () => void {
  postListeners.add(fn);
  return () => postListeners.delete(fn);
}
function recordPost(p: NativePost) {
  posts.push(p);
  if (posts.length > 50) posts.shift();
  for (const fn of postListeners) fn();
}

// ---- the live proof ---------------------------------------------------------------------------

const SESSION_ID = `${Date.now().toString(36)}-${Math.random().toString(36).slice(2, 10)}`;
const proof = { armed: false, lastRejection: null as { reason: string; at: string } | null };
export const liveProofSession = () => SESSION_ID;
export const liveProof = () => proof;
export function armLiveProof(on: boolean) {
  proof.armed = on;
  for (const fn of postListeners) fn();
}

/** The record a desktop post stands for: a live alert the backend measured and the shell posted. */
export function postedRecord(p: NativePost): AlertRecord {
  return {
    ...NO_BREACH,
    visible: true,
    notificationRendered: p.ok,
    deliveryState: p.ok ? "native_posted" : "native_failed",
    truthState: p.source === "budget_state" ? "live_measured_enforced" : "live_proxy_refusal",
    sourceClass: p.source === "budget_state" ? "api_measured" : "proxy_refusal",
    level: p.level === "warning" || p.level === "limit" ? p.level : "info",
    title: p.title,
    detail: p.body,
    key: `live:${p.key}`,
  };
}

export function checkProof(p: NativePost, mode: string, backgroundMonitoring: boolean) {
  if (!proof.armed) return;
  const outcome = evaluateLiveProof(
    {
      armed: proof.armed,
      sessionId: SESSION_ID,
      appMode: mode,
      kind: p.kind,
      record: postedRecord(p),
      warning: p.threshold ?? 0,
      spend: p.spend,
      backgroundMonitoring,
      windowVisible: p.mainWindowVisible,
      documentHidden: typeof document !== "undefined" && document.hidden,
      postStatus: p.status,
    },
    new Date().toISOString(),
  );
  if (outcome.ok) {
    writeStorage(PROOF_RECORD_KEY, JSON.stringify(outcome.record));
    proof.armed = false;
    proof.lastRejection = null;
  } else proof.lastRejection = { reason: outcome.reason, at: new Date().toISOString() };
}

function forgetDismissed() {
  try {
    localStorage.removeItem(DISMISSED_KEY);
  } catch {
    /* storage unavailable */
  }
}

/** A dismissal holds for its key only while some alert exists. */
export function forgetStaleDismissal(s: TelemetrySnapshot, webLimits: unknown, mode: string) {
  if (!alertStateFrom(s, webLimits, mode, Date.now()).record.visible) forgetDismissed();
}

/** Keeps the dismissal in step with the alerts and follows the desktop's posts for the proof. */
export function AlertPipeline({
  snapshot,
  webLimits,
  mode,
  ready,
}: {
  snapshot: TelemetrySnapshot;
  webLimits: unknown;
  mode: AppMode;
  ready: boolean;
}) {
  const fresh = ready && (mode !== "live" || (snapshot.lastSyncMs > 0 && !snapshot.syncError));
  useEffect(() => {
    if (fresh) forgetStaleDismissal(snapshot, webLimits, mode);
  }, [fresh, snapshot, webLimits, mode]);

  const monitoring = useRef(false);
  const monitoringOn = snapshot.settings.raw.background_monitoring === true;
  useEffect(() => {
    monitoring.current = monitoringOn;
  }, [monitoringOn]);
  useEffect(() => {
    if (!isDesktop()) return;
    let stop: (() => void) | null = null;
    let alive = true;
    void listenEvent(NATIVE_POSTED_EVENT, (payload) => {
      const p = nativePostFrom(payload);
      if (!p) return;
      recordPost(p);
      checkProof(p, mode, monitoring.current);
    }).then((unlisten) => {
      if (alive) stop = unlisten;
      else unlisten();
    });
    return () => {
      alive = false;
      stop?.();
    };
  }, [mode]);
  return null;
}

/** The dashboard's alert card; a dismissed card stays away while its key is unchanged. */
export function BudgetAlertBanner({
  snapshot,
  webLimits,
  mode,
}: {
  snapshot: TelemetrySnapshot;
  webLimits: unknown;
  mode: string;
}) {
  const [dismissed, setDismissed] = useState(() => readStorage(DISMISSED_KEY));
  const { record } = useMemo(
    () => alertStateFrom(snapshot, webLimits, mode, snapshot.lastSyncMs),
    [snapshot, webLimits, mode],
  );
  if (!record.visible) return null;
  if (record.dismissible && dismissed === record.key) return null;
  const tone = record.level === "limit" ? "limit" : "warning";
  return (
    <div
      className={`alert-card ${tone}`}
      role="alert"
      data-testid="budget-alert"
      data-delivery={record.deliveryState}
    >
      <span className="badge">{record.badge}</span> <strong>{record.title}</strong>
      <p>{record.detail}</p>
      <p className="muted">
        {record.deliveryLabel} · {record.deliveryDetail}
      </p>
      {record.dismissible && (
        <button
          type="button"
          onClick={() => {
            writeStorage(DISMISSED_KEY, record.key);
            setDismissed(record.key);
          }}
        >
          Dismiss
        </button>
      )}
    </div>
  );
}
