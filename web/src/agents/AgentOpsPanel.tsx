import { useEffect, useState } from "react";
import { readStorageJson, writeStorage } from "../bridge/storage";
import { relativeAge, countdownText, intervalText, resetTimeText } from "./timeText";
import { AGENT_LABELS, tierCell } from "./stripModel";
import { nextReset } from "./usageMemory";
import { useSharedLanes } from "./sharedLanes";
import { LaneEditor } from "./LaneEditor";
import { TrackerEditor } from "./TrackerEditor";
import {
  canRestore,
  statusFromText,
  statusLabel,
  STATUSES,
  EDITOR_STATUSES,
  type Lane,
} from "./lanes";
import {
  addCustom,
  clearTier,
  editTier,
  isRunning,
  nextTrackerReset,
  normalizeTrackers,
  remainingSeconds,
  removeTracker,
  restoreDismissed,
  startNow,
  TRACKERS_EVENT,
  TRACKERS_KEY,
  type TrackerStore,
} from "./trackers";
import type { AgentUsageState } from "./useAgentUsage";
import "./agents.css";

function useTrackers(): [TrackerStore, (next: TrackerStore) => void] {
  const [store, setStore] = useState(() => normalizeTrackers(readStorageJson(TRACKERS_KEY)));
  useEffect(() => {
    const reread = () => setStore(normalizeTrackers(readStorageJson(TRACKERS_KEY)));
    const onStorage = (e: StorageEvent) => e.key === TRACKERS_KEY && reread();
    window.addEventListener("storage", onStorage);
    window.addEventListener(TRACKERS_EVENT, reread);
    return () => {
      window.removeEventListener("storage", onStorage);
      window.removeEventListener(TRACKERS_EVENT, reread);
    };
  }, []);
  const save = (next: TrackerStore) => {
    writeStorage(TRACKERS_KEY, JSON.stringify(next));
    setStore(next);
    window.dispatchEvent(new Event(TRACKERS_EVENT));
  };
  return [store, save];
}

const useLanes = useSharedLanes;

const OUTCOME_TEXT: Record<string, string> = {
  changed: "Another window changed this lane since you opened it; nothing was saved.",
  missing: "This lane no longer exists.",
  not_example: "Only changed example lanes can be restored.",
};

export default function AgentOpsPanel({ usage }: { usage: AgentUsageState }) {
  const [trackers, saveTrackers] = useTrackers();
  const { store, doc } = useLanes();
  const [now, setNow] = useState(() => Date.now());
  const [newLane, setNewLane] = useState("");
  const [note, setNote] = useState<string | null>(null);
  const [editing, setEditing] = useState<string | null>(null);
  const [setting, setSetting] = useState<{ id: string; tier: "session" | "weekly" } | null>(null);
  useEffect(() => {
    const t = setInterval(() => !document.hidden && setNow(Date.now()), 1000);
    return () => clearInterval(t);
  }, []);
  const report = (outcome: string) => setNote(OUTCOME_TEXT[outcome] ?? null);
  const nextSession = nextReset(usage.readings, "session", now);
  const nextManual = nextTrackerReset(trackers, "session", now);

  return (
    <div className="agent-ops-panel">
      <section aria-label="Agent usage">
        <h3>USAGE</h3>
        <table className="agent-usage-table">
          <thead>
            <tr>
              <th>Agent</th>
              <th>Status</th>
              <th>5-hour</th>
              <th>7-day</th>
              <th>Captured</th>
            </tr>
          </thead>
          <tbody>
            {usage.readings.map((r) => (
              <tr key={r.provider} data-agent={r.provider}>
                <td>{AGENT_LABELS[r.provider]}</td>
                <td>{usage.demo ? "Demo" : r.telemetryStatus}</td>
                {(["session", "weekly"] as const).map((t) => {
                  const c = tierCell(r, t, now, usage.demo);
                  return (
                    <td key={t} data-state={c.state} title={c.title}>
                      {c.value}
                      {c.reset !== "--" && <span className="muted"> · {c.reset}</span>}
                    </td>
                  );
                })}
                <td>{relativeAge(r.capturedAtMs ?? r.sourceSeenAtMs, now)}</td>
              </tr>
            ))}
          </tbody>
        </table>
        <p className="muted">
          Next session reset:{" "}
          {nextSession?.session?.resetAtMs
            ? `${AGENT_LABELS[nextSession.provider]} at ${resetTimeText(nextSession.session.resetAtMs, now)}`
            : "unknown"}
        </p>
      </section>

      <section aria-label="Reset trackers">
        <h3>RESET TRACKERS</h3>
        {trackers.trackers.map((t) => (
          <div key={t.id} className="tracker-row" data-tracker={t.id}>
            <span className="swatch" style={{ background: t.color }} />
            <strong>{t.name}</strong>
            <span className="muted">{t.sourceStatus}</span>
            {(["session", "weekly"] as const).map((tier) => (
              <span key={tier} className="tracker-tier">
                {tier === "session" ? "5H" : "7D"} ({intervalText(t[tier].intervalSeconds)}):{" "}
                {isRunning(t[tier], now) ? countdownText(remainingSeconds(t[tier], now)) : "--"}
                <button
                  type="button"
                  onClick={() => saveTrackers(editTier(trackers, t.id, tier, startNow, Date.now()))}
                >
                  Start
                </button>
                <button
                  type="button"
                  aria-label={`Set ${t.name} ${tier}`}
                  aria-expanded={setting?.id === t.id && setting.tier === tier}
                  onClick={() =>
                    setSetting(
                      setting?.id === t.id && setting.tier === tier ? null : { id: t.id, tier },
                    )
                  }
                >
                  Set…
                </button>
                {t[tier].resetAt !== null && (
                  <button
                    type="button"
                    onClick={() =>
                      saveTrackers(editTier(trackers, t.id, tier, clearTier, Date.now()))
                    }
                  >
                    Clear
                  </button>
                )}
              </span>
            ))}
            {(t.custom || t.id === "antigravity") && (
              <button type="button" onClick={() => saveTrackers(removeTracker(trackers, t.id))}>
                Remove
              </button>
            )}
            {setting?.id === t.id && (
              <TrackerEditor
                key={setting.tier}
                store={trackers}
                tracker={t}
                tier={setting.tier}
                onSave={saveTrackers}
                onClose={() => setSetting(null)}
              />
            )}
          </div>
        ))}
        <button type="button" onClick={() => saveTrackers(addCustom(trackers, Date.now()))}>
          Add tracker
        </button>
        {trackers.dismissedDefaults.length > 0 && (
          <button type="button" onClick={() => saveTrackers(restoreDismissed(trackers))}>
            Restore built-ins
          </button>
        )}
        <span className="muted">
          {" "}
          Next manual session reset: {nextManual ? nextManual.name : "none running"}
        </span>
      </section>

      <section aria-label="Execution lanes">
        <h3>EXECUTION LANES</h3>
        {store.draft && (
          <p className="lane-draft" role="alert">
            Another window saved the lanes before a change here could be written; that change is
            kept as a draft.{" "}
            <button type="button" onClick={() => store.dismissDraft()}>
              Dismiss
            </button>
          </p>
        )}
        {store.pending && (
          <p className="lane-draft">
            Device storage unavailable · changes kept in this window only.
          </p>
        )}
        {note && <p className="lane-draft">{note}</p>}
        {doc.lanes.map((lane: Lane) => (
          <div key={lane.id} className="lane-row" data-lane={lane.id}>
            <span className="swatch" style={{ background: lane.color }} />
            <strong>{lane.name}</strong>
            <span className="muted">{(lane.agent as string) ?? ""}</span>
            {lane.reportProvenance && (
              <span
                className="lane-badge"
                title="Written from the agent's own report: self-reported, not observed by Tarn"
              >
                SELF-REPORT
              </span>
            )}
            <span className="lane-status" style={{ color: STATUSES[lane.status][1] }}>
              {statusLabel(lane)}
            </span>
            <select
              aria-label={`Status of ${lane.name}`}
              value={EDITOR_STATUSES.find(([, s]) => s === lane.status)?.[0] ?? ""}
              onChange={(e) => void store.update(lane, statusFromText(e.currentTarget.value)).then(report)}
            >
              {lane.status === "CUSTOM" && <option value="">{statusLabel(lane)}</option>}
              {EDITOR_STATUSES.map(([label]) => (
                <option key={label}>{label}</option>
              ))}
            </select>
            <button
              type="button"
              title="Advance the status"
              onClick={() => void store.advance(lane).then(report)}
            >
              ▸
            </button>
            {canRestore(lane) && (
              <button type="button" onClick={() => void store.restore(lane).then(report)}>
                Restore
              </button>
            )}
            <button type="button" onClick={() => void store.remove(lane).then(report)}>
              Remove
            </button>
            <button
              type="button"
              aria-expanded={editing === lane.id}
              onClick={() => setEditing(editing === lane.id ? null : lane.id)}
            >
              Edit
            </button>
            {lane.nextAction ? (
              <span className="muted">Next: {lane.nextAction as string}</span>
            ) : null}
            {editing === lane.id && (
              <LaneEditor
                key={JSON.stringify(lane)}
                lane={lane}
                onSave={(patch) =>
                  void store.update(lane, patch).then((outcome) => {
                    report(outcome);
                    if (outcome === "saved") setEditing(null);
                  })
                }
              />
            )}
          </div>
        ))}
        <form
          onSubmit={(e) => {
            e.preventDefault();
            void store.create({ name: newLane, sourceType: "Manual" });
            setNewLane("");
          }}
        >
          <input
            aria-label="New lane name"
            value={newLane}
            placeholder="New lane"
            onChange={(e) => setNewLane(e.currentTarget.value)}
          />
          <button type="submit">Add lane</button>
          <button type="button" onClick={() => void store.removeExamples()}>
            Remove examples
          </button>
        </form>
      </section>
    </div>
  );
}
