import { useEffect, useState } from "react";
import { readStorageJson, writeStorage } from "../bridge/storage";
import { relativeAge, countdownText, intervalText, resetTimeText } from "./timeText";
import { AGENT_LABELS, tierCell } from "./stripModel";
import { nextReset } from "./usageMemory";
import { useSharedLanes } from "./sharedLanes";
import {
  AGENT_SUGGESTIONS,
  canRestore,
  EFFORT_LEVELS,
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
  setRemaining,
  startNow,
  MAX_MANUAL_SECONDS,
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

const EDITABLE: [string, string, number][] = [
  ["agent", "Agent", 120],
  ["goal", "Goal", 280],
  ["nextAction", "Next action", 280],
  ["blockedReason", "Blocked because", 280],
  ["repo", "Repository", 120],
  ["branch", "Branch", 120],
  ["model", "Model", 120],
  ["effort", "Effort", 120],
  ["notes", "Notes", 1000],
];

function LaneEditor({ lane, onSave }: { lane: Lane; onSave: (patch: Partial<Lane>) => void }) {
  const [draft, setDraft] = useState<Record<string, string>>(() =>
    Object.fromEntries(
      EDITABLE.map(([k]) => [k, typeof lane[k] === "string" ? (lane[k] as string) : ""]),
    ),
  );
  return (
    <form
      className="lane-editor"
      aria-label={`Edit ${lane.name}`}
      onSubmit={(e) => {
        e.preventDefault();
        onSave(Object.fromEntries(EDITABLE.map(([k]) => [k, draft[k] ?? ""])) as Partial<Lane>);
      }}
    >
      <datalist id="lane-agents">
        {AGENT_SUGGESTIONS.map((a) => (
          <option key={a} value={a} />
        ))}
      </datalist>
      <datalist id="lane-efforts">
        {EFFORT_LEVELS.map((a) => (
          <option key={a} value={a} />
        ))}
      </datalist>
      {EDITABLE.map(([k, label, max]) => (
        <label key={k}>
          {label}
          <input
            value={draft[k] ?? ""}
            maxLength={max}
            list={k === "effort" ? "lane-efforts" : k === "agent" ? "lane-agents" : undefined}
            onChange={(e) => setDraft({ ...draft, [k]: e.target.value })}
          />
        </label>
      ))}
      <button type="submit">Save lane</button>
    </form>
  );
}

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
                <input
                  type="number"
                  className="tracker-minutes"
                  aria-label={`${t.name} ${tier} minutes left`}
                  min={1}
                  max={MAX_MANUAL_SECONDS[tier] / 60}
                  placeholder="min"
                  onKeyDown={(e) => {
                    if (e.key !== "Enter") return;
                    const minutes = Number((e.target as HTMLInputElement).value);
                    if (!(minutes > 0)) return;
                    const seconds = Math.min(MAX_MANUAL_SECONDS[tier], Math.round(minutes * 60));
                    saveTrackers(editTier(trackers, t.id, tier, setRemaining(seconds), Date.now()));
                  }}
                />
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
            <span className="lane-status" style={{ color: STATUSES[lane.status][1] }}>
              {statusLabel(lane)}
            </span>
            <select
              aria-label={`Status of ${lane.name}`}
              value={EDITOR_STATUSES.find(([, s]) => s === lane.status)?.[0] ?? ""}
              onChange={(e) => void store.update(lane, statusFromText(e.target.value)).then(report)}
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
            onChange={(e) => setNewLane(e.target.value)}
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
