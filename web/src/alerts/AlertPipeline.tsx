import { useEffect, useMemo, useRef, useState } from "react";
import {
  apiUrl,
  isDesktop,
  queryWindowVisibility,
  sendNativeNotification,
  type AppMode,
} from "../bridge";
import { readStorage, writeStorage } from "../bridge/storage";
import { BUDGET_ALERT_DISMISSED_KEY } from "../dashboard/views";
import { spend } from "../cockpit/spend";
import {
  deriveSnapshot,
  fetchJson,
  localDateKey,
  type EndpointResult,
  type TelemetrySnapshot,
} from "../cockpit/telemetry";
import { budgetAlert, deriveAlertRecord, type AlertRecord, type BudgetAlertInput } from "./derive";
import {
  mirrorBudget,
  mirrorKill,
  NativeMirror,
  OutboundDispatcher,
  type PostResult,
} from "./pipeline";
import { normalizeAlertSettings, type AlertSettings } from "./settings";
import { evaluateLiveProof, PROOF_RECORD_KEY } from "./liveProof";

const DISMISSED_KEY = BUDGET_ALERT_DISMISSED_KEY;
/** While the main window is hidden with background monitoring on, alerts keep being checked. */
export const HIDDEN_POLL_MS = 15000;

export interface AlertState {
  settings: AlertSettings;
  alert: BudgetAlertInput | null;
  record: AlertRecord;
}

export function alertStateFrom(
  s: TelemetrySnapshot,
  webLimits: unknown,
  mode: string,
  nowMs: number,
): AlertState {
  const settings = normalizeAlertSettings(s.settings.raw.warning_notifications);
  const raw = s.settings.raw;
  const used = spend(s.budgetSpend, s.budgetSpendPartial);
  const alert = budgetAlert(mode, s.currentBudgetAlert, used, s.budgetLimit, s.warningThreshold, {
    requested: raw.assistant_monitored_limit_enforcement === true,
    counting: raw.assistant_counts_in_monitored_stats === true,
  });
  const record = deriveAlertRecord({
    mode,
    inApp: settings.in_app,
    alert,
    webLimits,
    enforcement: s.budgetEnforcementEnabled,
    spend: used,
    limit: s.settings.budget_limit,
    warning: s.settings.warning_limit,
    nowMs,
  });
  return { settings, alert, record };
}

// ---- posts made this session (the Alerts view shows them as proof rungs) -----------------------

const posts: PostResult[] = [];
const postListeners = new Set<() => void>();
export const sessionPosts = (): readonly PostResult[] => posts;
export function onSessionPost(fn: () => void): () => void {
  postListeners.add(fn);
  return () => postListeners.delete(fn);
}
function recordPost(p: PostResult | null) {
  if (!p) return;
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

function checkProof(p: PostResult, record: AlertRecord, s: TelemetrySnapshot, mode: string) {
  if (!proof.armed) return;
  const v = p.visibility as { available?: boolean; visible?: boolean | null } | null;
  const outcome = evaluateLiveProof(
    {
      armed: proof.armed,
      sessionId: SESSION_ID,
      appMode: mode,
      record,
      warning: s.warningThreshold,
      spend: s.budgetSpend,
      backgroundMonitoring: s.settings.raw.background_monitoring === true,
      windowVisible: v?.available && typeof v.visible === "boolean" ? v.visible : null,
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

const mirror = new NativeMirror({
  now: () => Date.now(),
  visibility: () => queryWindowVisibility(),
  send: (title, body) => sendNativeNotification(title, body),
});

const dispatcher = new OutboundDispatcher(async (body) => {
  const r = await fetchJson(apiUrl("/notifications/dispatch"), "notification dispatch", {
    method: "POST",
    headers: { "Content-Type": "application/json", "X-Tarn-Mode": "live" },
    body: JSON.stringify(body),
  });
  return r.ok;
});

function forgetDismissed() {
  try {
    localStorage.removeItem(DISMISSED_KEY);
  } catch {
    /* storage unavailable */
  }
}

export async function runAlertRound(s: TelemetrySnapshot, webLimits: unknown, mode: string) {
  const { settings, alert, record } = alertStateFrom(s, webLimits, mode, Date.now());
  // A dismissal holds for its key only while some alert exists.
  if (!record.visible) forgetDismissed();
  const budget = mirrorBudget(record, readStorage(DISMISSED_KEY), settings);
  const kill = mirrorKill(mode, s.killSwitchActive, settings);
  if (isDesktop()) {
    const posted = await mirror.consider(budget.key, budget.post, budget.cooldown);
    if (posted) checkProof(posted, record, s, mode);
    recordPost(posted);
    recordPost(await mirror.consider(kill.key, kill.post, kill.cooldown));
    mirror.endRound();
  }
  await dispatcher.round({
    mode,
    settings,
    // The dispatch speaks of the global budget; the in-app switch does not silence other channels.
    alert: alert && alert.scope === null ? alert : null,
    killActive: s.killSwitchActive,
    facts: {
      spend: s.budgetSpend,
      partial: s.budgetSpendPartial,
      limit: s.budgetLimit,
      warning: s.warningThreshold,
    },
  });
}

const NOT_ASKED: EndpointResult = { ok: false, status: null, data: null, error: null };

/**
 * Runs the alert pipeline for every fresh snapshot. With the main window hidden the shell raises
 * the budget alerts itself (from the backend), so the page stays quiet then, except while the
 * user has armed the live proof: that test is about the page's own mirror, so the hidden page
 * polls the two reads the alerts need, with background monitoring on.
 */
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
  const latest = useRef(snapshot);
  const fresh = ready && (mode !== "live" || (snapshot.lastSyncMs > 0 && !snapshot.syncError));
  useEffect(() => {
    latest.current = snapshot;
    if (fresh) void runAlertRound(snapshot, webLimits, mode);
  }, [fresh, snapshot, webLimits, mode]);

  const monitoring = snapshot.settings.raw.background_monitoring === true;
  useEffect(() => {
    if (mode !== "live" || !monitoring || !isDesktop()) return;
    let alive = true;
    const tick = async () => {
      if (!document.hidden || !proof.armed) return;
      const [stats, settings] = await Promise.all([
        fetchJson(apiUrl("/stats?source=live"), "stats unavailable"),
        fetchJson(apiUrl("/settings"), "settings unavailable"),
      ]);
      if (!alive || !document.hidden || !(stats.ok || settings.ok)) return;
      const next = deriveSnapshot(
        latest.current,
        {
          results: {
            stats,
            settings,
            burn: NOT_ASKED,
            background: NOT_ASKED,
            spending: NOT_ASKED,
            notifications: NOT_ASKED,
            frontier: NOT_ASKED,
            replay: NOT_ASKED,
          },
          providerState: null,
          backgroundRequest: "",
          fetchedAtMs: Date.now(),
        },
        { nowMs: Date.now(), today: localDateKey(new Date()) },
      );
      latest.current = next;
      await runAlertRound(next, null, mode);
    };
    const t = setInterval(() => void tick(), HIDDEN_POLL_MS);
    return () => {
      alive = false;
      clearInterval(t);
    };
  }, [mode, monitoring]);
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
