import { useCallback, useEffect, useRef, useState } from "react";
import type { ViewProps } from "../viewProps";
import {
  getAutostartState,
  isDesktop,
  sendNativeNotification,
  setAutostartState,
  setBackgroundMonitoring,
} from "../../bridge";
import { readStorageJson } from "../../bridge/storage";
import { composeMessage, samplePayload } from "../../alerts/messages";
import {
  CHANNELS,
  CONTENT_LABELS,
  mergeAlertChange,
  normalizeAlertSettings,
  type ContentPrefs,
} from "../../alerts/settings";
import { proofRungs, setupChecklist, type SmokeState, type TruthInput } from "../../alerts/truth";
import { deriveAlertRecord, nativePost } from "../../alerts/derive";
import { liveProofState, PROOF_RECORD_KEY } from "../../alerts/liveProof";
import {
  armLiveProof,
  liveProof,
  liveProofSession,
  onSessionPost,
} from "../../alerts/AlertPipeline";
import { spend } from "../../telemetry/spend";
import { detailOf, getJson, keyRevisionOf, plannedRevisions, sendJson } from "../api";
import { isRecord } from "../../telemetry/settings";
import { Card, StatusLine } from "../ui";
import { ChannelRow } from "./alerts/ChannelRow";
import { WebPushPanel, type PushState } from "./alerts/WebPushPanel";
import { useLatestSettings } from "./limits/useLatestSettings";

const SMOKE_DELAY_MS = 10000;
const ALERTS_KEY = "warning_notifications";

export default function AlertsView({ data, mode }: ViewProps) {
  const raw = data.snapshot.settings.raw;
  // The alert settings as last known (the poll, or this page's own save when it is newer), the
  // revision they are at, and a change on its way (shown at once, put back when refused).
  const [saved, setSaved] = useState<{ value: unknown; revision: number } | null>(null);
  const polledRevision = keyRevisionOf(raw, ALERTS_KEY);
  const known =
    saved && saved.revision > polledRevision
      ? saved
      : { value: raw.warning_notifications, revision: polledRevision };
  const latest = useRef(known);
  useEffect(() => {
    latest.current = known;
  });
  const chain = useRef<Promise<unknown>>(Promise.resolve());
  const [local, setLocal] = useState<Record<string, unknown> | null>(null);
  const settings = local ? normalizeAlertSettings(local) : normalizeAlertSettings(known.value);
  const [status, setStatus] = useState<unknown>(undefined);
  const [statusError, setStatusError] = useState<string | null>(null);
  const [secrets, setSecrets] = useState<unknown>(null);
  const [msg, setMsg] = useState<{ text: string; tone: "ok" | "error" | "info" } | null>(null);
  const [smokes, setSmokes] = useState<{
    background: SmokeState;
    loop: SmokeState;
    detail: string | null;
  }>({ background: "idle", loop: "idle", detail: null });
  const [autostart, setAutostart] = useState<boolean | null>(null);
  const [push, setPush] = useState<PushState>(isDesktop() ? "native" : "unavailable");
  const desktop = isDesktop();
  const live = mode === "live";
  const lastLoopKey = useRef<string | null>(null);
  // The other settings this view changes, as polled or as its own last save answered.
  const [latestRaw, adoptRaw] = useLatestSettings(raw);
  const monitoring = latestRaw.background_monitoring === true;

  const reload = useCallback(() => {
    void getJson("/notifications/status", "notification status", {
      headers: { "X-Tarn-Mode": mode },
    }).then((r) => {
      setStatus(r.ok ? r.data : null);
      setStatusError(r.ok ? null : "Unable to load notification status.");
    });
    void getJson("/notifications/secrets", "notification secrets", {
      headers: { "X-Tarn-Mode": "live" },
    }).then((r) => setSecrets(r.ok ? r.data : null));
  }, [mode]);
  const [, setPostCount] = useState(0);
  useEffect(() => onSessionPost(() => setPostCount((n) => n + 1)), []);
  useEffect(() => {
    reload();
    if (desktop) void getAutostartState().then((a) => setAutostart(a.ok ? a.enabled : null));
  }, [reload, desktop]);

  /**
   * Saves an alert-settings change; outside live mode it stays in this page. In live mode each
   * change is planned from the settings as last known and names their revision, so a save made
   * after another window's is refused rather than undoing it. Saves run one after the other.
   */
  const save = (change: Record<string, unknown>): Promise<string | null> => {
    if (!live) {
      setLocal((l) => mergeAlertChange(l ?? known.value, change));
      return Promise.resolve(null);
    }
    const run = async (): Promise<string | null> => {
      const planned = latest.current;
      const next = mergeAlertChange(planned.value, change);
      setLocal(next);
      const r = await sendJson(
        "POST",
        "/settings",
        { warning_notifications: next, expected_revisions: { [ALERTS_KEY]: planned.revision } },
        "alert settings save",
        { "X-Tarn-Mode": "live" },
      );
      setLocal(null);
      if (r.ok && isRecord(r.data)) {
        const answer = {
          value: r.data.warning_notifications,
          revision: keyRevisionOf(r.data, ALERTS_KEY),
        };
        latest.current = answer;
        setSaved(answer);
      }
      data.refresh();
      reload();
      if (r.status === 409)
        return "Another window changed the alert settings first. Nothing was saved; the current settings are shown.";
      return r.ok ? null : detailOf(r, "Alert settings could not be saved.");
    };
    const result = chain.current.then(run, run);
    chain.current = result;
    return result;
  };

  const report = (err: string | null) => setMsg(err ? { text: err, tone: "error" } : null);
  const setMaster = async (on: boolean) => {
    if (!live)
      return setMsg({
        text: "Demo modes cannot change the live master alerts switch.",
        tone: "error",
      });
    const err = await save({ master_enabled: on });
    setMsg(err ? { text: err, tone: "error" } : null);
  };
  const setMonitoring = async (on: boolean) => {
    if (!live)
      return setMsg({
        text: "Demo modes cannot change the live background monitoring setting.",
        tone: "error",
      });
    const r = await sendJson(
      "POST",
      "/settings",
      {
        background_monitoring: on,
        expected_revisions: plannedRevisions(latestRaw, ["background_monitoring"]),
      },
      "background monitoring save",
      { "X-Tarn-Mode": "live" },
    );
    if (r.status === 409) {
      data.refresh();
      return setMsg({
        text: "Another window changed background monitoring first. Nothing was saved; the current setting is shown.",
        tone: "error",
      });
    }
    if (!r.ok)
      return setMsg({
        text: detailOf(r, "Background monitoring could not be saved."),
        tone: "error",
      });
    adoptRaw(r.data);
    const s = await setBackgroundMonitoring(on);
    setMsg({
      text: s.ok
        ? on
          ? "Background monitoring on: closing the window keeps Tarn in the tray."
          : "Background monitoring off: closing the window quits Tarn."
        : s.detail,
      tone: s.ok ? "ok" : "error",
    });
    data.refresh();
  };
  const setLogin = async (on: boolean) => {
    const a = await setAutostartState(on);
    setAutostart(a.ok ? a.enabled : autostart);
    setMsg({
      text: a.detail || (a.ok ? "Saved." : "Start at login could not be changed."),
      tone: a.ok ? "ok" : "error",
    });
  };

  const smokeAllowed = () => {
    if (!desktop) return "Smokes need the desktop app.";
    if (!monitoring)
      return "Turn on background monitoring first, so the app keeps running when the window is closed.";
    if (!settings.master_enabled) return "Alerts are off — turn on the master switch first.";
    return null;
  };
  const runBackgroundSmoke = () => {
    const no = smokeAllowed();
    if (no) return setMsg({ text: no, tone: "error" });
    if (smokes.background === "scheduled")
      return setMsg({ text: "A test notification is already scheduled.", tone: "error" });
    setSmokes((s) => ({
      ...s,
      background: "scheduled",
      detail: "Close the window now; the test notification follows in 10 seconds.",
    }));
    setTimeout(() => {
      const at = new Date().toLocaleTimeString();
      void sendNativeNotification(
        "Background alert test",
        `[LOCAL SMOKE] Tarn posted this local test notification at ${at} while resident. It is not a Live budget warning and a posted toast is not delivery or user-read proof.`,
      )
        .then((r) =>
          setSmokes((s) => ({
            ...s,
            background: r.ok ? "proven" : "failed",
            detail: r.ok
              ? `Posted locally (${r.status}).`
              : `Background alert test failed: ${r.detail}`,
          })),
        )
        .catch(() =>
          setSmokes((s) => ({
            ...s,
            background: "failed",
            detail: "Background alert test returned no result.",
          })),
        );
    }, SMOKE_DELAY_MS);
  };
  const runLoopSmoke = () => {
    const no = smokeAllowed();
    if (no) return setMsg({ text: no, tone: "error" });
    if (smokes.loop === "scheduled")
      return setMsg({ text: "A test notification is already scheduled.", tone: "error" });
    setSmokes((s) => ({
      ...s,
      loop: "scheduled",
      detail: "Close the window now; the warning-loop smoke runs in 10 seconds.",
    }));
    setTimeout(() => {
      const at = new Date().toLocaleTimeString();
      const record = deriveAlertRecord({
        mode: "sandbox",
        inApp: true,
        alert: {
          key: "budget:warning:warning_loop_smoke:1:0.8",
          level: "warning",
          title: "Warning loop smoke",
          message: `Non-Live warning-loop smoke ran Tarn's real warning derivation while resident at ${at}. Synthetic sandbox input only — no provider sends, no Live warning proof.`,
          dismissible: true,
          scope: "warning_loop_smoke",
        },
        webLimits: null,
        notEnforced: null,
        spend: spend(0.85),
        limit: 1,
        nowMs: Date.now(),
      });
      const post = nativePost(record, null, true);
      if (!post)
        return setSmokes((s) => ({
          ...s,
          loop: "failed",
          detail:
            "The real warning derivation did not render the synthetic smoke alert; the resident loop path was not exercised.",
        }));
      // The mirror's once-per-key rule, with the smoke's own last key.
      if (lastLoopKey.current === record.key)
        return setSmokes((s) => ({
          ...s,
          loop: "failed",
          detail: "The real native mirror dedupe suppressed the synthetic smoke alert.",
        }));
      lastLoopKey.current = record.key;
      void sendNativeNotification(post.title, post.body)
        .then((r) =>
          setSmokes((s) => ({
            ...s,
            loop: r.ok ? "proven" : "failed",
            detail: r.ok
              ? `${record.key} · ${record.truthState} · ${record.sourceClass} · ${record.badge}`
              : `Warning-loop smoke failed at the native bridge: ${r.detail}`,
          })),
        )
        .catch(() =>
          setSmokes((s) => ({
            ...s,
            loop: "failed",
            detail: "Warning-loop smoke returned no bridge result.",
          })),
        );
    }, SMOKE_DELAY_MS);
  };

  const proofState = liveProofState(
    readStorageJson(PROOF_RECORD_KEY),
    liveProofSession(),
    liveProof().armed,
  );
  const armProof = () => {
    if (!desktop) return setMsg({ text: "The live proof needs the desktop app.", tone: "error" });
    if (!live) return setMsg({ text: "Live warning proof requires app mode Live.", tone: "error" });
    if (!monitoring) return setMsg({ text: "Turn on background monitoring first.", tone: "error" });
    if (!settings.master_enabled)
      return setMsg({ text: "Alerts are off — turn on the master switch first.", tone: "error" });
    armLiveProof(!liveProof().armed);
    setMsg({
      text: liveProof().armed
        ? "Live proof armed: close the window; the next real spend warning posted while it is hidden proves the path."
        : "Live proof disarmed.",
      tone: "info",
    });
  };
  const rejection = liveProof().lastRejection;
  const truth: TruthInput = {
    mode,
    desktop,
    settings,
    status: status === undefined ? null : status,
    backgroundMonitoring: monitoring,
    backgroundSmoke: smokes.background,
    warningLoop: smokes.loop,
    // A pass of an earlier session is history, never proof for this one.
    liveProof: proofState,
    push,
  };
  const ctx = {
    spend: data.snapshot.budgetSpend,
    partial: data.snapshot.budgetSpendPartial,
    warning: data.snapshot.warningThreshold || null,
    limit: data.snapshot.budgetLimit || null,
    scopeLabel: "all monitored API providers",
    resetLabel: null,
  };

  return (
    <div className="view-body">
      <h1>NOTIFICATIONS &amp; DELIVERY TRUTH</h1>
      <StatusLine text={statusError} tone="error" />
      {statusError && (
        <p className="muted">
          Notification channel state is unavailable. Unknown is reported as unknown, never as ready.
        </p>
      )}
      <div className="stats-grid" data-testid="proof-rungs">
        {proofRungs(truth).map((r) => (
          <div key={r.key} className="stat" data-rung={r.key}>
            <div className="stat-label">{r.lane}</div>
            <div>{r.title}</div>
            <div className="stat-value mono">{r.state}</div>
          </div>
        ))}
      </div>
      <Card title="Setup checklist">
        <ol className="checklist" data-testid="setup-checklist">
          {setupChecklist(truth).map((c) => (
            <li key={c.label}>
              {c.label}: <strong>{c.state}</strong>
              {c.detail && <span className="muted"> · {c.detail}</span>}
            </li>
          ))}
        </ol>
      </Card>
      <Card title="Switches">
        <div className="filters">
          <label>
            <input
              type="checkbox"
              checked={settings.master_enabled}
              onChange={(e) => void setMaster(e.currentTarget.checked)}
              data-testid="master-switch"
            />{" "}
            Master alerts
          </label>
          <label>
            <input
              type="checkbox"
              checked={settings.in_app}
              onChange={(e) => void save({ in_app: e.currentTarget.checked }).then(report)}
              data-testid="in-app-switch"
            />{" "}
            In-App Warning Alerts
          </label>
          <label title={desktop ? undefined : "Needs the desktop app"}>
            <input
              type="checkbox"
              disabled={!desktop}
              checked={monitoring}
              onChange={(e) => void setMonitoring(e.currentTarget.checked)}
            />{" "}
            Background monitoring
          </label>
          <label title={desktop ? undefined : "Needs the desktop app"}>
            <input
              type="checkbox"
              disabled={!desktop || autostart === null}
              checked={autostart === true}
              onChange={(e) => void setLogin(e.currentTarget.checked)}
            />{" "}
            Start at login
          </label>
        </div>
        <div className="filters">
          <button type="button" onClick={runBackgroundSmoke}>
            Test Background Alert {smokes.background === "scheduled" ? "· SCHEDULED" : ""}
          </button>
          <button type="button" onClick={armProof} data-testid="arm-live-proof">
            {liveProof().armed ? "DISARM LIVE PROOF" : "ARM LIVE PROOF"}
          </button>
          <button type="button" onClick={runLoopSmoke}>
            Test Warning Loop {smokes.loop === "scheduled" ? "· SCHEDULED" : ""}
          </button>
        </div>
        <StatusLine text={smokes.detail} />
        {rejection && (
          <p className="muted">
            Last live proof check ({new Date(rejection.at).toLocaleTimeString()}):{" "}
            {rejection.reason}
          </p>
        )}
        <StatusLine text={msg?.text ?? null} tone={msg?.tone} />
      </Card>
      <Card title="Message content">
        <div className="filters">
          {(Object.keys(CONTENT_LABELS) as (keyof ContentPrefs)[]).map((k) => (
            <label key={k}>
              <input
                type="checkbox"
                checked={settings.content[k]}
                onChange={(e) => void save({ content: { [k]: e.currentTarget.checked } }).then(report)}
              />{" "}
              {CONTENT_LABELS[k]}
            </label>
          ))}
        </div>
        <div className="previews">
          {(["warning", "limit", "kill"] as const).map((ev) => {
            const m = composeMessage(ev, mode, settings.content, ctx);
            return (
              <div key={ev} className="preview" data-preview={ev}>
                <strong>{m.title}</strong>
                <p>{m.shortBody}</p>
                <pre className="mono">{m.richBody}</pre>
              </div>
            );
          })}
        </div>
        <details>
          <summary>Sample payload (tarn.alert v1)</summary>
          <pre className="mono">
            {JSON.stringify(samplePayload("warning", mode, settings.content, ctx), null, 2)}
          </pre>
        </details>
      </Card>
      <h2>Channels</h2>
      {CHANNELS.filter((c) => c.id !== "web_push").map((def) => (
        <ChannelRow
          key={def.id}
          def={def}
          settings={settings}
          mode={mode}
          status={status === undefined ? null : status}
          secrets={secrets}
          save={save}
          reload={reload}
        />
      ))}
      <WebPushPanel mode={mode} status={status} settings={settings} save={save} onState={setPush} />
    </div>
  );
}
