import { useEffect, useState } from "react";
import { apiUrl } from "../bridge";
import { fetchJson } from "../telemetry/telemetry";
import { extractBlock, validateReport } from "./blocks";
import {
  DEBRIEF_RETURN_KEY,
  restoreReturn,
  validateDebrief,
  type Debrief,
  type DebriefReturn,
} from "./debrief";
import { readStorage, writeStorage } from "../bridge/storage";
import { DebriefReview } from "./DebriefReview";
import { findLane, importReport, migrateLocalLanes, recency } from "./lanes";
import { sharedLaneStore, useSharedLanes } from "../agents/sharedLanes";
import { statusLabel } from "../agents/lanes";
import type { Report } from "./blocks";
import {
  AGENT_NAMES,
  currentPrefsPrompt,
  debriefPrompt,
  guidedSetupPrompt,
  DETAILS,
  importSetup,
  INCLUDES,
  loadPrefs,
  PERSISTENCE,
  quickSetupPrompt,
  savePrefs,
  stopPrompt,
  toggleTrigger,
  TRIGGERS,
  type Prefs,
} from "./prefs";

let migration: Promise<number> | null = null;
const migrateOnce = () =>
  (migration ??= migrateLocalLanes(sharedLaneStore(), {
    read: readStorage,
    remove: (k) => {
      try {
        localStorage.removeItem(k);
      } catch {
        /* storage unavailable: nothing was moved out of it either */
      }
    },
  }).catch(() => 0));

export function ManualRoad() {
  const [prefs, setPrefsState] = useState<Prefs>(loadPrefs);
  const [paste, setPaste] = useState("");
  const [errors, setErrors] = useState<string[]>([]);
  const [warnings, setWarnings] = useState<string[]>([]);
  const [done, setDone] = useState<string | null>(null);
  const { store, doc } = useSharedLanes();
  // Most recently touched first: the debrief prompt speaks of the first one.
  const lanes = doc.lanes
    .filter((l) => l.reportProvenance?.kind === "agent_self_report")
    .sort((a, b) => Number(b.lastUpdateAt ?? 0) - Number(a.lastUpdateAt ?? 0));
  useEffect(() => void migrateOnce(), []);
  const [copied, setCopied] = useState<string | null>(null);
  const [restored] = useState(() =>
    restoreReturn(readStorage(DEBRIEF_RETURN_KEY), (b) => {
      const x = extractBlock(b, "debrief");
      return x.value ? validateDebrief(x.value).value : null;
    }),
  );
  const [debrief, setDebrief] = useState<{
    debrief: Debrief;
    block: string;
    initial: DebriefReturn | null;
  } | null>(() =>
    restored
      ? { debrief: restored.debrief, block: restored.state.block, initial: restored.state }
      : null,
  );
  const [stale, setStale] = useState<Report | null>(null);
  const [enforced, setEnforced] = useState<unknown>(undefined);
  useEffect(() => {
    if (!debrief) return;
    let live = true;
    void fetchJson(apiUrl("/settings"), "settings").then((r) => {
      if (live && r.ok)
        setEnforced(
          (r.data as { enforced_limits_v1?: unknown } | null)?.enforced_limits_v1 ?? null,
        );
    });
    return () => {
      live = false;
    };
  }, [debrief]);
  const setPrefs = (p: Prefs) => {
    setPrefsState(p);
    savePrefs(p);
  };
  const copy = (name: string, text: string) => {
    void navigator.clipboard?.writeText(text).then(
      () => setCopied(name),
      () => setCopied(null),
    );
  };

  const onImport = () => {
    setDone(null);
    setDebrief(null);
    setStale(null);
    const x = extractBlock(paste);
    if (!x.value) {
      setErrors(x.errors);
      setWarnings(x.warnings);
      return;
    }
    if (x.kind === "setup") {
      const s = importSetup(paste);
      setErrors(s.errors);
      setWarnings(s.warnings);
      if (s.prefs) {
        setPrefs(s.prefs);
        setDone("Your reporting preferences were replaced by the agent's setup block.");
      }
      return;
    }
    if (x.kind === "debrief") {
      const d = validateDebrief(x.value);
      setErrors(d.errors);
      setWarnings([...x.warnings, ...d.warnings]);
      setDebrief(d.value ? { debrief: d.value, block: paste, initial: null } : null);
      if (d.value)
        writeStorage(
          DEBRIEF_RETURN_KEY,
          JSON.stringify({
            version: 1,
            block: paste,
            suggestionIds: d.value.suggestions.map((s) => s.id),
            cards: {},
            reportImported: false,
          }),
        );
      return;
    }
    const r = validateReport(x.value);
    setErrors(r.errors);
    setWarnings([...x.warnings, ...r.warnings]);
    if (!r.value) return;
    const existing = findLane(doc.lanes, r.value);
    if (existing && recency(existing, r.value) === "stale") {
      setStale(r.value);
      return;
    }
    void save(r.value);
  };

  const save = async (report: Report) => {
    setStale(null);
    const out = await importReport(store, report, Date.now());
    setDone(out.message);
    if (out.stored) setPaste("");
  };

  return (
    <section className="card" aria-label="Manual reports">
      <header className="card-head">
        <h2>Manual road: reports you paste back</h2>
        <span className="badge">no integration needed</span>
      </header>
      <div className="gta-prefs">
        <fieldset>
          <legend>Report when</legend>
          {TRIGGERS.map(([id, label]) => (
            <label key={id}>
              <input
                type="checkbox"
                checked={prefs.triggers.includes(id)}
                onChange={() => setPrefs(toggleTrigger(prefs, id))}
              />{" "}
              {label}
            </label>
          ))}
        </fieldset>
        <fieldset>
          <legend>Include</legend>
          {INCLUDES.map(([id, label]) => (
            <label key={id}>
              <input
                type="checkbox"
                checked={prefs.include.includes(id)}
                onChange={() =>
                  setPrefs({
                    ...prefs,
                    include: prefs.include.includes(id)
                      ? prefs.include.filter((i) => i !== id)
                      : [...prefs.include, id],
                  })
                }
              />{" "}
              {label}
            </label>
          ))}
        </fieldset>
        <fieldset>
          <legend>Detail and persistence</legend>
          {DETAILS.map(([id, label]) => (
            <label key={id}>
              <input
                type="radio"
                name="detail"
                checked={prefs.detail === id}
                onChange={() => setPrefs({ ...prefs, detail: id })}
              />{" "}
              {label}
            </label>
          ))}
          {PERSISTENCE.map(([id, label]) => (
            <label key={id}>
              <input
                type="radio"
                name="persistence"
                checked={prefs.persistence === id}
                onChange={() => setPrefs({ ...prefs, persistence: id })}
              />{" "}
              {label}
            </label>
          ))}
          <label>
            Agent{" "}
            <input
              list="gta-agents"
              value={prefs.targetAgent}
              maxLength={60}
              onChange={(e) => setPrefs({ ...prefs, targetAgent: e.currentTarget.value })}
            />
            <datalist id="gta-agents">
              {AGENT_NAMES.map((n) => (
                <option key={n} value={n} />
              ))}
            </datalist>
          </label>
        </fieldset>
      </div>
      <div className="gta-row">
        <button type="button" onClick={() => copy("Quick setup", quickSetupPrompt(prefs))}>
          Copy quick setup prompt
        </button>
        <button type="button" onClick={() => copy("Preferences", currentPrefsPrompt(prefs))}>
          Copy my preferences prompt
        </button>
        <button type="button" onClick={() => copy("Guided setup", guidedSetupPrompt(prefs))}>
          Copy guided setup prompt
        </button>
        <button
          type="button"
          onClick={() => {
            const l = lanes[0];
            copy(
              "Debrief",
              debriefPrompt(
                prefs,
                l
                  ? {
                      name: l.name,
                      agent: String(l.agent ?? ""),
                      goal: l.goal as string | undefined,
                      status: statusLabel(l),
                      nextAction: l.nextAction as string | undefined,
                      lastReportedAt:
                        Date.parse(String(l.reportProvenance?.reportedAt)) || undefined,
                      sources: l.customFields?.find((f) => f.key === "Report sources")?.value,
                    }
                  : null,
              ),
            );
          }}
        >
          Copy debrief prompt
        </button>
        <button type="button" onClick={() => copy("Stop", stopPrompt())}>
          Copy stop prompt
        </button>
        {copied && <span className="dim">{copied} prompt copied.</span>}
      </div>
      <label className="gta-import">
        Import agent report
        <textarea
          value={paste}
          rows={6}
          placeholder="Paste the TARN_AGENT_REPORT v1, TARN_AGENT_SETUP v1 or TARN_AGENT_DEBRIEF v1 block here"
          onChange={(e) => setPaste(e.currentTarget.value)}
        />
      </label>
      <button type="button" onClick={onImport}>
        Import
      </button>
      {errors.map((e) => (
        <p key={e} className="status-line error" role="alert">
          {e}
        </p>
      ))}
      {warnings.map((w) => (
        <p key={w} className="status-line">
          {w}
        </p>
      ))}
      {stale && (
        <p className="status-line" role="alert">
          This report is not newer than what “{findLane(lanes, stale)?.name}” already holds (its
          last report or your own edit).{" "}
          <button type="button" onClick={() => void save(stale)}>
            Replace anyway
          </button>
        </p>
      )}
      {done && (
        <p className="status-line ok" data-testid="import-result">
          {done}
        </p>
      )}
      {debrief && (
        <DebriefReview
          key={debrief.block}
          block={debrief.block}
          initial={debrief.initial}
          debrief={debrief.debrief}
          prefs={prefs}
          setPrefs={setPrefs}
          enforced={enforced}
        />
      )}
      {lanes.length > 0 && (
        <ul className="gta-lanes">
          {lanes.slice(0, 10).map((l) => (
            <li key={l.id}>
              <strong>{l.name}</strong> · {String(l.agent ?? "")} · {statusLabel(l)} · MANUAL
              {l.tokenNotes ? ` · tokens ${String(l.tokenNotes)}` : ""}
            </li>
          ))}
        </ul>
      )}
    </section>
  );
}
